// The notice of a version stored elsewhere under unsaved text, and its three
// choices: save mine over theirs, load theirs, or compare the two.

import { keepText, ownOffer } from './keeping.js';
import { lineDiff, renderDiff } from './line_diff.js';
import { readShown, takeLock } from './locking.js';
import { countBytes, dirty, drafts, show, state, timers, view } from './page.js';
import { save } from './saving.js';

// Shows the notice for `version`, stored under unsaved text at `at` (when
// `exact`; otherwise by then, when this page learnt of it). The notice is an
// alert, read out as it shows; it takes the focus only when it answers what
// the user just asked for (`asked`: a save or a restore by hand), never from
// under their typing. Esc in the text goes to it (the notice says so).
export function raiseConflict(version, at, exact = false, asked = false) {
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

// Saving mine over theirs never takes a lock off unasked: when theirs is
// locked with a passphrase this page does not hold, the user is told that
// their text would be stored in the clear over it, and decides.
const plainOverLocked =
  'Theirs is locked with a passphrase. Saving yours stores it without the lock, readable by anyone ' +
  'who knows the name, in place of the locked text. Save yours unlocked anyway?';

export async function keepMine() {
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

export async function loadTheirs() {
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

export async function compare() {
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
export async function showDifferences() {
  clearTimeout(timers.compare);
  timers.compare = 0;
  const theirs = state.conflict?.theirs;
  if (theirs === null || theirs === undefined) return;
  const parts = await lineDiff(theirs, view.area.value);
  if (parts) renderDiff(view.compareDiff, parts, 'No differences: yours is the same as theirs.');
  else view.compareDiff.textContent = 'Too many changes to show line by line.';
}
