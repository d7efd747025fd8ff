// A save without an answer may still land: the stored version tells.

import { storedVersion, versionOf } from './api.js';
import { scheduleAutosave } from './autosave_timer.js';
import { raiseConflict } from './conflict.js';
import { readShown } from './locking.js';
import { raw, show, state, timers } from './page.js';
import { adopt, announceSave, savedNow } from './saving.js';

// A save without an answer: how often, and how long, to look whether it landed.
const lateCheckMs = 2000;
const lateGiveUpMs = 120000;

export async function startLate(text, base, sent) {
  state.late = { text, base, version: await versionOf(sent), since: Date.now() };
  state.word = { kind: 'waiting', text: 'No answer yet: the save may still arrive' };
  lookAgainLater();
}

export function stopLate() {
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

export async function settleLate(version) {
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

// The save of this page that lost its answer and is stored as `version`, if
// any; it is then settled.
export async function ownSave(version, signal) {
  for (const save of [state.late, state.lost]) {
    if (save && (await holdsLate(save, version, signal))) {
      if (save === state.late) stopLate();
      state.lost = null;
      return save;
    }
  }
  return null;
}
