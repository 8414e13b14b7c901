// The overlay's script: applies the page's size, color and align parameters as style
// properties, then follows the server's event stream and shows the track as text.
'use strict';
(function () {
  var overlay = document.getElementById('overlay');
  var card = document.getElementById('card');
  var text = document.getElementById('text');

  // The same checks as the server's: anything else is ignored.
  var COLOR_NAMES = ['white', 'black', 'silver', 'gray', 'red', 'orange', 'gold', 'yellow',
    'lime', 'green', 'cyan', 'blue', 'navy', 'purple', 'magenta', 'pink', 'transparent'];
  var JUSTIFY = {left: 'flex-start', center: 'center', right: 'flex-end'};
  var parameters = new URLSearchParams(window.location.search);

  var size = parameters.get('size');
  if (size !== null && /^[0-9]{1,3}$/.test(size) && Number(size) >= 8 && Number(size) <= 400) {
    card.style.fontSize = Number(size) + 'px';
  }
  var color = parameters.get('color');
  if (color !== null && (/^#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(color) ||
                         COLOR_NAMES.indexOf(color) >= 0)) {
    card.style.color = color;
  }
  var align = parameters.get('align');
  if (align !== null && Object.prototype.hasOwnProperty.call(JUSTIFY, align)) {
    overlay.style.justifyContent = JUSTIFY[align];
    overlay.style.textAlign = align;
  }

  function show(reading) {
    var playing = reading.state === 'playing' && typeof reading.text === 'string' &&
        reading.text !== '';
    if (playing && text.textContent !== reading.text) {
      // Only ever as text: the track's strings are never markup.
      text.textContent = reading.text;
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
  // comes back later. The wait doubles from one to thirty seconds, a little random so that many
  // overlays do not come back at once, and starts again at one once a reading arrives.
  var token = parameters.get('token');
  var address = '/events' + (token !== null ? '?token=' + encodeURIComponent(token) : '');
  var wait = 1000;
  var events = null;

  function connect() {
    events = new EventSource(address);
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
      overlay.classList.remove('playing');
      overlay.setAttribute('data-state', 'disconnected');
      events.close();
      window.setTimeout(connect, wait * (0.75 + 0.5 * Math.random()));
      wait = Math.min(wait * 2, 30000);
    };
  }
  connect();
})();
