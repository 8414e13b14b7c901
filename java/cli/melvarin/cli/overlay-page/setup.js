// The setup page's script: a control for each of the overlay page's parameters, made from the
// server's table of them (the same table the overlay's script applies), a preview of the overlay
// with the chosen values (the page itself, in a frame), the address to paste into the streaming
// software and the source's size that fits. It changes nothing on the server: the look is in the
// address. Nothing it shows is ever markup: every text goes in as text (textContent, value).
'use strict';
(function () {
  // The server's table, which it puts here when it serves the script: for each name, the pattern
  // of its values, for a number its range, its default and what it takes, in words.
  var PARAMETERS = /* the page's parameters */ null;
  var table = PARAMETERS !== null && typeof PARAMETERS === 'object' ? PARAMETERS : {};
  var given = new URLSearchParams(window.location.search);
  var token = given.get('token');

  var form = document.getElementById('controls');
  var widthField = document.getElementById('width');
  var heightField = document.getElementById('height');
  var fitText = document.getElementById('fit');
  var stage = document.getElementById('stage');
  var preview = document.getElementById('preview');
  var addressField = document.getElementById('address');
  var copyButton = document.getElementById('copy');
  var copiedText = document.getElementById('copied');

  function accepts(rule, value) {
    if (typeof value !== 'string' || !new RegExp(rule.pattern).test(value)) {
      return false;
    }
    return rule.min === undefined || (Number(value) >= rule.min && Number(value) <= rule.max);
  }

  // The values of a row whose pattern is a choice of words ("^(?:one|two)$"), or null.
  function wordsOf(pattern) {
    var match = /^\^\(\?:([a-z]+(?:\|[a-z]+)*)\)\$$/.exec(pattern);
    return match ? match[1].split('|') : null;
  }

  // Each parameter's value now: the page's own address may give the first ones.
  var values = {};
  var names = Object.keys(table);

  function element(tag, properties) {
    var made = document.createElement(tag);
    Object.keys(properties || {}).forEach(function (key) {
      made[key] = properties[key];
    });
    return made;
  }

  names.forEach(function (name) {
    var rule = table[name];
    var start = given.get(name);
    values[name] = start !== null && accepts(rule, start) ? start : String(rule.default);
    var id = 'parameter-' + name;
    var label = element('label', {htmlFor: id, textContent: name});
    var cell = element('div', {className: 'value'});
    var takes = element('span', {className: 'takes', textContent: String(rule.takes || '')});
    var inputs = [];
    function changed(from) {
      var value = from.value;
      var good = accepts(rule, value);
      from.classList.toggle('refused', !good);
      if (!good) {
        return;
      }
      values[name] = value;
      inputs.forEach(function (other) {
        if (other !== from && other.value !== value) {
          other.value = value;
          other.classList.remove('refused');
        }
      });
      update();
    }
    var words = wordsOf(rule.pattern);
    if (rule.min !== undefined) {
      inputs.push(element('input', {type: 'range', id: id, min: String(rule.min),
                                    max: String(rule.max), step: '1', value: values[name]}));
      inputs.push(element('input', {type: 'number', min: String(rule.min), max: String(rule.max),
                                    step: '1', value: values[name]}));
      inputs[1].setAttribute('aria-label', name);
    } else if (words !== null) {
      var select = element('select', {id: id});
      words.forEach(function (word) {
        select.appendChild(element('option', {value: word, textContent: word}));
      });
      select.value = values[name];
      inputs.push(select);
    } else {
      inputs.push(element('input', {type: 'text', id: id, value: values[name], spellcheck: false}));
      if (accepts(rule, '#000000')) {
        // A colour picker beside the text, for the #rrggbb form.
        var picker = element('input', {type: 'color'});
        picker.setAttribute('aria-label', name + ', picked');
        if (/^#[0-9a-fA-F]{6}$/.test(values[name])) {
          picker.value = values[name];
        }
        inputs.push(picker);
      }
    }
    inputs.forEach(function (input) {
      input.name = name;
      input.addEventListener('input', function () { changed(input); });
      input.addEventListener('change', function () { changed(input); });
      cell.appendChild(input);
    });
    form.appendChild(label);
    form.appendChild(cell);
    form.appendChild(takes);
  });
  form.addEventListener('submit', function (event) { event.preventDefault(); });

  // The overlay's address with the chosen values: each parameter left out while it has its
  // default, each value escaped (a colour's # as %23, which the browser would otherwise keep
  // from the server).
  function address() {
    var parts = token !== null ? ['token=' + encodeURIComponent(token)] : [];
    names.forEach(function (name) {
      if (values[name] !== String(table[name].default)) {
        parts.push(encodeURIComponent(name) + '=' + encodeURIComponent(values[name]));
      }
    });
    return window.location.origin + '/' + (parts.length > 0 ? '?' + parts.join('&') : '');
  }

  function sourceSize() {
    var width = Math.round(Number(widthField.value));
    var height = Math.round(Number(heightField.value));
    return {width: width >= 100 ? Math.min(width, 7680) : 960,
            height: height >= 20 ? Math.min(height, 4320) : 150};
  }

  // The preview: the overlay page in a frame of the source's size, scaled down to the page's
  // width; with "#sample" it shows a sample text while nothing plays. It is loaded again a moment
  // after the last change, not at each step of a control that is being moved.
  var reload = null;
  function layout() {
    var size = sourceSize();
    var scale = Math.min(1, stage.clientWidth / size.width);
    preview.style.setProperty('width', size.width + 'px');
    preview.style.setProperty('height', size.height + 'px');
    preview.style.setProperty('transform', 'scale(' + scale.toFixed(4) + ')');
    stage.style.setProperty('height', Math.ceil(size.height * scale) + 'px');
  }
  function update() {
    var shown = address();
    addressField.value = shown;
    copiedText.textContent = '';
    layout();
    if (reload !== null) {
      window.clearTimeout(reload);
    }
    reload = window.setTimeout(function () {
      reload = null;
      preview.src = shown + '#sample';
    }, 150);
  }

  // The size that fits: the card's, as the preview draws it, with room for its shadow and its
  // slide as it arrives; said when the source is too low for it.
  function measure() {
    var size = sourceSize();
    var framed = null;
    try {
      framed = preview.contentDocument;
    } catch (e) {
      framed = null;
    }
    var card = framed ? framed.getElementById('card') : null;
    var overlay = framed ? framed.getElementById('overlay') : null;
    if (!card || !overlay || !overlay.classList.contains('playing')) {
      fitText.textContent = 'The preview is loading.';
      fitText.classList.remove('warning');
      return;
    }
    var box = card.getBoundingClientRect();
    var needed = Math.ceil(box.height * 1.25 / 10) * 10;
    var text = 'The card is ' + Math.ceil(box.width) + ' \u00D7 ' + Math.ceil(box.height) +
        ' pixels: a source ' + size.width + ' wide and at least ' + needed + ' high fits it.';
    var tooLow = box.height > size.height;
    if (tooLow) {
      var sizes = names.filter(function (name) {
        return (table[name].effects || []).some(function (effect) {
          return effect.property === 'font-size';
        });
      });
      text = (sizes.length > 0 ? 'At ' + sizes[0] + ' ' + values[sizes[0]] + ' the'
                               : 'The') + ' card is ' + Math.ceil(box.height) +
          ' pixels high, more than the source\u2019s ' + size.height + ': make the source at least ' +
          needed + ' high, or choose a smaller size.';
    } else if (box.width + 48 > size.width) {
      text += ' A title wider than the source scrolls (or, with scroll=off, is cut with \u2026).';
    }
    fitText.textContent = text;
    fitText.classList.toggle('warning', tooLow);
    fitText.setAttribute('data-fits', tooLow ? 'no' : 'yes');
    fitText.setAttribute('data-height', String(needed));
  }
  window.setInterval(measure, 300);
  preview.addEventListener('load', measure);

  [widthField, heightField].forEach(function (field) {
    field.addEventListener('input', function () { layout(); measure(); });
  });
  window.addEventListener('resize', layout);

  copyButton.addEventListener('click', function () {
    var shown = addressField.value;
    function byHand() {
      addressField.focus();
      addressField.select();
      var done = false;
      try {
        done = document.execCommand('copy');
      } catch (e) {
        done = false;
      }
      copiedText.textContent = done ? 'Copied.' : 'Copy the selected address (Ctrl+C).';
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(shown).then(function () {
        copiedText.textContent = 'Copied.';
      }, byHand);
    } else {
      byHand();
    }
  });

  if (token === null) {
    // A server without a token (--no-token): the address holds no secret.
    document.getElementById('secret').hidden = true;
  }
  update();
})();
