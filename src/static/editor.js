// The post page's editor: saves the text through the API against the version it
// was loaded at, keeps every unsaved change in a local draft, and shows where
// the text stands. Without this script the form still posts to the API and the
// browser shows its answer.
//
// What the page shows comes from one state value (editor/state.js), which the
// handlers below change and one function shows (editor/render.js). Imports are
// relative, so the editor also works below a path prefix.

import { readStored, savePost, storedVersion } from './editor/api.js';
import { autosaveWait, defaultMaxBytes, quietMs } from './editor/autosave.js';
import { draftsOf, storage } from './editor/drafts.js';
import { copyText, isWebAddress, postLink, rawPath } from './editor/links.js';
import { findView, render } from './editor/render.js';
import { byteLength, initialState, isDirty, maySave } from './editor/state.js';

// Counting a long text's bytes takes a while, and so does keeping it as a
// draft: both wait until typing pauses this long (and a save counts anew).
const pauseMs = 300;
const autosaveKey = 'quillary.autosave';

const view = findView(document);
const state = view
  ? initialState({
      name: view.form.elements.namedItem('name').value,
      limit: Number(view.bytes.dataset.limit),
      pageState: view.form.dataset.state,
      pageVersion: view.form.dataset.version,
      text: view.area.value,
    })
  : null;
const drafts = view ? draftsOf(state.name) : null;
const channel = view && 'BroadcastChannel' in window ? new BroadcastChannel('quillary.posts') : null;
const timers = { count: 0, draft: 0, autosave: 0, wait: 0, copy: 0 };

function show(changes = {}) {
  Object.assign(state, changes);
  render(view, state);
}

function dirty() {
  return isDirty(state, view.area.value);
}

function countBytes() {
  clearTimeout(timers.count);
  timers.count = 0;
  state.bytes = byteLength(view.area.value);
}

// --- Drafts. A draft goes only when its text is saved or the user discards
// it: the text kept when loading theirs must outlive this page.

// Says whether the text is kept.
function keepText(text) {
  const outcome = drafts.write(text, state.version);
  if (outcome !== 'no storage') state.draftRefused = outcome === 'too long';
  return outcome === 'kept';
}

function keepDraft() {
  clearTimeout(timers.draft);
  timers.draft = 0;
  if (state.hold !== 'invalid' && dirty()) keepText(view.area.value);
  show();
}

function clearDraft() {
  drafts.clear();
  state.draftRefused = false;
}

function restoreDraft() {
  const draft = drafts.read();
  state.offer = null;
  if (!draft) {
    show();
    return;
  }
  view.area.value = draft.text;
  countBytes();
  show({ word: null });
  view.area.focus();
  scheduleAutosave();
}

function discardDraft() {
  state.offer = null;
  if (!dirty()) clearDraft();
  show();
}

// --- Rate limit

function tickWait() {
  if (Date.now() < state.waitUntil) {
    show();
    return;
  }
  clearInterval(timers.wait);
  timers.wait = 0;
  show({ waitUntil: 0, word: null });
}

// X-Ratelimit-Reset is the window's end in whole Unix seconds; the window
// closes within the second after it.
function startWait(resetHeader) {
  const reset = Number(resetHeader);
  state.waitUntil = Number.isFinite(reset) && reset > 0 ? (reset + 1) * 1000 : Date.now() + 5000;
  clearInterval(timers.wait);
  timers.wait = setInterval(tickWait, 1000);
  tickWait();
}

// --- Saving

function adopt(version, text) {
  state.version = version;
  state.saved = text;
  if (dirty()) keepDraft();
  else clearDraft();
}

async function save() {
  const text = view.area.value;
  state.bytes = byteLength(text);
  if (!maySave(state)) {
    show();
    return;
  }
  clearTimeout(timers.autosave);
  timers.autosave = 0;
  state.saving = true;
  keepDraft();
  const outcome = await savePost(state.name, text, state.version);
  switch (outcome.kind) {
    case 'saved':
      adopt(outcome.version, text);
      state.conflict = null;
      state.word = { kind: 'saved' };
      channel?.postMessage({ name: state.name, version: state.version });
      break;
    case 'refused':
      await changedElsewhere(outcome.version);
      break;
    case 'limited':
      startWait(outcome.reset);
      break;
    case 'failed':
      state.word = { kind: 'error', text: `Not saved: ${outcome.text}` };
      break;
    case 'no answer':
      state.word = { kind: 'error', text: 'Not saved: no answer' };
      break;
    default:
      state.word = { kind: 'error', text: 'Not saved: the server cannot be reached' };
  }
  show({ saving: false });
  scheduleAutosave();
}

// --- Changes made elsewhere

function showConflict(version) {
  state.conflict = { version, theirs: state.conflict?.theirs ?? null };
  state.word = null;
}

// A refused save: unless the stored text is this very text (a save whose
// answer was lost), the user decides. The refusal names the version that the
// write was checked against; it is empty only when the refusal came from a
// writer racing for a new name.
async function changedElsewhere(theirVersion) {
  const theirs = await readStored(rawPath(state.name));
  const current = theirVersion || theirs?.version || '';
  if (theirs && theirs.text === view.area.value && current !== '' && theirs.version === current) {
    adopt(current, theirs.text);
    state.conflict = null;
    state.word = { kind: 'saved' };
    return;
  }
  showConflict(current);
}

function keepMine() {
  if (state.conflict === null) return;
  show({ version: state.conflict.version, conflict: null, word: null });
  save();
}

const theirsMissing = { kind: 'error', text: 'Their text could not be loaded' };

async function loadTheirs() {
  const theirs = await readStored(rawPath(state.name));
  if (!theirs) {
    show({ word: theirsMissing });
    return;
  }
  const mine = view.area.value;
  if (mine !== theirs.text && keepText(mine)) {
    const draft = drafts.read();
    if (draft) state.offer = { at: draft.at };
  }
  view.area.value = theirs.text;
  countBytes();
  show({ version: theirs.version, saved: theirs.text, conflict: null, word: null });
}

async function showBoth() {
  const theirs = await readStored(rawPath(state.name));
  if (!theirs) {
    show({ word: theirsMissing });
    return;
  }
  if (state.conflict === null) return; // settled meanwhile
  show({ conflict: { version: theirs.version, theirs: theirs.text }, mineLabelled: true });
}

// A page that the browser took from its HTTP cache on Back or Forward may be
// older than what is stored, whatever its Cache-Control says: ask for the
// stored version, and load the page anew when it has moved on.
async function checkHistoryCopy() {
  const [entry] = performance.getEntriesByType('navigation');
  if (!entry || entry.type !== 'back_forward' || state.version === null) return;
  const current = await storedVersion(rawPath(state.name));
  if (current === null || current === state.version) return;
  if (dirty() || state.saving) {
    showConflict(current);
    show();
  } else {
    location.reload();
  }
}

// --- Autosave

function autosaveChosen(bytes) {
  const stored = storage()?.getItem(autosaveKey);
  if (stored === 'on' || stored === 'off') return stored === 'on';
  return bytes <= defaultMaxBytes;
}

function scheduleAutosave(delay = quietMs) {
  clearTimeout(timers.autosave);
  timers.autosave = state.autosave && dirty() ? setTimeout(autosave, delay) : 0;
}

// The bytes were counted when typing paused, before this was due.
function autosave() {
  timers.autosave = 0;
  if (!state.autosave || !dirty() || state.conflict !== null || !maySave(state)) return;
  const now = Date.now();
  const { wait, recent } = autosaveWait(state.autosaveStarts, now);
  state.autosaveStarts = recent;
  if (wait > 0) {
    scheduleAutosave(wait);
    return;
  }
  recent.push(now);
  save();
}

// --- Links

function showLinks() {
  const href = postLink(view.form.dataset.domainBase, state.name, location.href);
  if (isWebAddress(href)) view.link.href = href;
  else view.link.removeAttribute('href');
  view.link.textContent = href;
  view.rawLink.href = rawPath(state.name);
  view.linkRow.hidden = false;
}

async function copyLink() {
  const copied = await copyText(view.link.textContent);
  if (!copied) getSelection().selectAllChildren(view.link);
  show({ copyLabel: copied ? 'Copied' : 'Press Ctrl+C' });
  clearTimeout(timers.copy);
  timers.copy = setTimeout(() => show({ copyLabel: 'Copy' }), 1500);
}

// --- Wiring

function onTyped() {
  clearTimeout(timers.count);
  timers.count = setTimeout(() => {
    countBytes();
    show();
  }, pauseMs);
  clearTimeout(timers.draft);
  timers.draft = setTimeout(keepDraft, pauseMs);
  scheduleAutosave();
  show({ word: null });
}

// Tab writes a tab; Esc and then Tab moves on, as keyboard users expect.
function handleTab(area) {
  let tabLeaves = false;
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
}

function wire() {
  view.form.addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save();
    }
  });
  handleTab(view.area);
  view.area.addEventListener('input', onTyped);

  view.autosave.addEventListener('change', () => {
    state.autosave = view.autosave.checked;
    try {
      storage()?.setItem(autosaveKey, state.autosave ? 'on' : 'off');
    } catch (_) {
      // the choice then lasts for this page only
    }
    scheduleAutosave();
  });

  channel?.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || message.name !== state.name || message.version === state.version) return;
    showConflict(message.version);
    show();
  });

  // A page that the browser restores from its back-forward cache may be older
  // than what is stored: load it anew unless it holds unsaved text.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted && !dirty() && !state.saving) location.reload();
  });
  window.addEventListener('pagehide', keepDraft);
  window.addEventListener('beforeunload', (event) => {
    if (state.saving || dirty()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });

  view.copy.addEventListener('click', copyLink);
  view.keepMine.addEventListener('click', keepMine);
  view.loadTheirs.addEventListener('click', loadTheirs);
  view.showBoth.addEventListener('click', showBoth);
  view.restoreDraft.addEventListener('click', restoreDraft);
  view.discardDraft.addEventListener('click', discardDraft);
  if (view.unavailable) {
    view.unavailable.querySelector('.choices').hidden = false;
    document.getElementById('reload').addEventListener('click', () => location.reload());
    document.getElementById('save-anyway').addEventListener('click', () => {
      show({ hold: '', word: null });
      save();
    });
  }
}

function start() {
  wire();
  if (/Mac|iPhone|iPad/.test(navigator.platform)) view.shortcut.textContent = '⌘S';
  view.shortcut.hidden = false;
  showLinks();
  countBytes();
  state.autosave = autosaveChosen(state.bytes);
  show();

  checkHistoryCopy();

  const draft = state.hold === 'invalid' ? null : drafts.read();
  if (draft && draft.text !== view.area.value) show({ offer: { at: draft.at } });
  else if (draft) clearDraft();
  if (state.hold !== 'invalid') {
    view.area.focus();
    view.area.setSelectionRange(view.area.value.length, view.area.value.length);
  }
}

if (view) start();
