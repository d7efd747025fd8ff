// The editor's page: its elements, and what changes on it while it runs. What
// the page shows comes from one state value (state.js), which the other
// modules change and show() shows (render.js); the timers, and what the page
// keeps without showing it, are here beside it.

import { draftsOf, thisTab } from './drafts.js';
import { rawPath } from './links.js';
import { canLock, findLockView, lockOf, renderLock } from './lock.js';
import { findView, render } from './render.js';
import { byteLength, freshSavedMs, initialState, isDirty } from './state.js';

export const view = findView(document);
export const state = view
  ? initialState({
      name: view.form.elements.namedItem('name').value,
      limit: Number(view.bytes.dataset.limit),
      pageState: view.form.dataset.state,
      pageVersion: view.form.dataset.version,
      text: view.area.value,
    })
  : null;
export const tab = view ? thisTab() : null;
export const drafts = view ? draftsOf(state.name, tab) : null;
export const raw = view ? rawPath(state.name) : '';
export const channel = view && 'BroadcastChannel' in window ? new BroadcastChannel('quillary.posts') : null;
export const timers = { count: 0, draft: 0, autosave: 0, wait: 0, copy: 0, late: 0, compare: 0, saved: 0 };
// The passphrase lock: while it is open, every text that leaves the script is sealed.
export const lock = lockOf();
export const lockView = view ? findLockView(document) : null;

// The rest of what changes while the page runs, none of it shown.
export const page = {
  // Says whether the text last asked to be kept as a draft is kept: the
  // drafts are written in the order they were asked for (keeping.js).
  keeping: Promise.resolve(true),
  savedHere: new Set(), // the versions this page has saved, so that History can say which were its own
  autosaveStarts: [], // this page's own autosave starts, for a browser without local storage
  checking: false, // the stored version is being asked for
  opening: false, // a passphrase is being tried on the locked text
  tabLeaves: false, // Esc was the last key in the text: the next Tab moves on from it
};

function lockPhase() {
  if (state.hold === 'locked') return 'closed';
  if (lock.open) return 'open';
  return state.hold === '' && canLock() ? 'plain' : 'none';
}

// Applies `changes` to the state and shows the page as it then stands.
export function show(changes = {}) {
  Object.assign(state, changes);
  render(view, state);
  if (lockView) renderLock(lockView, lockPhase());
  clearTimeout(timers.saved);
  timers.saved = 0;
  // "Saved" turns into "Saved at 14:02" once it is no longer news.
  const fresh = state.word?.kind === 'saved' ? state.word.at + freshSavedMs - Date.now() : 0;
  if (fresh > 0) timers.saved = setTimeout(show, fresh);
}

export function dirty() {
  return isDirty(state, view.area.value);
}

export function countBytes() {
  clearTimeout(timers.count);
  timers.count = 0;
  state.bytes = lock.storedLength(byteLength(view.area.value));
}
