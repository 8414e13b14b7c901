// The overlay page's script, run by Node with stand-ins for the page, its event source and its
// clock: how long it waits before it opens the stream again after each error, and how it applies
// a table of the page's parameters such as the server puts in it.
import assert from 'node:assert/strict';
import {createHmac, webcrypto} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

const script = readFileSync(
    new URL('../../java/cli/melvarin/cli/overlay-page/overlay.js', import.meta.url), 'utf8');

function element() {
  const classes = new Set();
  return {
    style: {
      set: [],
      setProperty(name, value) { this.set.push([name, value]); },
    },
    classList: {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      contains: (name) => classes.has(name),
    },
    attributes: {},
    setAttribute(name, value) { this.attributes[name] = value; },
    getBoundingClientRect: () => ({width: 100, height: 40}),
    clientWidth: 200,
    offsetWidth: 200,
    textContent: '',
  };
}

// The page with the script started in it, its streams in the order it opened them, and the
// timers it set, each to be fired by the test.
function startPage({random = 0.5, search = '', table = null, hostname = undefined,
                    fetch = undefined} = {}) {
  const overlay = element();
  const card = element();
  const text = element();
  text.parentNode = element();
  const note = element();
  note.parentNode = card;
  card.children = [note, text.parentNode];
  card.removeChild = (child) => { card.children = card.children.filter((c) => c !== child); };
  const elements = {overlay, card, text, note};
  const streams = [];
  const timers = [];
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.closed = false;
      streams.push(this);
    }
    close() { this.closed = true; }
  }
  const window = {
    location: {search, hostname},
    setTimeout(callback, delay) { timers.push({callback, delay}); },
    crypto: webcrypto,
    fetch,
  };
  const context = vm.createContext({
    window,
    document: {getElementById: (id) => elements[id], documentElement: element()},
    EventSource: FakeEventSource,
    URLSearchParams,
    TextEncoder,
    btoa,
    getComputedStyle: () => ({fontSize: '40px'}),
  });
  vm.runInContext(`Math.random = () => ${random};`, context);
  const served = script.replace('/* the page\'s parameters */ null', JSON.stringify(table));
  assert.ok(table === null || served !== script, 'the script has the place for the table');
  vm.runInContext(served, context, {filename: 'overlay.js'});
  return {
    overlay,
    card,
    note,
    streams,
    timers,
    // The open stream fails: returns the wait the page chose, after which it opens another.
    fail() {
      const stream = streams[streams.length - 1];
      const before = timers.length;
      stream.onerror(new Event('error'));
      assert.ok(stream.closed, 'the failed stream is closed');
      assert.equal(timers.length, before + 1, 'one timer for the next attempt');
      const {callback, delay} = timers[timers.length - 1];
      const count = streams.length;
      callback();
      assert.equal(streams.length, count + 1, 'the timer opens the stream again');
      return delay;
    },
    hear(reading) {
      streams[streams.length - 1].onmessage({data: JSON.stringify(reading)});
    },
  };
}

test('the wait doubles from one second after each failure and stays at thirty', () => {
  const page = startPage();
  const waits = [];
  for (let i = 0; i < 8; i++) waits.push(page.fail());
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test('a reading starts the wait again at one second', () => {
  const page = startPage();
  assert.deepEqual([page.fail(), page.fail(), page.fail()], [1000, 2000, 4000]);
  page.hear({state: 'playing', text: 'Band - Song'});
  assert.equal(page.overlay.attributes['data-state'], 'playing');
  assert.deepEqual([page.fail(), page.fail()], [1000, 2000]);
});

test('on a loopback host the wait stays at one second, so the card is back soon after the server', () => {
  for (const hostname of ['127.0.0.1', 'localhost', '[::1]', '127.0.0.2', 'obs.localhost']) {
    const page = startPage({hostname});
    const waits = [];
    for (let i = 0; i < 8; i++) waits.push(page.fail());
    assert.deepEqual(waits, [1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000], hostname);
  }
  for (const hostname of ['192.168.1.20', 'streampc', '127.0.0.1.example', 'localhost.example']) {
    const page = startPage({hostname});
    const waits = [];
    for (let i = 0; i < 7; i++) waits.push(page.fail());
    assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000], hostname);
  }
});

test('each wait is its step give or take a quarter, so that overlays do not return at once', () => {
  for (const [random, first, capped] of [[0, 750, 22500], [0.999, 1250, 37485]]) {
    const page = startPage({random});
    const waits = [];
    for (let i = 0; i < 7; i++) waits.push(Math.round(page.fail()));
    assert.equal(waits[0], first, `random ${random}`);
    assert.equal(waits[6], capped, `random ${random}`);
  }
});

// A server at the page's address, as the test makes it: one that knows the token answers the
// page's challenge with its proof, and gives this start's key for the page's own proof; the
// requests it was sent are kept.
function server(token, {knows = true, key = 'start-key'} = {}) {
  const asked = [];
  const proof = (who, nonce) => createHmac('sha256', knows ? token : 'another token')
      .update(`melvarin-overlay ${who} 80 ${nonce}`).digest('base64url');
  const answer = (body) => ({ok: body !== null, json: async () => body});
  return {
    asked,
    fetch: async (address) => {
      asked.push(address);
      const url = new URL(address, 'http://127.0.0.1');
      const nonce = url.searchParams.get('nonce');
      if (url.pathname === '/challenge') return answer({proof: proof('server', nonce)});
      if (url.pathname === '/key') {
        return answer(url.searchParams.get('proof') === proof('page', nonce) ? {key} : null);
      }
      return answer(null);
    },
  };
}

// Until the page's exchange has come as far as the condition: its proofs are made by WebCrypto
// off this thread, so it waits for the condition, up to a generous deadline.
async function settle(condition) {
  const deadline = Date.now() + 30000;
  while (!condition() && Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, 5));
  }
}

test('with a token, the stream carries the key that the exchange of proofs gave, never the token',
     async () => {
  const token = 'a+b token';
  const known = server(token);
  const page = startPage({search: '?token=a%2Bb%20token&size=40', fetch: known.fetch});
  await settle(() => page.streams.length === 1);
  assert.equal(page.streams[0].url, '/events?key=start-key');
  assert.deepEqual(known.asked.map((address) => new URL(address, 'http://x').pathname),
                   ['/challenge', '/key']);
  for (const address of known.asked) {
    assert.ok(!address.includes('token') && !address.includes('a%2Bb'), address);
  }
  // The next stream, after a failure, has a new exchange of its own.
  const before = page.timers.length;
  page.streams[0].onerror(new Event('error'));
  assert.equal(page.timers.length, before + 1, 'one timer for the next attempt');
  page.timers[page.timers.length - 1].callback();
  await settle(() => page.streams.length === 2);
  assert.equal(page.streams[1].url, '/events?key=start-key');
  assert.equal(known.asked.length, 4);

  // A server that cannot show it knows the token (a squatter on the port) gets the challenge
  // alone: no proof of the page's, no stream, and the page tries again later.
  const squatter = server(token, {knows: false});
  const turnedAway = startPage({search: '?token=a%2Bb%20token', fetch: squatter.fetch});
  await settle(() => turnedAway.timers.length === 1);
  assert.equal(turnedAway.timers.length, 1, 'the page tries again later');
  assert.equal(turnedAway.streams.length, 0, 'no stream to the squatter');
  assert.deepEqual(squatter.asked.map((address) => new URL(address, 'http://x').pathname),
                   ['/challenge']);
});

test('without a token the stream is opened at once, asking for nothing first', () => {
  const asked = [];
  const page = startPage({search: '?size=40', fetch: async (address) => asked.push(address)});
  assert.equal(page.streams[0].url, '/events');
  assert.deepEqual(asked, []);
});

// A table as the server writes one: a number with a unit, a value as given, a map, a row with no
// effect, and an effect on an element that no parameter may style.
const TABLE = {
  size: {pattern: '^(?:[0-9]{1,3})$', min: 8, max: 400,
         effects: [{element: 'card', property: 'font-size', unit: 'px'}]},
  color: {pattern: '^(?:#[0-9a-f]{3}|red)$', effects: [{element: 'card', property: 'color'}]},
  align: {pattern: '^(?:left|right|middle)$',
          effects: [{element: 'overlay', property: 'justify-content',
                     map: {left: 'flex-start', right: 'flex-end'}},
                    {element: 'overlay', property: 'text-align'}]},
  scroll: {pattern: '^(?:on|off)$', effects: []},
  weight: {pattern: '^(?:bold)$', effects: [{element: 'text', property: 'font-weight'}]},
};

test('each parameter sets the style properties its row names, and no other', () => {
  const page = startPage({table: TABLE, search: '?size=044&color=%23abc&align=right&scroll=off' +
                                                '&weight=bold&token=t'});
  assert.deepEqual(page.card.style.set, [['font-size', '44px'], ['color', '#abc']]);
  assert.deepEqual(page.overlay.style.set,
                   [['justify-content', 'flex-end'], ['text-align', 'right']]);
});

test('a value its row does not take sets nothing, nor does one its map lacks', () => {
  for (const search of ['?size=7', '?size=401', '?size=40px', '?color=red;background:url(x)',
                        '?color=%23ABC', '?align=justify', '?constructor=x', '']) {
    const page = startPage({table: TABLE, search});
    assert.deepEqual([page.card.style.set, page.overlay.style.set], [[], []], search);
  }
  const page = startPage({table: TABLE, search: '?align=middle'});
  assert.deepEqual(page.overlay.style.set, [['text-align', 'middle']],
                   'the map has no value for it; the value as given still goes where it is asked');
});

test('without a table the page sets no style', () => {
  const page = startPage({search: '?size=44&color=red&align=right'});
  assert.deepEqual([page.card.style.set, page.overlay.style.set], [[], []]);
});

test('note=off takes the note out of the card; on, another value or none leaves it', () => {
  const table = {...TABLE, note: {pattern: '^(?:on|off)$', effects: []}};
  for (const [search, kept] of [['?note=off', false], ['?note=on', true], ['?note=OFF', true],
                                ['', true], ['?token=t&note=off&size=40', false]]) {
    const page = startPage({table, search});
    assert.equal(page.card.children.includes(page.note), kept, search);
  }
});
