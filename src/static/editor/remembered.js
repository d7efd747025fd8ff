// What this browser keeps for the editor in local storage, beside the drafts
// and the names opened: the autosave choice of each post, what the Tab key
// does, and the autosave starts of all its pages, which share one budget.

import { defaultMaxBytes } from './autosave.js';
import { storage } from './drafts.js';
import { page, state } from './page.js';

const autosaveKeyPrefix = 'quillary.autosave.';
const autosaveStartsKey = 'quillary.autosave-starts';
const tabKeyKey = 'quillary.tab-key';

function remember(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch (_) {
    // the choice then lasts for this page only
  }
}

export function autosaveChosen(bytes) {
  const stored = storage()?.getItem(autosaveKeyPrefix + state.name);
  if (stored === 'on' || stored === 'off') return stored === 'on';
  return bytes <= defaultMaxBytes;
}

export function rememberAutosave(on) {
  remember(autosaveKeyPrefix + state.name, on ? 'on' : 'off');
}

export function tabWritesChosen() {
  return storage()?.getItem(tabKeyKey) !== 'moves';
}

export function rememberTabWrites(writes) {
  remember(tabKeyKey, writes ? 'writes' : 'moves');
}

// The autosave starts of every page of this browser, oldest first; a page
// without local storage counts its own.
export function autosaveStarts() {
  try {
    const starts = JSON.parse(storage()?.getItem(autosaveStartsKey) ?? 'null');
    if (Array.isArray(starts) && starts.every(Number.isFinite)) return starts.sort((a, b) => a - b);
  } catch (_) {
    // unreadable: this page's own count
  }
  return page.autosaveStarts;
}

export function countAutosave(starts) {
  page.autosaveStarts = starts;
  remember(autosaveStartsKey, JSON.stringify(starts));
}
