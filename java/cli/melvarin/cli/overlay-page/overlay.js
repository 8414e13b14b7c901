// The overlay's script: applies the page's parameters as style properties, as the server's table
// of them says, then follows the server's event stream and shows the track as text; a text wider
// than its box scrolls (the scroll parameter: on by default, off cuts it with "…").
'use strict';
(function () {
  var overlay = document.getElementById('overlay');
  var card = document.getElementById('card');
  var text = document.getElementById('text');
  var clip = text.parentNode;

  // The server's table of the page's parameters, which it puts here when it serves the script:
  // for each name, the pattern of its values, for a number its range, and its effects on the
  // page. A value that the table does not allow is ignored (the server refuses such a page).
  var PARAMETERS = /* the page's parameters */ null;
  var parameters = new URLSearchParams(window.location.search);
  function own(object, key) {
    return object !== null && typeof object === 'object' &&
        Object.prototype.hasOwnProperty.call(object, key);
  }
  function parameter(name) {
    var value = parameters.get(name);
    var rule = own(PARAMETERS, name) ? PARAMETERS[name] : undefined;
    if (value === null || rule === undefined || !new RegExp(rule.pattern).test(value)) {
      return null;
    }
    if (rule.min !== undefined && (Number(value) < rule.min || Number(value) > rule.max)) {
      return null;
    }
    return value;
  }

  // Each effect sets one style property of the card or the overlay: to the value as given, to
  // the number with its unit, or to what the effect's map gives for the value.
  var ELEMENTS = {card: card, overlay: overlay};
  Object.keys(PARAMETERS !== null ? PARAMETERS : {}).forEach(function (name) {
    var value = parameter(name);
    var effects = PARAMETERS[name].effects;
    if (value === null || !Array.isArray(effects)) {
      return;
    }
    effects.forEach(function (effect) {
      if (!own(ELEMENTS, effect.element)) {
        return;
      }
      var style = value;
      if (effect.map !== undefined) {
        if (!own(effect.map, value)) {
          return;
        }
        style = effect.map[value];
      } else if (effect.unit !== undefined) {
        style = Number(value) + effect.unit;
      }
      ELEMENTS[effect.element].style.setProperty(effect.property, style);
    });
  });

  // note=off: the card without its note, for a template that starts with its own.
  if (parameter('note') === 'off') {
    var note = document.getElementById('note');
    if (note && note.parentNode) {
      note.parentNode.removeChild(note);
    }
  }

  // The marquee: how far the text must move to show its end, at a speed in its own size, so
  // that it reads alike whatever the size parameter. A viewer who asks for less motion gets the
  // text on more lines instead (the style sheet wraps it), made smaller until it fits the page's
  // height, down to half its size. Measured again whenever the text, the fonts or the box change.
  var scroll = parameter('scroll') !== 'off';
  var SPEED_EMS_PER_SECOND = 3;
  var sizeStyle = card.style.fontSize;
  var lessMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  function fit() {
    card.classList.remove('overflowing');
    card.style.fontSize = sizeStyle;
    var distance = text.getBoundingClientRect().width - clip.clientWidth;
    if (!scroll || distance <= 1) {
      return;
    }
    card.classList.add('overflowing');
    var em = parseFloat(getComputedStyle(card).fontSize) || 40;
    if (lessMotion !== null && lessMotion.matches) {
      for (var size = em; size > em / 2 &&
           card.getBoundingClientRect().height > document.documentElement.clientHeight; size -= 2) {
        card.style.fontSize = (size - 2) + 'px';
      }
      return;
    }
    // The padding that the overflowing text gets is part of the way.
    distance = text.getBoundingClientRect().width - clip.clientWidth;
    var moving = distance / (em * SPEED_EMS_PER_SECOND);
    // The keyframes move during 76 % of the time and rest at each end for the rest.
    card.style.setProperty('--marquee-distance', distance.toFixed(1) + 'px');
    card.style.setProperty('--marquee-duration', (Math.max(2, moving) / 0.76).toFixed(2) + 's');
  }
  if (window.ResizeObserver) {
    new ResizeObserver(fit).observe(document.documentElement);
  }
  if (lessMotion !== null && lessMotion.addEventListener) {
    lessMotion.addEventListener('change', fit);
  }
  if (document.fonts && document.fonts.ready) {
    document.fonts.ready.then(fit);
  }

  // "#sample" (the setup page's preview): a sample text while nothing plays. The fragment never
  // reaches the server, and the sample is the script's own text.
  var sample = window.location.hash === '#sample';
  function show(reading) {
    var playing = reading.state === 'playing' && typeof reading.text === 'string' &&
        reading.text !== '';
    if (!playing && sample) {
      reading = {state: 'playing', text: 'Artist \u2013 Title'};
      playing = true;
    }
    if (playing && text.textContent !== reading.text) {
      // Only ever as text: the track's strings are never markup.
      text.textContent = reading.text;
      fit();
      card.classList.remove('changed');
      void card.offsetWidth;  // restarts the arrival animation
      card.classList.add('changed');
    }
    // The last text stays while the overlay fades out.
    overlay.classList.toggle('playing', playing);
    overlay.setAttribute('data-state', String(reading.state));
  }

  // The stream is opened again after any error, itself included: the browser gives up on a
  // stream that was refused (503 when the server is full, 403), and a server that went away
  // comes back later. From a page of this machine (a loopback host) it is tried again every
  // second, which costs nothing there and brings the card back within a second or two of the
  // server; from elsewhere the wait doubles from one to thirty seconds. Either way it is a little
  // random, so that many overlays do not come back at once, and starts again at one second once
  // a reading arrives.
  //
  // The page's address holds the lasting token, which the stream never carries: whatever listens
  // on the port when the page reconnects (the tool started again, or another program that took
  // the port meanwhile) first shows that it knows the token, by its proof for a fresh nonce of
  // the page's (HMAC-SHA256 keyed by the token, checked with WebCrypto); only then does the page
  // send its own proof for that nonce, and it gets the key of the server's start, which its
  // stream carries. A server that cannot show it gets nothing; neither proof tells the token.
  var token = parameters.get('token');
  var host = String(window.location.hostname || '').toLowerCase();
  var loopback = host === 'localhost' || /\.localhost$/.test(host) || host === '[::1]' ||
      host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  var longestWait = loopback ? 1000 : 30000;
  var wait = 1000;
  var events = null;
  var encoder = null;
  var port = window.location.port || '80';

  function base64url(bytes) {
    var text = '';
    var array = new Uint8Array(bytes);
    for (var i = 0; i < array.length; i++) {
      text += String.fromCharCode(array[i]);
    }
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // UTF-8, for the proofs alone: a page without a token never needs it.
  function encode(text) {
    if (encoder === null) {
      encoder = new TextEncoder();
    }
    return encoder.encode(text);
  }

  function proof(key, who, nonce) {
    return window.crypto.subtle
        .sign('HMAC', key, encode('melvarin-overlay ' + who + ' ' + port + ' ' + nonce))
        .then(base64url);
  }

  function json(address) {
    return window.fetch(address, {cache: 'no-store', credentials: 'omit'}).then(function (answer) {
      if (!answer.ok) {
        throw new Error('refused');
      }
      return answer.json();
    });
  }

  // The stream's address: with this start's key, got by the exchange of proofs.
  function streamAddress() {
    if (token === null) {
      return Promise.resolve('/events');
    }
    if (!window.crypto || !window.crypto.subtle) {
      // No WebCrypto (not a secure context): the token is not sent to what cannot show it.
      return Promise.reject(new Error('no WebCrypto'));
    }
    var nonce = base64url(window.crypto.getRandomValues(new Uint8Array(24)));
    var key;
    return window.crypto.subtle
        .importKey('raw', encode(token), {name: 'HMAC', hash: 'SHA-256'}, false, ['sign'])
        .then(function (imported) {
          key = imported;
          return Promise.all([json('/challenge?nonce=' + nonce), proof(key, 'server', nonce)]);
        })
        .then(function (both) {
          if (!both[0] || both[0].proof !== both[1]) {
            throw new Error('the server does not know the token');
          }
          return proof(key, 'page', nonce);
        })
        .then(function (mine) {
          return json('/key?nonce=' + nonce + '&proof=' + mine);
        })
        .then(function (answer) {
          if (!answer || typeof answer.key !== 'string') {
            throw new Error('no key');
          }
          return '/events?key=' + encodeURIComponent(answer.key);
        });
  }

  function retry() {
    overlay.classList.remove('playing');
    overlay.setAttribute('data-state', 'disconnected');
    window.setTimeout(connect, wait * (0.75 + 0.5 * Math.random()));
    wait = Math.min(wait * 2, longestWait);
  }

  // A new version of the style sheet (the server's --css file changed): the page loads it, and
  // drops the old one once the new one has come, so the card is never without a style. After a
  // break in the stream the sheet is loaded again too, for a change missed meanwhile.
  var styleLoads = 0;
  function restyle(version) {
    var links = document.querySelectorAll('link[rel="stylesheet"]');
    var old = links[links.length - 1];
    if (!old) {
      return;
    }
    var link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = '/overlay.css?v=' + encodeURIComponent(version);
    link.onload = link.onerror = function () {
      for (var i = 0; i < links.length; i++) {
        if (links[i].parentNode) {
          links[i].parentNode.removeChild(links[i]);
        }
      }
      fit();
    };
    old.parentNode.insertBefore(link, old.nextSibling);
  }

  var broken = false;
  function connect() {
    if (token === null) {
      // No token, no exchange: the stream is opened at once.
      open('/events');
      return;
    }
    streamAddress().then(open, retry);
  }

  function open(address) {
    events = new EventSource(address);
    if (typeof events.addEventListener === 'function') {
      events.addEventListener('style', function (event) {
        if (/^\d{1,9}$/.test(event.data)) {
          restyle(event.data + '.' + (++styleLoads));
        }
      });
    }
    events.onopen = function () {
      if (broken) {
        broken = false;
        restyle('again.' + (++styleLoads));
      }
    };
    events.onmessage = function (event) {
      wait = 1000;
      var reading;
      try {
        reading = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (reading !== null && typeof reading === 'object') {
        show(reading);
      }
    };
    events.onerror = function () {
      broken = true;
      events.close();
      retry();
    };
  }
  connect();
})();
