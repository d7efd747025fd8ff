// The post page's editor: saves the text through the API and shows where it stands.
// Without this script the form still posts to the API and the browser shows its answer.
(() => {
  'use strict';

  const form = document.getElementById('editor');
  const area = document.getElementById('content');
  const saveButton = document.getElementById('save');
  const state = document.getElementById('state');
  const counter = document.getElementById('bytes');
  const linkRow = document.getElementById('link-row');
  const link = document.getElementById('post-link');
  const copyButton = document.getElementById('copy');
  if (!form || !area) return;

  const limit = Number(counter.dataset.limit);
  const encoder = new TextEncoder();
  const numbers = new Intl.NumberFormat('en');

  let saved = area.value;  // the text as the server last took it, as far as this page knows
  let saving = false;
  let waitUntil = 0;  // while the API refuses us: the instant (ms) it takes requests again
  let waitTimer = 0;
  let counterQueued = false;

  function setState(kind, text) {
    state.dataset.kind = kind;
    state.textContent = text;
  }

  function isDirty() {
    return area.value !== saved;
  }

  function showSettled(afterSave) {
    if (isDirty()) setState('unsaved', 'Unsaved changes');
    else setState('saved', afterSave ? 'Saved' : 'No unsaved changes');
  }

  // A multipart form sends every line break as CR LF, so each LF of the
  // textarea costs two bytes on the way.
  function sentBytes(text) {
    let newlines = 0;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) newlines++;
    return encoder.encode(text).length + newlines;
  }

  function updateCounter() {
    counterQueued = false;
    const used = sentBytes(area.value);
    counter.textContent = `${numbers.format(used)} / ${numbers.format(limit)} bytes`;
    counter.classList.toggle('over', used > limit);
  }

  // Counting a long text on every key would make typing lag: once per frame is enough.
  function queueCounter() {
    if (counterQueued) return;
    counterQueued = true;
    requestAnimationFrame(updateCounter);
  }

  function showLink(href) {
    if (typeof href !== 'string' || href === '') return;
    // Only web addresses become clickable; anything else is shown as text.
    if (/^https?:\/\//i.test(href)) link.href = href;
    else link.removeAttribute('href');
    link.textContent = href;
    linkRow.hidden = false;
  }

  // The post's address as the API answers it: the name as one path segment,
  // every byte but A-Z a-z 0-9 - _ . ~ percent-encoded.
  function linkOf(name) {
    const segment = encodeURIComponent(name).replace(
      /[!'()*]/g,
      (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase(),
    );
    return `${form.dataset.domainBase}/${segment}`;
  }

  function updateWait() {
    const seconds = Math.ceil((waitUntil - Date.now()) / 1000);
    if (seconds > 0) {
      const minutes = Math.floor(seconds / 60);
      const wait = minutes > 0 ? `${minutes} min ${seconds % 60} s` : `${seconds} s`;
      setState('wait', `Limit exceeded: you can save again in ${wait}`);
      return;
    }
    clearInterval(waitTimer);
    waitTimer = 0;
    saveButton.disabled = false;
    showSettled(false);
  }

  // X-Ratelimit-Reset is the window's end in whole Unix seconds; the window
  // closes within the second after it.
  function startWait(resetHeader) {
    const reset = Number(resetHeader);
    waitUntil = Number.isFinite(reset) && reset > 0 ? (reset + 1) * 1000 : Date.now() + 5000;
    saveButton.disabled = true;
    clearInterval(waitTimer);
    waitTimer = setInterval(updateWait, 1000);
    updateWait();
  }

  async function errorText(answer) {
    try {
      const body = await answer.json();
      if (body && typeof body.error === 'string' && body.error !== '') return body.error;
    } catch (_) {
      // not JSON: fall through to the status
    }
    return `the server answered ${answer.status}`;
  }

  async function save() {
    if (saving || waitTimer) return;
    const text = area.value;
    saving = true;
    saveButton.disabled = true;
    setState('saving', 'Saving…');
    try {
      let answer;
      try {
        // Relative to the page, like the form's action: a path prefix in front stays.
        answer = await fetch('api/post', {
          method: 'POST',
          body: new FormData(form),
          headers: {Accept: 'application/json'},
        });
      } catch (_) {
        setState('error', 'Not saved: the server cannot be reached');
        return;
      }
      if (answer.ok) {
        const body = await answer.json().catch(() => null);
        saved = text;
        if (body) showLink(body.link);
        showSettled(true);
      } else if (answer.status === 429) {
        startWait(answer.headers.get('X-Ratelimit-Reset'));
      } else {
        setState('error', `Not saved: ${await errorText(answer)}`);
      }
    } finally {
      saving = false;
      if (!waitTimer) saveButton.disabled = false;
    }
  }

  async function copyLink() {
    const href = link.textContent;
    let copied = false;
    try {
      await navigator.clipboard.writeText(href);
      copied = true;
    } catch (_) {
      // The clipboard API needs a secure context; plain HTTP on another host has none.
      const scratch = document.createElement('textarea');
      scratch.value = href;
      scratch.setAttribute('readonly', '');
      scratch.className = 'scratch';
      document.body.append(scratch);
      scratch.select();
      try {
        copied = document.execCommand('copy');
      } catch (_) {
        copied = false;
      }
      scratch.remove();
    }
    if (!copied) {
      getSelection().selectAllChildren(link);
    }
    copyButton.textContent = copied ? 'Copied' : 'Press Ctrl+C';
    setTimeout(() => {
      copyButton.textContent = 'Copy';
    }, 1500);
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });

  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save();
    }
  });

  area.addEventListener('input', () => {
    queueCounter();
    if (saving || waitTimer) return;
    showSettled(false);
  });

  window.addEventListener('beforeunload', (event) => {
    if (saving || isDirty()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });

  copyButton.addEventListener('click', copyLink);
  showLink(linkOf(form.elements.namedItem('name').value));
  updateCounter();
  showSettled(false);
})();
