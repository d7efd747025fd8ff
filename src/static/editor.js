// The post page's editor: saves the text through the API against the version it
// was loaded at, keeps every unsaved change in a local draft, and shows where
// the text stands. Without this script the form still posts to the API and the
// browser shows its answer.
//
// What the page shows comes from one state value (editor/state.js), which the
// handlers below change and one function shows (editor/render.js). Imports are
// relative, so the editor also works below a path prefix.

import { deadline, readStored, savePost, storedVersion, versionOf } from './editor/api.js';
import { autosaveDelay, autosaveWait, defaultMaxBytes } from './editor/autosave.js';
import { draftsOf, dropOrphanTexts, openTabs, storage, thisTab } from './editor/drafts.js';
import { startHistory } from './editor/history.js';
import { copyText, isWebAddress, postLink, rawPath } from './editor/links.js';
import { lineDiff, renderDiff } from './editor/line_diff.js';
import { lookalikeOf, recentNames, rememberName } from './editor/names.js';
import { canLock, findLockView, isEnvelope, lockOf, parseEnvelope, renderLock, strengthOf } from './editor/lock.js';
import { startPreview } from './editor/preview.js';
import { findView, render } from './editor/render.js';
import { byteLength, formatTime, freshSavedMs, initialState, isDirty, isNew, maySave } from './editor/state.js';

// Counting a long text's bytes takes a while, and so does keeping it as a
// draft: both wait until typing pauses this long (and a save counts anew).
const pauseMs = 300;
// While the page is visible it asks this often whether the stored version moved.
const checkEveryMs = 30000;
// A save without an answer: how often, and how long, to look whether it landed.
const lateCheckMs = 2000;
const lateGiveUpMs = 120000;
// Kept in local storage: the autosave choice of each post, the autosave starts
// of all pages of this browser, and what the Tab key does.
const autosaveKeyPrefix = 'quillary.autosave.';
const autosaveStartsKey = 'quillary.autosave-starts';
const tabKeyKey = 'quillary.tab-key';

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
const tab = view ? thisTab() : null;
const drafts = view ? draftsOf(state.name, tab) : null;
const raw = view ? rawPath(state.name) : '';
const channel = view && 'BroadcastChannel' in window ? new BroadcastChannel('quillary.posts') : null;
const timers = { count: 0, draft: 0, autosave: 0, wait: 0, copy: 0, late: 0, compare: 0, saved: 0 };
// The passphrase lock: while it is open, every text that leaves the script is sealed.
const lock = lockOf();
const lockView = view ? findLockView(document) : null;

function lockPhase() {
  if (state.hold === 'locked') return 'closed';
  if (lock.open) return 'open';
  return state.hold === '' && canLock() ? 'plain' : 'none';
}

function show(changes = {}) {
  Object.assign(state, changes);
  render(view, state);
  if (lockView) renderLock(lockView, lockPhase());
  clearTimeout(timers.saved);
  timers.saved = 0;
  // "Saved" turns into "Saved at 14:02" once it is no longer news.
  const fresh = state.word?.kind === 'saved' ? state.word.at + freshSavedMs - Date.now() : 0;
  if (fresh > 0) timers.saved = setTimeout(show, fresh);
}

// The word for a text the server has just taken.
function savedNow() {
  return { kind: 'saved', at: Date.now() };
}

function dirty() {
  return isDirty(state, view.area.value);
}

function countBytes() {
  clearTimeout(timers.count);
  timers.count = 0;
  state.bytes = lock.storedLength(byteLength(view.area.value));
}

function remember(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch (_) {
    // the choice then lasts for this page only
  }
}

// --- Drafts. Each tab keeps its own draft of the post. A draft goes only
// when its text is saved or the user discards it: the text kept when loading
// theirs must outlive this page. While a draft is offered back, it stays as it
// is whatever is typed or saved meanwhile.

// Says whether the text is kept. A locked post's draft is kept sealed; the
// drafts are written in the order they were asked for.
let keeping = Promise.resolve(true);

function keepText(text) {
  keeping = keeping.then(async () => {
    const outcome = await drafts.write(await lock.seal(text), state.version, ownOffer());
    const [refused, kept] = [outcome === 'too long', outcome === 'kept'];
    if (state.draftRefused !== refused || state.draftKept !== kept) show({ draftRefused: refused, draftKept: kept });
    return kept;
  });
  return keeping;
}

function keepDraft() {
  clearTimeout(timers.draft);
  timers.draft = 0;
  if (state.hold !== 'invalid' && dirty()) keepText(view.area.value);
  show();
}

// The draft offered back when it is this tab's own, not a closed tab's.
function ownOffer() {
  return state.offer && state.offer.tab === undefined ? state.offer : null;
}

// Drops this tab's draft once its text is saved or the user discards it.
function clearDraft() {
  drafts.clear(ownOffer());
  state.draftRefused = false;
}

// The draft is saved against the version it was made on: if the post moved
// on since, that is a conflict like any other. The offer holds the draft as
// stored: sealed, for a locked post.
async function restoreDraft() {
  const draft = state.offer;
  state.offer = null;
  const { text } = draft ? await lock.show(draft.text) : {};
  if (text === undefined) {
    show();
    return;
  }
  // Unsaved text typed since the draft was offered is not lost to it: it
  // becomes the draft offered back in its place.
  const mine = view.area.value;
  const replaced =
    dirty() && mine !== text
      ? { text: await lock.seal(mine), at: Date.now(), version: state.version, replaced: true }
      : null;
  view.area.value = text;
  countBytes();
  const stored = state.version;
  if (typeof draft.version === 'string' && draft.version !== stored && state.hold === '') {
    state.version = draft.version;
  }
  state.offer = replaced;
  keepText(text);
  // A closed tab's draft lives on as this tab's.
  if (draft.tab !== undefined) keeping.then((kept) => kept && drafts.drop(draft.tab));
  show({ word: null });
  if (replaced === null) await offerNext();
  view.area.focus();
  if (state.version !== stored && stored !== null) raiseConflict(stored, Date.now(), false, true);
  else scheduleAutosave();
}

// The text in the editor as a file, for a text that cannot be kept otherwise.
function downloadText() {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([view.area.value], { type: 'text/plain;charset=utf-8' }));
  link.download = `${state.name}.txt`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

async function discardDraft() {
  const draft = state.offer;
  state.offer = null;
  if (draft?.tab !== undefined) drafts.drop(draft.tab);
  else if (dirty()) keepText(view.area.value);
  else clearDraft();
  show();
  await offerNext();
}

// Once one draft is settled, the next closed tab's draft, if any, is offered.
async function offerNext() {
  await keeping;
  await offerDraft();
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
  // What was typed during the wait is saved as it would have been.
  scheduleAutosave();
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

// The versions this page has saved, so that History can say which were its own.
const savedHere = new Set();

function adopt(version, text) {
  state.version = version;
  state.saved = text;
  rememberName(storage(), state.name);
  if (dirty()) keepDraft();
  else clearDraft();
}

function announceSave() {
  channel?.postMessage({ name: state.name, version: state.version, at: Date.now() });
}

// Saves the text; `asked` when the user asked for it (Save, Ctrl+S, a choice
// of the notice), not autosave. A save settles within answerTimeoutMs,
// whatever the server does: the request and the reads that decide what
// became of it share one deadline.
async function save(asked = false) {
  const text = view.area.value;
  state.bytes = lock.storedLength(byteLength(text));
  if (!maySave(state)) {
    show();
    return;
  }
  clearTimeout(timers.autosave);
  timers.autosave = 0;
  state.typedSince = 0;
  // After Compare the text is the user's merge of theirs: it builds on their version.
  const base = state.conflict?.theirs != null ? state.conflict.version : state.version;
  state.saving = true;
  keepDraft();
  const giveUp = deadline();
  let again = false;
  try {
    again = await send(text, base, asked, giveUp.signal);
  } finally {
    giveUp.clear();
    show({ saving: false });
  }
  if (again) save(asked);
  else scheduleAutosave();
}

// Sends the text and takes in the outcome, until `signal` aborts. Says
// whether to save again.
async function send(text, base, asked, signal) {
  const sent = await lock.seal(text);
  const outcome = await savePost(state.name, sent, base, signal);
  switch (outcome.kind) {
    case 'saved':
      stopLate();
      savedHere.add(outcome.version);
      adopt(outcome.version, text);
      state.conflict = null;
      state.word = savedNow();
      announceSave();
      return false;
    case 'refused':
      return changedElsewhere(outcome.version, asked, signal);
    case 'limited':
      startWait(outcome.reset);
      return false;
    case 'failed':
      state.word = { kind: 'error', text: `Not saved: ${outcome.text}` };
      return false;
    case 'no answer':
      await startLate(text, base, sent);
      return false;
    default:
      state.word = { kind: 'error', text: 'Not saved: the server cannot be reached' };
      return false;
  }
}

// --- A save without an answer may still land: the stored version tells.

async function startLate(text, base, sent) {
  state.late = { text, base, version: await versionOf(sent), since: Date.now() };
  state.word = { kind: 'waiting', text: 'No answer yet: the save may still arrive' };
  lookAgainLater();
}

function stopLate() {
  clearTimeout(timers.late);
  timers.late = 0;
  state.late = null;
}

function lookAgainLater() {
  clearTimeout(timers.late);
  timers.late = setTimeout(async () => {
    timers.late = 0;
    if (state.late) await settleLate(await storedVersion(raw));
  }, lateCheckMs);
}

// Whether the stored version `version` holds the late save's text (read
// until `signal` aborts, where the browser computes no digests).
async function holdsLate(late, version, signal) {
  if (late.version !== null) return version === late.version;
  if (version === late.base) return false;
  const stored = await readShown(signal);
  return stored !== null && stored.version === version && stored.text === late.text;
}

async function settleLate(version) {
  const late = state.late;
  if (!late || state.saving) return;
  if (version !== null && (await holdsLate(late, version))) {
    if (state.late !== late) return;
    stopLate();
    adopt(version, late.text);
    show({ word: savedNow() });
    announceSave();
    scheduleAutosave();
    return;
  }
  if (state.late !== late) return;
  if (version !== null && version !== late.base) {
    stopLate();
    state.word = null;
    raiseConflict(version, Date.now());
    return;
  }
  if (Date.now() - late.since >= lateGiveUpMs) {
    stopLate();
    state.lost = late; // should it land after all, it is still this page's own
    show({ word: { kind: 'error', text: 'Not saved: no answer' } });
    scheduleAutosave();
    return;
  }
  lookAgainLater();
}

// --- Changes made elsewhere

// Shows the notice for `version`, stored under unsaved text at `at` (when
// `exact`; otherwise by then, when this page learnt of it). The notice is an
// alert, read out as it shows; it takes the focus only when it answers what
// the user just asked for (`asked`: a save or a restore by hand), never from
// under their typing. Esc in the text goes to it (the notice says so).
function raiseConflict(version, at, exact = false, asked = false) {
  if (state.conflict?.version === version) {
    show();
    return;
  }
  state.conflict = { version, at, exact, theirs: null };
  state.word = null;
  // What is unsaved is kept now, before the user chooses.
  if (dirty()) keepText(view.area.value);
  show();
  if (asked) view.conflict.focus();
}

// A refused save: unless the stored text is this very text, or one of this
// page's saves that lost its answer, the user decides. Says whether to save
// again (the refusal came from this page's own late save). The refusal names
// the version that the write was checked against; it is empty only when the
// refusal came from a writer racing for a new name.
async function changedElsewhere(theirVersion, asked, signal) {
  const theirs = await readShown(signal);
  const current = theirVersion || theirs?.version || '';
  if (theirs && theirs.text === view.area.value && current !== '' && theirs.version === current) {
    stopLate();
    adopt(current, theirs.text);
    state.conflict = null;
    state.word = savedNow();
    return false;
  }
  const late = current === '' ? null : await ownSave(current, signal);
  if (late) {
    adopt(current, late.text);
    return dirty();
  }
  raiseConflict(current, Date.now(), false, asked);
  return false;
}

// The save of this page that lost its answer and is stored as `version`, if
// any; it is then settled.
async function ownSave(version, signal) {
  for (const save of [state.late, state.lost]) {
    if (save && (await holdsLate(save, version, signal))) {
      if (save === state.late) stopLate();
      state.lost = null;
      return save;
    }
  }
  return null;
}

// The stored version is `version` (null: unknown), stored at `at` when
// another tab says so, else by now. A page without unsaved text takes it; one
// with unsaved text shows the notice, unless the stored text is its own.
async function learnVersion(version, at = Date.now(), exact = false) {
  if (version === null || state.hold !== '' || state.saving) return;
  if (state.late) {
    await settleLate(version);
    return;
  }
  if (version === state.version || version === state.conflict?.version) return;
  if (!dirty()) {
    await follow(at, exact);
    return;
  }
  if (version === (await versionOf(view.area.value))) {
    adopt(version, view.area.value);
    show({ word: savedNow() });
    return;
  }
  const lost = await ownSave(version);
  if (lost) {
    adopt(version, lost.text);
    show({ word: savedNow() });
    scheduleAutosave();
    return;
  }
  raiseConflict(version, at, exact);
}

// Loads the stored text into a page that has nothing unsaved.
async function follow(at, exact) {
  const theirs = await readShown();
  if (!theirs || theirs.version === state.version || state.saving || state.hold !== '') return;
  if (dirty()) {
    raiseConflict(theirs.version, at, exact);
    return;
  }
  if (takeLock(theirs)) return;
  view.area.value = theirs.text;
  countBytes();
  state.version = theirs.version;
  // As the text area holds it: it keeps a CR LF or a lone CR as LF, which is no change.
  state.saved = view.area.value;
  state.conflict = null;
  show({ word: { kind: 'updated', text: `Updated: changed elsewhere at ${formatTime(at)}` } });
}

let checking = false;

async function checkStored() {
  // A save under way answers for itself.
  if (checking || state.saving || document.visibilityState !== 'visible' || state.hold !== '') return;
  checking = true;
  try {
    await learnVersion(await storedVersion(raw));
  } finally {
    checking = false;
  }
}

// Saving mine over theirs never takes a lock off unasked: when theirs is
// locked with a passphrase this page does not hold, the user is told that
// their text would be stored in the clear over it, and decides.
const plainOverLocked =
  'Theirs is locked with a passphrase. Saving yours stores it without the lock, readable by anyone ' +
  'who knows the name, in place of the locked text. Save yours unlocked anyway?';

async function keepMine() {
  if (state.conflict === null) return;
  const theirs = await readShown();
  if (state.conflict === null) return; // settled meanwhile
  if (theirs?.text === null && !window.confirm(plainOverLocked)) {
    show({ word: { kind: 'error', text: 'Not saved: theirs is locked' } });
    return;
  }
  const version = theirs?.version ?? state.conflict.version;
  show({ version, conflict: null, word: null });
  save(true);
}

const theirsMissing = { kind: 'error', text: 'Their text could not be loaded' };

async function loadTheirs() {
  const theirs = await readShown();
  if (!theirs) {
    show({ word: theirsMissing });
    return;
  }
  const mine = view.area.value;
  if (dirty() && mine !== theirs.text) {
    // Theirs replaces mine only once mine is kept.
    if (!(await keepText(mine))) {
      show({ word: { kind: 'error', text: 'Yours cannot be kept in this browser: save or copy it first' } });
      return;
    }
    const draft = await drafts.read();
    if (draft && ownOffer() === null) state.offer = { text: draft.text, at: draft.at, version: draft.version };
  }
  if (takeLock(theirs)) return;
  view.area.value = theirs.text;
  countBytes();
  show({ version: theirs.version, saved: view.area.value, conflict: null, word: null });
  view.area.focus();
}

async function compare() {
  const theirs = await readShown();
  if (!theirs) {
    show({ word: theirsMissing });
    return;
  }
  if (theirs.text === null) {
    show({ word: { kind: 'error', text: 'Their version is locked with a passphrase this page does not hold' } });
    return;
  }
  if (state.conflict === null) return; // settled meanwhile
  const same = theirs.version === state.conflict.version;
  const [at, exact] = same ? [state.conflict.at, state.conflict.exact] : [Date.now(), false];
  show({ conflict: { version: theirs.version, at, exact, theirs: theirs.text } });
  view.area.focus();
  await showDifferences();
}

// Marks, below the two texts that Compare shows, the lines in which they differ.
async function showDifferences() {
  clearTimeout(timers.compare);
  timers.compare = 0;
  const theirs = state.conflict?.theirs;
  if (theirs === null || theirs === undefined) return;
  const parts = await lineDiff(theirs, view.area.value);
  if (parts) renderDiff(view.compareDiff, parts, 'No differences: yours is the same as theirs.');
  else view.compareDiff.textContent = 'Too many changes to show line by line.';
}

// A page that the browser took from its HTTP cache on Back or Forward may be
// older than what is stored, whatever its Cache-Control says: ask for the
// stored version, and load the page anew when it has moved on.
async function checkHistoryCopy() {
  const [entry] = performance.getEntriesByType('navigation');
  if (!entry || entry.type !== 'back_forward' || state.version === null) return;
  const current = await storedVersion(raw);
  if (current === null || current === state.version) return;
  if (dirty() || state.saving) raiseConflict(current, Date.now());
  else location.reload();
}

// --- Autosave

function autosaveChosen(bytes) {
  const stored = storage()?.getItem(autosaveKeyPrefix + state.name);
  if (stored === 'on' || stored === 'off') return stored === 'on';
  return bytes <= defaultMaxBytes;
}

// The autosave starts of every page of this browser, oldest first; a page
// without local storage counts its own.
let ownStarts = [];

function autosaveStarts() {
  try {
    const starts = JSON.parse(storage()?.getItem(autosaveStartsKey) ?? 'null');
    if (Array.isArray(starts) && starts.every(Number.isFinite)) return starts.sort((a, b) => a - b);
  } catch (_) {
    // unreadable: this page's own count
  }
  return ownStarts;
}

function countAutosave(starts) {
  ownStarts = starts;
  remember(autosaveStartsKey, JSON.stringify(starts));
}

function scheduleAutosave(delay) {
  clearTimeout(timers.autosave);
  timers.autosave = 0;
  if (!state.autosave || !dirty()) return;
  const now = Date.now();
  const due = delay ?? autosaveDelay(state.typedSince || now, state.lastKeyAt || now, now);
  timers.autosave = setTimeout(autosave, due);
}

// The bytes were counted when typing paused, before this was due.
function autosave() {
  timers.autosave = 0;
  if (!state.autosave || !dirty() || state.conflict !== null || state.late || !maySave(state)) return;
  const now = Date.now();
  const { wait, recent } = autosaveWait(autosaveStarts(), now);
  if (wait > 0) {
    scheduleAutosave(wait);
    return;
  }
  countAutosave([...recent, now]);
  save();
}

// --- The passphrase lock

// The stored text and its version as this page shows them (null when they
// cannot be read): a locked post's text opened with this page's key. When the
// key cannot open it, `text` is null and `sealed` holds the stored text.
async function readShown(signal) {
  const stored = await readStored(raw, signal);
  if (!stored) return null;
  const shown = await lock.show(stored.text);
  if (shown.text === undefined) return { text: null, version: stored.version, sealed: stored.text };
  return { text: shown.text, version: stored.version };
}

// When the stored text is locked with a key this page does not hold, the page
// asks for the passphrase (and says so). A page whose lock is open keeps it
// until its user removes it, even over a plain text stored elsewhere: it never
// sends a text in the clear unless told to.
function takeLock(theirs) {
  if (theirs.text !== null) return false;
  lock.forget();
  view.area.value = theirs.sealed;
  countBytes();
  show({ hold: 'locked', version: theirs.version, saved: theirs.sealed, conflict: null, offer: null, word: null });
  lockView.unlockPassphrase.focus();
  return true;
}

function unlockSays(text) {
  lockView.unlockMessage.textContent = text;
}

let opening = false;
const insecurePage = 'This page cannot open locked posts: browsers decrypt only on pages served over HTTPS.';

// Opens the stored text (the newest one, when it can be read) with the
// passphrase typed; only then does the editor show it. The page's own copy is
// opened while the newest is read, which is usually the same one.
async function openLocked() {
  const passphrase = lockView.unlockPassphrase.value;
  if (opening || state.hold !== 'locked') return;
  if (!canLock()) {
    unlockSays(insecurePage);
    return;
  }
  opening = true;
  unlockSays('');
  lockView.unlockPassphrase.value = '';
  try {
    const copy = { text: state.saved, version: state.version };
    const reading = readStored(raw);
    let opened = await lock.unlock(copy.text, passphrase);
    const stored = (await reading) ?? copy;
    if (stored.version !== copy.version) {
      opened = isEnvelope(stored.text) ? await lock.unlock(stored.text, passphrase) : { text: stored.text };
    }
    if (opened.error) {
      lock.forget();
      unlockSays(opened.error);
      lockView.unlockPassphrase.focus();
      return;
    }
    view.area.value = opened.text;
    countBytes();
    show({ hold: '', version: stored.version, saved: opened.text, word: null });
    view.area.focus();
    view.area.setSelectionRange(opened.text.length, opened.text.length);
    await offerDraft();
  } finally {
    opening = false;
  }
}

// Locking or removing the lock changes what is stored, not the text: the page
// then has something to save.
async function changeLock(how) {
  await how();
  countBytes();
  show({ saved: null, word: null });
  save(true);
}

function lockSays(text) {
  lockView.dialogMessage.textContent = text;
}

function wireLock() {
  lockView.panel.addEventListener('submit', (event) => {
    event.preventDefault();
    openLocked();
  });
  lockView.start.addEventListener('click', () => {
    lockView.passphrase.value = '';
    lockView.repeat.value = '';
    lockView.strength.textContent = '';
    lockSays('');
    lockView.dialog.showModal();
  });
  lockView.passphrase.addEventListener('input', () => {
    const passphrase = lockView.passphrase.value;
    lockView.strength.textContent = passphrase === '' ? '' : strengthOf(passphrase).text;
  });
  lockView.cancel.addEventListener('click', () => lockView.dialog.close());
  lockView.dialogForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const passphrase = lockView.passphrase.value;
    if (passphrase === '') {
      lockSays('Choose a passphrase.');
      return;
    }
    if (lockView.repeat.value !== passphrase) {
      lockSays('The two passphrases differ.');
      return;
    }
    lockView.passphrase.value = '';
    lockView.repeat.value = '';
    lockView.dialog.close();
    view.area.focus();
    changeLock(() => lock.lockWith(passphrase));
  });
  lockView.remove.addEventListener('click', () => {
    const plain = 'Remove the lock? The text is then saved as plain text, which anyone who knows the name can read.';
    if (confirm(plain)) changeLock(() => lock.forget());
  });
}

// --- Links

function showLinks() {
  const href = postLink(view.form.dataset.domainBase, state.name, location.href);
  if (isWebAddress(href)) view.link.href = href;
  else view.link.removeAttribute('href');
  view.link.textContent = href;
  view.rawLink.href = raw;
  view.download.href = `${raw}?download`;
  view.linkRow.hidden = false;
}

async function copyLink() {
  const copied = await copyText(view.link.textContent);
  if (!copied) getSelection().selectAllChildren(view.link);
  show({ copyLabel: copied ? 'Copied' : 'Press Ctrl+C' });
  clearTimeout(timers.copy);
  timers.copy = setTimeout(() => show({ copyLabel: 'Copy' }), 1500);
}

// --- History: restoring a version is an ordinary save of its text against
// the current version, so it cannot silently replace a newer text.

function whyNotRestore() {
  if (state.hold !== '') return 'This post cannot be saved now.';
  if (state.saving) return 'A save is under way.';
  if (dirty()) return 'Save your changes first: restoring replaces the text in the editor.';
  return '';
}

async function restoreVersion(text) {
  if (whyNotRestore() !== '') return false;
  view.area.value = text;
  countBytes();
  show({ word: null });
  await save(true);
  return !dirty() && state.word?.kind === 'saved';
}

function wireHistory() {
  startHistory({
    name: state.name,
    rawPath: raw,
    openButton: document.getElementById('history-open'),
    panel: document.getElementById('history'),
    editor: {
      currentText: () => view.area.value,
      whyNotRestore,
      restore: restoreVersion,
      savedHere: (version) => savedHere.has(version),
    },
  });
}

// --- Wiring

function onTyped() {
  const now = Date.now();
  if (!state.typedSince) state.typedSince = now;
  state.lastKeyAt = now;
  clearTimeout(timers.count);
  timers.count = setTimeout(() => {
    countBytes();
    show();
  }, pauseMs);
  clearTimeout(timers.draft);
  timers.draft = setTimeout(keepDraft, pauseMs);
  if (state.conflict?.theirs) {
    clearTimeout(timers.compare);
    timers.compare = setTimeout(showDifferences, pauseMs);
  }
  scheduleAutosave();
  show({ word: null });
}

// Tab writes a tab; Esc and then Tab moves on, as keyboard users expect. The
// page says so beside the text, with a box to leave Tab its usual job.
function handleTab(area) {
  let tabLeaves = false;
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      tabLeaves = true;
      return;
    }
    const plainTab = event.key === 'Tab' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
    if (plainTab && !tabLeaves && state.tabWrites) {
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
    save(true);
  });
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save(true);
    }
  });
  view.area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !view.conflict.hidden) view.conflict.focus();
  });
  handleTab(view.area);
  view.area.addEventListener('input', onTyped);

  view.autosave.addEventListener('change', () => {
    state.autosave = view.autosave.checked;
    remember(autosaveKeyPrefix + state.name, state.autosave ? 'on' : 'off');
    scheduleAutosave();
  });
  view.tabWrites.addEventListener('change', () => {
    show({ tabWrites: view.tabWrites.checked });
    remember(tabKeyKey, state.tabWrites ? 'writes' : 'moves');
  });

  channel?.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || message.name !== state.name || typeof message.version !== 'string') return;
    if (Number.isFinite(message.at)) learnVersion(message.version, message.at, true);
    else learnVersion(message.version);
  });
  // Other writers: the stored version is asked for on coming back to the page
  // and now and then while it shows.
  window.addEventListener('focus', checkStored);
  document.addEventListener('visibilitychange', checkStored);
  setInterval(checkStored, checkEveryMs);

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
  view.downloadText.addEventListener('click', downloadText);
  view.keepMine.addEventListener('click', keepMine);
  view.loadTheirs.addEventListener('click', loadTheirs);
  view.showBoth.addEventListener('click', compare);
  view.restoreDraft.addEventListener('click', restoreDraft);
  view.discardDraft.addEventListener('click', discardDraft);
  if (view.unavailable) {
    view.unavailable.querySelector('.choices').hidden = false;
    document.getElementById('reload').addEventListener('click', () => location.reload());
    document.getElementById('save-anyway').addEventListener('click', () => {
      show({ hold: '', word: null });
      save(true);
    });
  }
}

// A touch screen without a keyboard has no shortcut to show.
function showShortcut() {
  if (matchMedia('(pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches) return;
  if (/Mac|iPhone|iPad/.test(navigator.platform)) {
    view.shortcut.textContent = '⌘S';
    view.save.setAttribute('aria-keyshortcuts', 'Meta+S');
  }
  view.shortcut.hidden = false;
}

// Offers a draft back: this tab's own (after a reload, or a crash that the
// browser brought the tab back from), else those of tabs no longer open,
// newest first, one at a time. A draft that holds the stored text goes; one
// this page cannot open (sealed with another key) is left as it is.
async function offerDraft() {
  await tab.claimed;
  if (state.hold === 'invalid' || state.offer !== null) return;
  const own = await drafts.read();
  const others = await drafts.others(await openTabs());
  for (const draft of own ? [own, ...others] : others) {
    const { text } = await lock.show(draft.text);
    if (text === undefined) continue;
    if (text === state.saved) {
      if (draft === own) clearDraft();
      else drafts.drop(draft.tab);
      continue;
    }
    if (text === view.area.value) continue;
    show({ offer: { text: draft.text, at: draft.at, version: draft.version, tab: draft.tab } });
    return;
  }
}

function start() {
  wire();
  if (lockView) wireLock();
  showShortcut();
  showLinks();
  // A locked post shows its passphrase prompt in place of the text.
  const locked = lockView !== null && state.hold === '' && isEnvelope(view.area.value);
  if (locked) state.hold = 'locked';
  countBytes();
  state.autosave = autosaveChosen(state.bytes);
  state.tabWrites = storage()?.getItem(tabKeyKey) !== 'moves';
  if (state.hold === '' && isNew(state)) state.lookalike = lookalikeOf(state.name, recentNames(storage()));
  else if (state.hold !== 'invalid') rememberName(storage(), state.name);
  view.tabKey.hidden = false;
  show();
  if (state.hold !== 'invalid') wireHistory();
  startPreview({
    button: document.getElementById('preview-open'),
    preview: document.getElementById('preview'),
    pane: document.getElementById('content-pane'),
    currentText: () => view.area.value,
  });

  checkHistoryCopy();

  if (locked) {
    // An envelope that cannot be read says so at once, before any passphrase.
    const problem = parseEnvelope(view.area.value).error;
    if (problem) unlockSays(`This locked text cannot be read: ${problem}.`);
    else if (!canLock()) unlockSays(insecurePage);
    lockView.unlockPassphrase.focus();
    return;
  }
  offerDraft().then(dropOrphanTexts);
  if (state.hold !== 'invalid') {
    view.area.focus();
    view.area.setSelectionRange(view.area.value.length, view.area.value.length);
  }
}

if (view) start();
