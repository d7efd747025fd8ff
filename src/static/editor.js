// The post page's editor: saves the text through the API against the version it
// was loaded at, keeps every unsaved change in a local draft, and shows where
// the text stands. Without this script the form still posts to the API and the
// browser shows its answer.
(() => {
  'use strict';

  const form = document.getElementById('editor');
  const area = document.getElementById('content');
  if (!form || !area) return;
  const $ = (id) => document.getElementById(id);
  const saveButton = $('save');
  const state = $('state');
  const counter = $('bytes');
  const autosaveBox = $('autosave');
  const draftNote = $('draft-note');
  const linkRow = $('link-row');
  const link = $('post-link');
  const rawLink = $('raw-link');
  const copyButton = $('copy');
  const conflictNotice = $('conflict');
  const restoreNotice = $('restore');
  const unavailableNotice = $('notice-unavailable');
  const theirsPane = $('theirs-pane');
  const theirsArea = $('theirs');

  const defaultDomainBase = 'http://localhost:8080';
  const saveTimeoutMs = 30000;
  // Autosave stays well inside the API's 150 requests per 300 s.
  const autosaveDelayMs = 2000;
  const autosaveGapMs = 3000;
  const autosaveWindowMs = 300000;
  const autosaveMaxPerWindow = 100;
  const autosaveDefaultMaxBytes = 1 << 20;
  const draftPrefix = 'quillary.draft.';
  const draftsKept = 20;
  const draftDelayMs = 300;

  const name = form.elements.namedItem('name').value;
  const limit = Number(counter.dataset.limit);
  const encoder = new TextEncoder();
  const numbers = new Intl.NumberFormat('en');
  const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  const channel = 'BroadcastChannel' in window ? new BroadcastChannel('quillary.posts') : null;

  // Why saving is held back: the name is refused, or the stored post could not
  // be read and the user has not yet said to save over it.
  let hold = form.dataset.state === 'invalid' || form.dataset.state === 'unavailable' ? form.dataset.state : '';
  // The stored version this text builds on; '' while no post exists. null
  // when unknown (the post could not be read): a save then replaces whatever is stored.
  let version = form.dataset.state === 'unavailable' ? null : form.dataset.version;
  let saved = area.value; // the text as the server last took it, as far as this page knows
  let saving = false;
  let conflictVersion = null; // the version saved elsewhere while the notice shows
  let waitUntil = 0; // while the API refuses us: the instant (ms) it takes requests again
  let waitTimer = 0;
  let counterQueued = false;
  let autosaveTimer = 0;
  const autosaveStarts = [];
  let draftTimer = 0;
  let draftsTrimmed = false; // the other names' drafts are trimmed once per page
  let tabLeaves = false;

  function setState(kind, text) {
    state.dataset.kind = kind;
    state.textContent = text;
  }

  function isDirty() {
    return area.value !== saved;
  }

  function overLimit() {
    return encoder.encode(area.value).length > limit;
  }

  function updateSaveButton() {
    saveButton.disabled = saving || waitTimer !== 0 || hold !== '' || overLimit();
  }

  function showSettled(afterSave) {
    if (hold === 'unavailable') setState('error', 'Not loaded');
    else if (hold === 'invalid') setState('error', 'Cannot be saved');
    else if (conflictVersion !== null) setState('error', 'Changed elsewhere');
    else if (isDirty()) setState('unsaved', 'Unsaved changes');
    else setState('saved', afterSave ? 'Saved' : 'No unsaved changes');
    updateSaveButton();
  }

  // --- Bytes: what a save sends, LF as one byte.

  function updateCounter() {
    counterQueued = false;
    const used = encoder.encode(area.value).length;
    counter.textContent = `${numbers.format(used)} / ${numbers.format(limit)} bytes`;
    counter.classList.toggle('over', used > limit);
    updateSaveButton();
  }

  // Counting a long text on every key would make typing lag: once per frame is enough.
  function queueCounter() {
    if (counterQueued) return;
    counterQueued = true;
    requestAnimationFrame(updateCounter);
  }

  // --- Addresses

  // The name as one path segment, every byte but A-Z a-z 0-9 - _ . ~ percent-encoded.
  function segment(text) {
    return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  }

  // The address the page was opened at, up to the name, when no address is set
  // for the service: a page below a path prefix keeps the prefix.
  function linkBase() {
    const base = form.dataset.domainBase;
    if (base !== defaultDomainBase) return base;
    return new URL('.', location.href).href.replace(/\/$/, '');
  }

  function showLinks() {
    const href = `${linkBase()}/${segment(name)}`;
    // Only web addresses become clickable; anything else is shown as text.
    if (/^https?:\/\//i.test(href)) link.href = href;
    else link.removeAttribute('href');
    link.textContent = href;
    rawLink.href = `raw/${segment(name)}`;
    linkRow.hidden = false;
  }

  // --- Local draft: every unsaved change, per name, so no failure loses it.

  function storage() {
    try {
      return window.localStorage;
    } catch (_) {
      return null;
    }
  }

  function readDraft() {
    try {
      const draft = JSON.parse(storage()?.getItem(draftPrefix + name) ?? 'null');
      return draft && typeof draft.text === 'string' && typeof draft.at === 'number' ? draft : null;
    } catch (_) {
      return null;
    }
  }

  // Keeps the most recent drafts only, so one browser's storage does not fill up.
  function dropOldDrafts(store, keep) {
    const drafts = [];
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (!key.startsWith(draftPrefix) || key === draftPrefix + name) continue;
      let at = 0;
      try {
        at = JSON.parse(store.getItem(key)).at || 0;
      } catch (_) {
        // unreadable: the oldest of all
      }
      drafts.push({ key, at });
    }
    drafts.sort((a, b) => b.at - a.at);
    for (const { key } of drafts.slice(keep)) store.removeItem(key);
  }

  function writeDraft(text) {
    const store = storage();
    if (!store) return false;
    if (!draftsTrimmed) {
      dropOldDrafts(store, draftsKept - 1);
      draftsTrimmed = true;
    }
    const value = JSON.stringify({ text, at: Date.now(), version });
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        store.setItem(draftPrefix + name, value);
        draftNote.hidden = true;
        return true;
      } catch (_) {
        // over the quota: drop the other drafts and try once more
        dropOldDrafts(store, 0);
      }
    }
    store.removeItem(draftPrefix + name);
    draftNote.textContent = 'This text is too long to be kept in this browser: save it before you leave.';
    draftNote.hidden = false;
    return false;
  }

  function clearDraft() {
    storage()?.removeItem(draftPrefix + name);
    draftNote.hidden = true;
  }

  // A draft goes only when its text is saved or the user discards it: the
  // text kept when loading theirs must outlive this page.
  function keepDraft() {
    clearTimeout(draftTimer);
    draftTimer = 0;
    if (hold !== 'invalid' && isDirty()) writeDraft(area.value);
  }

  function queueDraft() {
    clearTimeout(draftTimer);
    draftTimer = setTimeout(keepDraft, draftDelayMs);
  }

  function offerDraft(draft) {
    $('restore-question').textContent = `Restore unsaved text from ${clock.format(draft.at)}?`;
    restoreNotice.hidden = false;
  }

  function restoreDraft() {
    const draft = readDraft();
    restoreNotice.hidden = true;
    if (!draft) return;
    area.value = draft.text;
    updateCounter();
    showSettled(false);
    area.focus();
    scheduleAutosave();
  }

  function discardDraft() {
    restoreNotice.hidden = true;
    if (!isDirty()) clearDraft();
  }

  // --- Rate limit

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
    showSettled(false);
  }

  // X-Ratelimit-Reset is the window's end in whole Unix seconds; the window
  // closes within the second after it.
  function startWait(resetHeader) {
    const reset = Number(resetHeader);
    waitUntil = Number.isFinite(reset) && reset > 0 ? (reset + 1) * 1000 : Date.now() + 5000;
    clearInterval(waitTimer);
    waitTimer = setInterval(updateWait, 1000);
    updateSaveButton();
    updateWait();
  }

  // --- Saving

  // A multipart body built here rather than by FormData: a form sends every
  // line break as CR LF, and the text must arrive as it was typed.
  function multipartBody(fields) {
    let boundary;
    do {
      boundary = `quillary-${crypto.getRandomValues(new Uint32Array(4)).join('-')}`;
    } while (Object.values(fields).some((value) => value.includes(boundary)));
    const parts = [];
    for (const [key, value] of Object.entries(fields)) {
      parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="${key}"\r\n\r\n`, value, '\r\n');
    }
    parts.push(`--${boundary}--\r\n`);
    return new Blob(parts, { type: `multipart/form-data; boundary=${boundary}` });
  }

  // The store's own refusals are worth showing; anything else is the database
  // failing, whose words mean nothing to the reader.
  async function failureText(answer) {
    let error = '';
    try {
      const body = await answer.json();
      if (body && typeof body.error === 'string') error = body.error;
    } catch (_) {
      // not JSON
    }
    if (/^(the name of the post|provided content is too long)/.test(error)) return error;
    if (answer.status === 400) return 'the database is unavailable; your text is kept in this browser';
    return `the server answered ${answer.status}`;
  }

  function precondition() {
    if (version === null) return {}; // the user chose to save over an unreadable post
    return version === '' ? { 'If-None-Match': '*' } : { 'If-Match': version };
  }

  async function fetchRaw() {
    try {
      const answer = await fetch(rawLink.href, { cache: 'no-store', signal: AbortSignal.timeout(saveTimeoutMs) });
      if (answer.status === 404) return { text: '', version: '' };
      if (!answer.ok) return null;
      return { text: await answer.text(), version: answer.headers.get('ETag') ?? '' };
    } catch (_) {
      return null;
    }
  }

  function adopt(newVersion, text) {
    version = newVersion;
    saved = text;
    if (isDirty()) keepDraft();
    else clearDraft();
  }

  async function save() {
    if (saving || waitTimer || hold || overLimit()) return;
    clearTimeout(autosaveTimer);
    autosaveTimer = 0;
    const text = area.value;
    saving = true;
    updateSaveButton();
    setState('saving', 'Saving…');
    keepDraft();
    const giveUp = new AbortController();
    const giveUpTimer = setTimeout(() => giveUp.abort(), saveTimeoutMs);
    try {
      const answer = await fetch('api/post', {
        method: 'POST',
        body: multipartBody({ name, content: text }),
        headers: { Accept: 'application/json', ...precondition() },
        signal: giveUp.signal,
      });
      if (answer.ok) {
        adopt(answer.headers.get('ETag') ?? '', text);
        hideConflict();
        channel?.postMessage({ name, version });
        showSettled(true);
      } else if (answer.status === 412) {
        await changedElsewhere(answer.headers.get('ETag') ?? '');
      } else if (answer.status === 429) {
        startWait(answer.headers.get('X-Ratelimit-Reset'));
      } else {
        setState('error', `Not saved: ${await failureText(answer)}`);
      }
    } catch (_) {
      setState('error', giveUp.signal.aborted ? 'Not saved: no answer' : 'Not saved: the server cannot be reached');
    } finally {
      clearTimeout(giveUpTimer);
      saving = false;
      updateSaveButton();
    }
    scheduleAutosave();
  }

  // --- Changes made elsewhere

  function showConflict(theirVersion) {
    conflictVersion = theirVersion;
    conflictNotice.hidden = false;
    showSettled(false);
  }

  function hideConflict() {
    conflictVersion = null;
    conflictNotice.hidden = true;
    theirsPane.hidden = true;
    $('panes').classList.remove('both');
  }

  // A refused save: unless the stored text is this very text (a save whose
  // answer was lost), the user decides. The refusal names the version that the
  // write was checked against; it is empty only when the refusal came from a
  // writer racing for a new name.
  async function changedElsewhere(theirVersion) {
    const theirs = await fetchRaw();
    const current = theirVersion || theirs?.version || '';
    if (theirs && theirs.text === area.value && current !== '' && theirs.version === current) {
      adopt(current, theirs.text);
      hideConflict();
      showSettled(true);
      return;
    }
    showConflict(current);
  }

  function keepMine() {
    version = conflictVersion;
    hideConflict();
    showSettled(false);
    save();
  }

  async function loadTheirs() {
    const theirs = await fetchRaw();
    if (!theirs) {
      setState('error', 'Their text could not be loaded');
      return;
    }
    const mine = area.value;
    if (mine !== theirs.text && writeDraft(mine)) offerDraft(readDraft());
    area.value = theirs.text;
    version = theirs.version;
    saved = theirs.text;
    hideConflict();
    updateCounter();
    showSettled(false);
  }

  async function showBoth() {
    const theirs = await fetchRaw();
    if (!theirs) {
      setState('error', 'Their text could not be loaded');
      return;
    }
    theirsArea.value = theirs.text;
    conflictVersion = theirs.version;
    theirsPane.hidden = false;
    $('panes').classList.add('both');
    $('content-label').textContent = 'Yours';
  }

  // --- Autosave

  function autosaveWanted() {
    const stored = storage()?.getItem('quillary.autosave');
    if (stored === 'on' || stored === 'off') return stored === 'on';
    return encoder.encode(area.value).length <= autosaveDefaultMaxBytes;
  }

  function scheduleAutosave(delay = autosaveDelayMs) {
    clearTimeout(autosaveTimer);
    autosaveTimer = autosaveBox.checked && isDirty() ? setTimeout(autosave, delay) : 0;
  }

  function autosave() {
    autosaveTimer = 0;
    if (!autosaveBox.checked || !isDirty() || saving || waitTimer || hold || conflictVersion !== null) return;
    const now = Date.now();
    while (autosaveStarts.length > 0 && now - autosaveStarts[0] >= autosaveWindowMs) autosaveStarts.shift();
    let delay = 0;
    if (autosaveStarts.length > 0) delay = autosaveStarts.at(-1) + autosaveGapMs - now;
    if (autosaveStarts.length >= autosaveMaxPerWindow) {
      delay = Math.max(delay, autosaveStarts[0] + autosaveWindowMs - now);
    }
    if (delay > 0) {
      scheduleAutosave(delay);
      return;
    }
    autosaveStarts.push(now);
    save();
  }

  // --- Copying the link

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
    if (!copied) getSelection().selectAllChildren(link);
    copyButton.textContent = copied ? 'Copied' : 'Press Ctrl+C';
    setTimeout(() => {
      copyButton.textContent = 'Copy';
    }, 1500);
  }

  // --- Wiring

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

  // Tab writes a tab; Esc and then Tab moves on, as keyboard users expect.
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      tabLeaves = true;
      return;
    }
    const plainTab = event.key === 'Tab' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
    if (plainTab && !tabLeaves) {
      event.preventDefault();
      // insertText keeps the browser's undo; setRangeText is the fallback.
      if (!document.execCommand('insertText', false, '\t')) {
        area.setRangeText('\t', area.selectionStart, area.selectionEnd, 'end');
      }
    }
    if (event.key !== 'Shift') tabLeaves = false;
  });
  area.addEventListener('blur', () => {
    tabLeaves = false;
  });

  area.addEventListener('input', () => {
    queueCounter();
    queueDraft();
    scheduleAutosave();
    if (saving || waitTimer) return;
    showSettled(false);
  });

  autosaveBox.addEventListener('change', () => {
    try {
      storage()?.setItem('quillary.autosave', autosaveBox.checked ? 'on' : 'off');
    } catch (_) {
      // the choice then lasts for this page only
    }
    scheduleAutosave();
  });

  channel?.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || message.name !== name || message.version === version) return;
    showConflict(message.version);
  });

  // A page that the browser restores from its back-forward cache may be older
  // than what is stored: load it anew unless it holds unsaved text.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted && !isDirty() && !saving) location.reload();
  });

  // Back and Forward may also take the page from the HTTP cache, however old,
  // whatever its Cache-Control says: ask for the stored version, and load the
  // page anew when it has moved on.
  async function checkHistoryCopy() {
    const [entry] = performance.getEntriesByType('navigation');
    if (!entry || entry.type !== 'back_forward' || version === null) return;
    let current = null;
    try {
      const answer = await fetch(rawLink.href, { method: 'HEAD', cache: 'no-store' });
      if (answer.status === 404) current = '';
      else if (answer.ok) current = answer.headers.get('ETag') ?? '';
    } catch (_) {
      return;
    }
    if (current === null || current === version) return;
    if (isDirty() || saving) showConflict(current);
    else location.reload();
  }

  window.addEventListener('pagehide', keepDraft);
  window.addEventListener('beforeunload', (event) => {
    if (saving || isDirty()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });

  copyButton.addEventListener('click', copyLink);
  $('keep-mine').addEventListener('click', keepMine);
  $('load-theirs').addEventListener('click', loadTheirs);
  $('show-both').addEventListener('click', showBoth);
  $('restore-draft').addEventListener('click', restoreDraft);
  $('discard-draft').addEventListener('click', discardDraft);
  if (unavailableNotice) {
    unavailableNotice.querySelector('.choices').hidden = false;
    $('reload').addEventListener('click', () => location.reload());
    $('save-anyway').addEventListener('click', () => {
      hold = '';
      unavailableNotice.hidden = true;
      showSettled(false);
      save();
    });
  }

  const shortcut = $('shortcut');
  if (/Mac|iPhone|iPad/.test(navigator.platform)) shortcut.textContent = '⌘S';
  shortcut.hidden = false;
  autosaveBox.checked = autosaveWanted();
  autosaveBox.parentElement.hidden = hold === 'invalid';
  showLinks();
  updateCounter();
  showSettled(false);

  checkHistoryCopy();

  const draft = hold === 'invalid' ? null : readDraft();
  if (draft && draft.text !== area.value) offerDraft(draft);
  else if (draft) clearDraft();
  if (hold !== 'invalid') {
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }
})();
