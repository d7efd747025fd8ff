// The home page's field: opens the post of the name typed, the name being one
// path segment. A plain GET form cannot build such a path, so the form stays
// hidden without this script and the page explains the address instead.
(() => {
  'use strict';

  const form = document.getElementById('open');
  const input = document.getElementById('open-name');
  if (!form || !input) return;
  const encoder = new TextEncoder();

  function problem(name) {
    if (name.includes('/')) return 'A name cannot hold a slash.';
    if (name === '.' || name === '..') return 'A name cannot be "." or "..".';
    if (encoder.encode(name).length > 256) return 'A name has at most 256 bytes.';
    return '';
  }

  input.addEventListener('input', () => {
    input.setCustomValidity(problem(input.value));
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    // Blanks around a name are a slip of the keyboard far more often than part of it.
    const name = input.value.trim();
    const reason = problem(name);
    if (name === '' || reason !== '') {
      input.setCustomValidity(reason);
      input.reportValidity();
      return;
    }
    // Relative to the home page, so that a path prefix in front of the service stays.
    location.assign(encodeURIComponent(name));
  });

  form.hidden = false;
})();
