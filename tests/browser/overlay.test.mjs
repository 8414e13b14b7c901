// The overlay page of `melvarin-cli.jar --serve` in a real browser: Debian's Chromium, headless,
// driven by playwright-core. Against the stand-in player it sees the track, then a change of
// track without a reload, a hostile title shown as text and never run, the fade when nothing
// plays, and no Content-Security-Policy violation. It saves a screenshot in the artifacts folder.
// Then pages of another origin: one that frames the overlay (which must not show), one that loops
// aborted requests for the event stream while an overlay opens (which must still show the track),
// and an overlay turned away while the server is full, which must come back by itself.
//
//   node overlay.test.mjs JAVA JAR PLAYER CHROMIUM ARTIFACTS
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdirSync} from 'node:fs';
import http from 'node:http';
import {createInterface} from 'node:readline';
import path from 'node:path';
import {chromium} from 'playwright-core';

const [java, jar, playerProgram, chromiumPath, artifacts] = process.argv.slice(2);
if (!artifacts) {
  console.error('usage: node overlay.test.mjs JAVA JAR PLAYER CHROMIUM ARTIFACTS');
  process.exit(2);
}
mkdirSync(artifacts, {recursive: true});

const INTERVAL = 100;
const children = [];

/** Starts a program and resolves with it and its first line of output matching `pattern`. */
function start(command, args, pattern) {
  const child = spawn(command, args, {stdio: ['pipe', 'pipe', 'inherit']});
  children.push(child);
  const lines = createInterface({input: child.stdout});
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command}: no line ${pattern}`)), 30000);
    child.on('exit', (code) => reject(new Error(`${command} ended (${code}) before ${pattern}`)));
    lines.on('line', (line) => {
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({child, match});
      }
    });
  });
}

/** Publishes a track with the stand-in player; `stop()` ends it and its block. */
async function player(artist, title, album = '') {
  const {child} = await start(
      playerProgram,
      ['--until-stdin-closes', '--artist', artist, '--title', title, '--album', album], /^ready$/);
  return {
    stop: () => new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

let browser;
try {
  const {match} = await start(
      java,
      ['-jar', jar, '--serve', '0', '--interval', String(INTERVAL), '--format',
       '{artist} \u2013 {title}'],
      /^serving (http:\/\/127\.0\.0\.1:\d+\/)\?token=([0-9a-f]{48})$/);
  const base = match[1];
  const token = match[2];
  // The address as printed: the page's parameters go after its token.
  const url = `${base}?token=${token}`;
  console.log(`overlay at ${base}`);

  // Playwright adds --no-sandbox itself when run as root.
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update',
           '--disable-default-apps', '--disable-sync', '--no-first-run',
           '--disable-features=Translate,MediaRouter', '--disable-gpu'],
  });
  const page = await browser.newPage({viewport: {width: 960, height: 150}});
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content.Security.Policy/i.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  let navigations = 0;
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations++;
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation',
                              (event) => window.__violations.push(event.violatedDirective));
  });

  const text = page.locator('#text');

  // The first track, with the streamer's parameters applied by the page's script.
  let first = await player('Sigur R\u00F3s', 'Hopp\u00EDpolla', 'Takk...');
  const response = await page.goto(`${url}&size=44&color=%23ffe9a8&align=left`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /script-src 'self'/);
  await page.waitForFunction(() => document.getElementById('overlay').classList.contains('playing'));
  assert.equal(await text.textContent(), 'Sigur R\u00F3s \u2013 Hopp\u00EDpolla');
  const style = await page.evaluate(() => {
    const card = getComputedStyle(document.getElementById('card'));
    return {size: card.fontSize, color: card.color,
            background: getComputedStyle(document.body).backgroundColor};
  });
  assert.deepEqual(style, {size: '44px', color: 'rgb(255, 233, 168)',
                           background: 'rgba(0, 0, 0, 0)'});
  console.log('the page shows the first track, styled by its parameters');

  // A hostile title: shown as text, never parsed as markup, never run.
  await page.evaluate(() => { window.__samePage = true; });
  await first.stop();
  const hostileTitle = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  let hostile = await player('Band', hostileTitle);
  await page.waitForFunction(
      (expected) => document.getElementById('text').textContent === expected,
      `Band \u2013 ${hostileTitle}`, {timeout: 10000});
  const dom = await page.evaluate(() => ({
    samePage: window.__samePage === true,
    pwned: window.__pwned,
    images: document.images.length,
    scripts: document.scripts.length,
    children: document.getElementById('text').children.length,
  }));
  assert.deepEqual(dom, {samePage: true, pwned: undefined, images: 0, scripts: 1, children: 0});
  await page.waitForTimeout(600);  // the arrival animation
  await page.screenshot({path: path.join(artifacts, 'overlay-hostile-title.png'),
                         omitBackground: true});
  console.log('the track changed without a reload; the hostile title is text');

  // Nothing plays: the overlay fades out.
  await hostile.stop();
  await page.waitForFunction(
      () => !document.getElementById('overlay').classList.contains('playing'), null,
      {timeout: 10000});
  await page.waitForFunction(
      () => getComputedStyle(document.getElementById('overlay')).opacity === '0', null,
      {timeout: 5000});
  console.log('the overlay faded out when the player stopped');

  // Back again, for the screenshot.
  await page.goto(`${url}&size=44&align=left`);
  let last = await player('Sigur R\u00F3s', 'Hopp\u00EDpolla', 'Takk...');
  await page.waitForFunction(
      () => getComputedStyle(document.getElementById('overlay')).opacity === '1', null,
      {timeout: 10000});
  await page.waitForTimeout(700);  // the arrival animation
  const screenshot = path.join(artifacts, 'overlay.png');
  await page.screenshot({path: screenshot, omitBackground: true});
  console.log(`screenshot: ${screenshot}`);
  await last.stop();

  assert.equal(navigations, 2, 'the page loaded once per goto, never by itself');
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'no Content-Security-Policy violation');
  assert.deepEqual(problems, []);

  // Pages of another origin: `localhost` is another site than `127.0.0.1`. They know the
  // overlay's whole address, token included, as a page that was handed it would.
  const pages = new Map();
  const hostileServer = http.createServer((request, answer) => {
    const body = pages.get(request.url.split('?')[0]);
    answer.writeHead(body ? 200 : 404, {'Content-Type': 'text/html; charset=utf-8'});
    answer.end(body || 'not found');
  });
  await new Promise((resolve) => hostileServer.listen(0, '127.0.0.1', resolve));
  const elsewhere = `http://localhost:${hostileServer.address().port}`;
  try {
    const track = 'Band \u2013 Elsewhere';
    const playing = await player('Band', 'Elsewhere');

    // Framed by another site's page: the policy's frame-ancestors keeps it from showing.
    pages.set('/frame.html', `<!DOCTYPE html><iframe id="f" src="${url}" width="900" ` +
              'height="140"></iframe>');
    const framing = await browser.newPage();
    await framing.goto(`${elsewhere}/frame.html`);
    await framing.waitForTimeout(3000);
    assert.equal(framing.frames().length, 2, 'the frame is there');
    for (const frame of framing.frames()) {
      if (frame === framing.mainFrame()) continue;
      const shown = await frame.evaluate(() => {
        const text = document.getElementById('text');
        return text ? text.textContent : null;
      }).catch(() => null);
      assert.notEqual(shown, track, 'the overlay showed inside another site\'s frame');
    }
    await framing.close();
    console.log('framed by another site, the overlay does not show');

    // A second server, with few places for event streams, for the pages that take them.
    const {match: small} = await start(
        java, ['-jar', jar, '--serve', '0', '--interval', String(INTERVAL), '--max-clients', '3',
               '--format', '{artist} \u2013 {title}'],
        /^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{48})$/);
    const smallUrl = small[1];
    const smallEvents = smallUrl.replace('/?token=', '/events?token=');

    // Another site's page asks for the stream in a loop and drops each request, as fast as it
    // can; an overlay opened meanwhile (as OBS opens its browser source) must show the track.
    pages.set('/hostile.html', `<!DOCTYPE html><script>
      var sent = 0;
      function again() {
        const abort = new AbortController();
        fetch(${JSON.stringify(smallEvents)}, {mode: 'no-cors', signal: abort.signal})
            .catch(() => {});
        sent++;
        setTimeout(() => abort.abort(), 20);
      }
      setInterval(() => { for (let i = 0; i < 6; i++) again(); }, 50);
    </script>`);
    const hostilePage = await browser.newPage();
    await hostilePage.goto(`${elsewhere}/hostile.html`);
    await hostilePage.waitForTimeout(3000);
    const overlayPage = await browser.newPage();
    await overlayPage.goto(smallUrl);
    await overlayPage.waitForFunction(
        (expected) => document.getElementById('text').textContent === expected, track,
        {timeout: 15000});
    const sent = await hostilePage.evaluate(() => window.sent);
    assert.ok(sent > 50, `the hostile page sent ${sent} requests`);
    await hostilePage.close();
    await overlayPage.close();
    console.log(`another site's page sent ${sent} requests for the stream; the overlay showed`);

    // The server full: an overlay turned away (503) opens its stream again by itself, once a
    // place is free.
    const held = [];
    for (let i = 0; i < 3; i++) {
      held.push(await new Promise((resolve, reject) => {
        const request = http.get(smallEvents, (answer) => resolve({request, answer}));
        request.on('error', reject);
      }));
    }
    assert.deepEqual(held.map((h) => h.answer.statusCode), [200, 200, 200]);
    const turnedAway = await browser.newPage();
    await turnedAway.goto(smallUrl);
    await turnedAway.waitForFunction(
        () => document.getElementById('overlay').getAttribute('data-state') === 'disconnected',
        null, {timeout: 10000});
    for (const {request} of held) request.destroy();
    // Within the longest wait between tries (30 s, and a quarter more at random).
    await turnedAway.waitForFunction(
        (expected) => document.getElementById('text').textContent === expected, track,
        {timeout: 45000});
    await turnedAway.close();
    console.log('an overlay turned away by a full server came back by itself');
    await playing.stop();
  } finally {
    hostileServer.close();
  }
  console.log('ok');
} finally {
  if (browser) await browser.close();
  for (const child of children) {
    if (child.exitCode === null) child.kill();
  }
}
