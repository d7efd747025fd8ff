// Local drafts: every unsaved change, per name and per tab, in the browser's
// local storage, so that no failure loses it. A text too long for local
// storage (a few MB) goes to IndexedDB, which holds far more, and local
// storage keeps a note of it in its place.

const prefix = 'quillary.draft.';
const kept = 20; // drafts of this many names at most, the most recent ones
const keptPerName = 5; // tabs' drafts of one name at most, the most recent ones
const tabKey = 'quillary.tab';
const liveLockPrefix = 'quillary.tab.';

export function storage() {
  try {
    return window.localStorage;
  } catch (_) {
    return null;
  }
}

function randomId() {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// This tab: { id, claimed }. The id is kept in the tab's session storage, so
// that a reload, and a tab that the browser brings back after a crash, finds
// its own draft. The tab holds a lock named after its id for as long as it is
// open, so that other pages can tell its drafts from those of closed tabs;
// `claimed` settles once it does. A duplicated tab inherits the id while the
// original still holds it: it then takes a new one.
export function thisTab() {
  let session = null;
  try {
    session = window.sessionStorage;
  } catch (_) {
    // a tab without session storage gets a new id on every load
  }
  const tab = { id: session?.getItem(tabKey) ?? randomId(), claimed: Promise.resolve() };
  const keep = () => {
    try {
      session?.setItem(tabKey, tab.id);
    } catch (_) {
      // the id lasts for this page only
    }
  };
  keep();
  if (!navigator.locks) return tab;
  const holdForever = () => new Promise(() => {});
  tab.claimed = new Promise((resolve) => {
    navigator.locks.request(liveLockPrefix + tab.id, { ifAvailable: true }, (lock) => {
      resolve(lock !== null);
      return lock && holdForever();
    });
  }).then((held) => {
    if (held) return;
    tab.id = randomId();
    keep();
    navigator.locks.request(liveLockPrefix + tab.id, holdForever);
  });
  return tab;
}

// IndexedDB's part: the texts too long for local storage, by name and tab.
const bigDatabase = 'quillary-drafts';
const bigTexts = 'texts';
let opened = null;

function database() {
  opened ??= new Promise((resolve) => {
    try {
      const request = indexedDB.open(bigDatabase, 1);
      request.onupgradeneeded = () => request.result.createObjectStore(bigTexts);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => resolve(null);
    } catch (_) {
      resolve(null);
    }
  });
  return opened;
}

// Runs `work` on the store of long texts; resolves with its request's
// result once the change is written, or `failed` when it cannot be.
async function onBigTexts(mode, work, failed = undefined) {
  const db = await database();
  if (!db) return failed;
  return new Promise((resolve) => {
    try {
      const transaction = db.transaction(bigTexts, mode);
      const request = work(transaction.objectStore(bigTexts));
      transaction.oncomplete = () => resolve(request.result);
      transaction.onerror = transaction.onabort = () => resolve(failed);
    } catch (_) {
      resolve(failed);
    }
  });
}

const bigKey = (name, tab) => `${tab}\n${name}`;

// Drops the long texts of closed tabs whose note in local storage is gone
// (their name's drafts were trimmed, or replaced by a short text).
export async function dropOrphanTexts() {
  const keys = (await onBigTexts('readonly', (store) => store.getAllKeys(), [])) ?? [];
  const open = await openTabs();
  for (const key of keys) {
    const split = key.indexOf('\n');
    const [tab, name] = [key.slice(0, split), key.slice(split + 1)];
    if (open?.has(tab)) continue; // it may be writing the note now
    let record = null;
    try {
      record = JSON.parse(storage()?.getItem(prefix + name) ?? 'null');
    } catch (_) {
      // unreadable: nothing refers to the text
    }
    if (!entriesOf(record)[tab]?.long) await onBigTexts('readwrite', (store) => store.delete(key));
  }
}

// The ids of the tabs open now, or null where the browser cannot tell.
export async function openTabs() {
  if (!navigator.locks) return null;
  const { held } = await navigator.locks.query();
  const tabs = held.filter((lock) => lock.name.startsWith(liveLockPrefix));
  return new Set(tabs.map((lock) => lock.name.slice(liveLockPrefix.length)));
}

// A name's record holds the draft written last at its top ({ text, at,
// version, tab }) and the other tabs' drafts in `others`, by tab.
function entriesOf(record) {
  if (!record || typeof record !== 'object') return {};
  // A long text's entry holds `long: true` in place of its text.
  const valid = (draft) =>
    draft && (typeof draft.text === 'string' || draft.long === true) && typeof draft.at === 'number';
  const entries = {};
  for (const [tab, draft] of Object.entries(record.others ?? {})) if (valid(draft)) entries[tab] = draft;
  if (valid(record)) {
    const { others: _, tab, ...top } = record;
    entries[typeof tab === 'string' ? tab : ''] = top;
  }
  return entries;
}

function recordOf(entries, first) {
  const tabs = Object.keys(entries).sort((a, b) => entries[b].at - entries[a].at);
  const top = entries[first] ? first : tabs[0];
  if (top === undefined) return null;
  const others = {};
  for (const tab of tabs.filter((tab) => tab !== top).slice(0, keptPerName - 1)) others[tab] = entries[tab];
  return { ...entries[top], tab: top, others };
}

// Keeps the `keep` most recent drafts of other names, so one browser's storage does not fill up.
function dropOldDrafts(store, ownKey, keep) {
  const drafts = [];
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (!key.startsWith(prefix) || key === ownKey) continue;
    let at = 0;
    try {
      at = JSON.parse(store.getItem(key)).at || 0;
    } catch (_) {
      // unreadable: the oldest of all
    }
    drafts.push({ key, at });
  }
  drafts.sort((a, b) => b.at - a.at);
  for (const { key } of drafts.slice(keep)) store.removeItem(key);
}

// The drafts of one name, as the tab `tab` (thisTab()) sees them: read() gives its own
// draft, { text, at, version } or null, where `version` is the stored version
// the text was made against; others(open) the drafts of the tabs not in
// `open` (all other tabs, when `open` is null), newest first, each with its
// `tab`; drop(tab) forgets another tab's draft. write() says what became of
// the text: 'kept', 'too long' (over the storages' quotas: the drafts of other
// names are never dropped to make room) or 'no storage'. While the tab's own
// draft is offered back (`held`), both write() and clear() leave it in place
// and keep the text typed since beside it. read(), others() and write() resolve
// once a long text is read or written.
export function draftsOf(name, tab) {
  const key = prefix + name;
  let trimmed = false; // the other names' drafts are trimmed once per page

  function entries() {
    try {
      return entriesOf(JSON.parse(storage()?.getItem(key) ?? 'null'));
    } catch (_) {
      return {};
    }
  }

  function put(store, all) {
    const record = recordOf(all, tab.id);
    try {
      if (record) store.setItem(key, JSON.stringify(record));
      else store.removeItem(key);
      return true;
    } catch (_) {
      return false; // over the quota
    }
  }

  // The draft with its text, read from IndexedDB for a long one (null when it is gone).
  async function withText(draft, of) {
    if (!draft?.long) return draft;
    const text = await onBigTexts('readonly', (store) => store.get(bigKey(name, of)));
    if (typeof text !== 'string') return null;
    const { long: _, ...rest } = draft;
    return { ...rest, text };
  }

  function read() {
    return withText(entries()[tab.id] ?? null, tab.id);
  }

  async function others(open) {
    const found = [];
    for (const [other, draft] of Object.entries(entries())) {
      if (other === tab.id || open?.has(other)) continue;
      const full = await withText(draft, other);
      if (full) found.push({ ...full, tab: other });
    }
    return found.sort((a, b) => b.at - a.at);
  }

  // Keeps a text too long for local storage in IndexedDB, and its note.
  async function writeLong(store, text, version) {
    const kept = await onBigTexts('readwrite', (texts) => texts.put(text, bigKey(name, tab.id)), false);
    return kept !== false && put(store, { ...entries(), [tab.id]: { long: true, at: Date.now(), version } });
  }

  async function write(text, version, held = null) {
    const store = storage();
    if (!store) return 'no storage';
    if (!trimmed) {
      dropOldDrafts(store, key, kept - 1);
      trimmed = true;
    }
    const draft = { text, at: Date.now(), version };
    const all = entries();
    const previous = all[tab.id];
    if (held) {
      // A long draft on offer stays where it is, as its note.
      const kept = previous?.long ? previous : held;
      return put(store, { ...all, [tab.id]: { ...kept, newer: draft } }) ? 'kept' : 'too long';
    }
    if (put(store, { ...all, [tab.id]: draft })) {
      if (previous?.long) onBigTexts('readwrite', (texts) => texts.delete(bigKey(name, tab.id)));
      return 'kept';
    }
    if (await writeLong(store, text, version)) return 'kept';
    // An older draft of this tab would be offered in place of this text.
    forget(tab.id);
    return 'too long';
  }

  function forget(which) {
    const store = storage();
    if (!store) return;
    const all = entries();
    if (all[which]?.long) onBigTexts('readwrite', (texts) => texts.delete(bigKey(name, which)));
    delete all[which];
    put(store, all);
  }

  function clear(held = null) {
    const store = storage();
    if (!store) return;
    const all = entries();
    if (!held) forget(tab.id);
    else if (!all[tab.id]?.long) put(store, { ...all, [tab.id]: held });
  }

  return { read, others, write, clear, drop: forget };
}
