// Autosave on the page's clock: a save starts on its own once autosave.js says
// it is due and may start.

import { autosaveDelay, autosaveWait } from './autosave.js';
import { dirty, state, timers } from './page.js';
import { autosaveStarts, countAutosave } from './remembered.js';
import { save } from './saving.js';
import { maySave } from './state.js';

export function scheduleAutosave(delay) {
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
