// The editor's wiring: every listener it puts on the page, and the timer that
// asks now and then whether the stored version moved. What an event does is
// the business of the module of its job.

import { scheduleAutosave } from './autosave_timer.js';
import { compare, keepMine, loadTheirs, showDifferences } from './conflict.js';
import { checkStored, learnVersion } from './elsewhere.js';
import { startHistory } from './history.js';
import { discardDraft, downloadText, keepDraft, restoreDraft } from './keeping.js';
import { copyLink } from './link_row.js';
import { lockWithPassphrase, openLockDialog, openLocked, removeLock, showStrength } from './locking.js';
import { channel, countBytes, dirty, lockView, page, raw, show, state, timers, view } from './page.js';
import { startPreview } from './preview.js';
import { rememberAutosave, rememberTabWrites } from './remembered.js';
import { restoreVersion, save, whyNotRestore } from './saving.js';

// Counting a long text's bytes takes a while, and so does keeping it as a
// draft: both wait until typing pauses this long (and a save counts anew).
const pauseMs = 300;
// While the page is visible it asks this often whether the stored version moved.
const checkEveryMs = 30000;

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
  area.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      page.tabLeaves = true;
      return;
    }
    const plainTab = event.key === 'Tab' && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
    if (plainTab && !page.tabLeaves && state.tabWrites) {
      event.preventDefault();
      // insertText keeps the browser's undo; setRangeText is the fallback.
      if (!document.execCommand('insertText', false, '\t')) {
        area.setRangeText('\t', area.selectionStart, area.selectionEnd, 'end');
      }
    }
    if (event.key !== 'Shift') page.tabLeaves = false;
  });
  area.addEventListener('blur', () => {
    page.tabLeaves = false;
  });
}

function wireLock() {
  lockView.panel.addEventListener('submit', (event) => {
    event.preventDefault();
    openLocked();
  });
  lockView.start.addEventListener('click', openLockDialog);
  lockView.passphrase.addEventListener('input', showStrength);
  lockView.cancel.addEventListener('click', () => lockView.dialog.close());
  lockView.dialogForm.addEventListener('submit', (event) => {
    event.preventDefault();
    lockWithPassphrase();
  });
  lockView.remove.addEventListener('click', removeLock);
}

// The History panel and the Preview switch wire their own parts of the page.
function startPanels() {
  if (state.hold !== 'invalid') {
    startHistory({
      name: state.name,
      rawPath: raw,
      openButton: document.getElementById('history-open'),
      panel: document.getElementById('history'),
      editor: {
        currentText: () => view.area.value,
        whyNotRestore,
        restore: restoreVersion,
        savedHere: (version) => page.savedHere.has(version),
      },
    });
  }
  startPreview({
    button: document.getElementById('preview-open'),
    preview: document.getElementById('preview'),
    pane: document.getElementById('content-pane'),
    currentText: () => view.area.value,
  });
}

export function wire() {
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
    rememberAutosave(state.autosave);
    scheduleAutosave();
  });
  view.tabWrites.addEventListener('change', () => {
    show({ tabWrites: view.tabWrites.checked });
    rememberTabWrites(state.tabWrites);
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
  if (lockView) wireLock();
  startPanels();
}
