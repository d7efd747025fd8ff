// The post page's editor: saves the text through the API against the version it
// was loaded at, keeps every unsaved change in a local draft, and shows where
// the text stands. Without this script the form still posts to the API and the
// browser shows its answer.
//
// Everything on the page that changes is in page.js: the one state value
// (state.js), which the modules of each job change and show() shows
// (render.js). wiring.js ties the page's events to those modules, and this
// script starts them. The modules call one another's functions; only page.js
// does anything as it loads. Imports are relative, so the editor also works
// below a path prefix.

import { dropOrphanTexts, storage } from './drafts.js';
import { checkHistoryCopy } from './elsewhere.js';
import { offerDraft } from './keeping.js';
import { showLinks } from './link_row.js';
import { isEnvelope } from './lock.js';
import { askPassphrase } from './locking.js';
import { lookalikeOf, recentNames, rememberName } from './names.js';
import { countBytes, lockView, show, state, view } from './page.js';
import { autosaveChosen, tabWritesChosen } from './remembered.js';
import { isNew } from './state.js';
import { wire } from './wiring.js';

// A touch screen without a keyboard has no shortcut to show.
function showShortcut() {
  if (matchMedia('(pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches) return;
  if (/Mac|iPhone|iPad/.test(navigator.platform)) {
    view.shortcut.textContent = '⌘S';
    view.save.setAttribute('aria-keyshortcuts', 'Meta+S');
  }
  view.shortcut.hidden = false;
}

function start() {
  wire();
  showShortcut();
  showLinks();
  // A locked post shows its passphrase prompt in place of the text.
  const locked = lockView !== null && state.hold === '' && isEnvelope(view.area.value);
  if (locked) state.hold = 'locked';
  countBytes();
  state.autosave = autosaveChosen(state.bytes);
  state.tabWrites = tabWritesChosen();
  if (state.hold === '' && isNew(state)) state.lookalike = lookalikeOf(state.name, recentNames(storage()));
  else if (state.hold !== 'invalid') rememberName(storage(), state.name);
  view.tabKey.hidden = false;
  show();
  checkHistoryCopy();

  if (locked) {
    askPassphrase();
    return;
  }
  offerDraft().then(dropOrphanTexts);
  if (state.hold !== 'invalid') {
    view.area.focus();
    view.area.setSelectionRange(view.area.value.length, view.area.value.length);
  }
}

if (view) start();
