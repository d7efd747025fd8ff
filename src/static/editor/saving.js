// Saving: the text goes to the API against the version it builds on, and the
// answer decides what the page shows. A refused save is a change made
// elsewhere (elsewhere.js); one without an answer may still land (late.js).

import { deadline, savePost } from './api.js';
import { scheduleAutosave } from './autosave_timer.js';
import { storage } from './drafts.js';
import { changedElsewhere } from './elsewhere.js';
import { clearDraft, keepDraft } from './keeping.js';
import { startLate, stopLate } from './late.js';
import { rememberName } from './names.js';
import { channel, countBytes, dirty, lock, page, show, state, timers, view } from './page.js';
import { byteLength, maySave } from './state.js';

// The word for a text the server has just taken.
export function savedNow() {
  return { kind: 'saved', at: Date.now() };
}

export function adopt(version, text) {
  state.version = version;
  state.saved = text;
  rememberName(storage(), state.name);
  if (dirty()) keepDraft();
  else clearDraft();
}

export function announceSave() {
  channel?.postMessage({ name: state.name, version: state.version, at: Date.now() });
}

// Saves the text; `asked` when the user asked for it (Save, Ctrl+S, a choice
// of the notice), not autosave. A save settles within answerTimeoutMs,
// whatever the server does: the request and the reads that decide what
// became of it share one deadline.
export async function save(asked = false) {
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
      page.savedHere.add(outcome.version);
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

// --- The rate limit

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

// --- Restoring a version from History is an ordinary save of its text against
// the current version, so it cannot silently replace a newer text.

export function whyNotRestore() {
  if (state.hold !== '') return 'This post cannot be saved now.';
  if (state.saving) return 'A save is under way.';
  if (dirty()) return 'Save your changes first: restoring replaces the text in the editor.';
  return '';
}

export async function restoreVersion(text) {
  if (whyNotRestore() !== '') return false;
  view.area.value = text;
  countBytes();
  show({ word: null });
  await save(true);
  return !dirty() && state.word?.kind === 'saved';
}
