// Shows the editor's state on the page: the one place that changes what the
// page shows after it has started.

import { formatTime, isDirty, isNew, maySave, statusOf } from './state.js';

const numbers = new Intl.NumberFormat('en');

// The post page's elements, or null on a page without the editor.
export function findView(document) {
  const $ = (id) => document.getElementById(id);
  const form = $('editor');
  const area = $('content');
  if (!form || !area) return null;
  return {
    form,
    area,
    save: $('save'),
    shortcut: $('shortcut'),
    state: $('state'),
    announce: $('announce'),
    tabKey: $('tab-key'),
    tabHint: $('tab-hint'),
    tabWrites: $('tab-writes'),
    bytes: $('bytes'),
    autosave: $('autosave'),
    draftNote: $('draft-note'),
    draftNoteText: $('draft-note-text'),
    downloadText: $('download-text'),
    linkRow: $('link-row'),
    link: $('post-link'),
    rawLink: $('raw-link'),
    download: $('download'),
    newNote: $('new-note'),
    newName: $('new-name'),
    lookalike: $('lookalike'),
    lookalikeLink: $('lookalike-link'),
    copy: $('copy'),
    conflict: $('conflict'),
    conflictText: $('conflict-text'),
    keepMine: $('keep-mine'),
    loadTheirs: $('load-theirs'),
    showBoth: $('show-both'),
    restore: $('restore'),
    restoreQuestion: $('restore-question'),
    restoreDraft: $('restore-draft'),
    discardDraft: $('discard-draft'),
    unavailable: $('notice-unavailable'),
    panes: $('panes'),
    contentLabel: $('content-label'),
    contentTitle: $('content-label').textContent, // the label while one text shows
    theirsPane: $('theirs-pane'),
    compare: $('compare'),
    compareDiff: $('compare-diff'),
    theirsLabel: $('theirs-label'),
    theirs: $('theirs'),
  };
}

// Writes a property only when it changes, so that rendering on every key
// touches the page only where something moved.
function put(element, property, value) {
  if (element[property] !== value) element[property] = value;
}

const draftTooLong = 'This text is too long to be kept in this browser: save it before you leave.';
const tooLongForAll =
  'This text is too long to be saved or kept in this browser: shorten it, or download it before you leave.';
const tooLongToSave = (limit, kept) =>
  `This text is over the limit of ${numbers.format(limit)} bytes and cannot be saved: shorten it, or download it.` +
  (kept ? ' Meanwhile it is kept as a draft in this browser.' : '');

// What is read out: the status when it changes, but a countdown once only,
// when it starts, while the status line shows every second of it.
function announce(view, status) {
  const said = status.kind === 'wait' ? 'wait' : `${status.kind}:${status.text}`;
  if (view.announce.dataset.said === said) return;
  view.announce.dataset.said = said;
  view.announce.textContent = status.text;
}

const tabHints = {
  true: 'Esc, then Tab, moves on from the text.',
  false: 'Tab moves on from the text.',
};

export function render(view, state, now = Date.now()) {
  const dirty = isDirty(state, view.area.value);
  const status = statusOf(state, dirty, now);
  if (view.state.dataset.kind !== status.kind) view.state.dataset.kind = status.kind;
  put(view.state, 'textContent', status.text);
  announce(view, status);
  put(view.save, 'disabled', !maySave(state));

  put(view.bytes, 'textContent', `${numbers.format(state.bytes)} / ${numbers.format(state.limit)} bytes`);
  view.bytes.classList.toggle('over', state.bytes > state.limit);

  put(view.conflict, 'hidden', state.conflict === null);
  // When the other version was stored: at a time another tab told, or by the
  // time this page learnt of it.
  const stored = state.conflict && `stored ${state.conflict.exact ? 'at' : 'by'} ${formatTime(state.conflict.at)}`;
  if (state.conflict !== null) {
    put(
      view.conflictText,
      'textContent',
      `Changed elsewhere since you opened it: another version was ${stored}. Saving now would replace that version.`,
    );
  }
  // The panes' names say what each holds.
  const both = state.conflict !== null && state.conflict.theirs !== null;
  if (both) {
    put(view.theirs, 'value', state.conflict.theirs);
    put(view.theirsLabel, 'textContent', `Theirs, ${stored}`);
  }
  put(view.theirsPane, 'hidden', !both);
  put(view.compare, 'hidden', !both);
  view.panes.classList.toggle('both', both);
  put(view.contentLabel, 'textContent', both ? 'Yours, not saved' : view.contentTitle);

  const fresh = isNew(state);
  put(view.newNote, 'hidden', !fresh);
  put(view.newName, 'hidden', !fresh);
  put(view.lookalike, 'hidden', !fresh || state.lookalike === null);
  if (state.lookalike !== null) {
    put(view.lookalikeLink, 'textContent', state.lookalike);
    // Relative, so that a path prefix in front of the service stays.
    put(view.lookalikeLink, 'href', new URL(encodeURIComponent(state.lookalike), location.href).href);
  }
  put(view.rawLink, 'hidden', fresh);
  put(view.download, 'hidden', fresh);
  put(view.tabWrites, 'checked', state.tabWrites);
  put(view.tabHint, 'textContent', tabHints[state.tabWrites]);

  put(view.restore, 'hidden', state.offer === null);
  if (state.offer !== null) {
    const question = state.offer.replaced
      ? `The text you had at ${formatTime(state.offer.at)} is kept as a draft. Restore it?`
      : `Restore unsaved text from ${formatTime(state.offer.at)}?`;
    put(view.restoreQuestion, 'textContent', question);
  }
  const overLimit = state.bytes > state.limit && dirty;
  put(view.draftNote, 'hidden', !state.draftRefused && !overLimit);
  if (state.draftRefused || overLimit) {
    let note = tooLongToSave(state.limit, state.draftKept);
    if (state.draftRefused) note = overLimit ? tooLongForAll : draftTooLong;
    put(view.draftNoteText, 'textContent', note);
  }

  if (view.unavailable) put(view.unavailable, 'hidden', state.hold !== 'unavailable');
  put(view.autosave, 'checked', state.autosave);
  put(view.autosave.parentElement, 'hidden', state.hold === 'invalid');
  put(view.copy, 'textContent', state.copyLabel);
}
