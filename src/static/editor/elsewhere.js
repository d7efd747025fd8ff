// Other writers: the page learns that the stored version moved on from a
// refused save, from another tab, or by asking now and then, and either takes
// the stored text, finds that it is its own, or shows the notice (conflict.js).

import { storedVersion, versionOf } from './api.js';
import { scheduleAutosave } from './autosave_timer.js';
import { raiseConflict } from './conflict.js';
import { ownSave, settleLate, stopLate } from './late.js';
import { readShown, takeLock } from './locking.js';
import { countBytes, dirty, page, raw, show, state, view } from './page.js';
import { adopt, savedNow } from './saving.js';
import { formatTime } from './state.js';

// A refused save: unless the stored text is this very text, or one of this
// page's saves that lost its answer, the user decides. Says whether to save
// again (the refusal came from this page's own late save). The refusal names
// the version that the write was checked against; it is empty only when the
// refusal came from a writer racing for a new name.
export async function changedElsewhere(theirVersion, asked, signal) {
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

// The stored version is `version` (null: unknown), stored at `at` when
// another tab says so, else by now. A page without unsaved text takes it; one
// with unsaved text shows the notice, unless the stored text is its own.
export async function learnVersion(version, at = Date.now(), exact = false) {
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

export async function checkStored() {
  // A save under way answers for itself.
  if (page.checking || state.saving || document.visibilityState !== 'visible' || state.hold !== '') return;
  page.checking = true;
  try {
    await learnVersion(await storedVersion(raw));
  } finally {
    page.checking = false;
  }
}

// A page that the browser took from its HTTP cache on Back or Forward may be
// older than what is stored, whatever its Cache-Control says: ask for the
// stored version, and load the page anew when it has moved on.
export async function checkHistoryCopy() {
  const [entry] = performance.getEntriesByType('navigation');
  if (!entry || entry.type !== 'back_forward' || state.version === null) return;
  const current = await storedVersion(raw);
  if (current === null || current === state.version) return;
  if (dirty() || state.saving) raiseConflict(current, Date.now());
  else location.reload();
}
