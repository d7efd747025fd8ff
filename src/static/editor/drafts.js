// Local drafts: every unsaved change, per name and per tab, in the browser's
// local storage, so that no failure loses it.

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
  const valid = (draft) => draft && typeof draft.text === 'string' && typeof draft.at === 'number';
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
// the text: 'kept', 'too long' (over the storage's quota: the drafts of other
// names are never dropped to make room) or 'no storage'. While the tab's own
// draft is offered back (`held`), both write() and clear() leave it in place
// and keep the text typed since beside it.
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

  function read() {
    return entries()[tab.id] ?? null;
  }

  function others(open) {
    return Object.entries(entries())
      .filter(([other]) => other !== tab.id && !open?.has(other))
      .map(([other, draft]) => ({ ...draft, tab: other }))
      .sort((a, b) => b.at - a.at);
  }

  function write(text, version, held = null) {
    const store = storage();
    if (!store) return 'no storage';
    if (!trimmed) {
      dropOldDrafts(store, key, kept - 1);
      trimmed = true;
    }
    const draft = { text, at: Date.now(), version };
    const all = entries();
    if (put(store, { ...all, [tab.id]: held ? { ...held, newer: draft } : draft })) return 'kept';
    // An older draft of this tab would be offered in place of this text.
    if (!held) {
      delete all[tab.id];
      put(store, all);
    }
    return 'too long';
  }

  function forget(which) {
    const store = storage();
    if (!store) return;
    const all = entries();
    delete all[which];
    put(store, all);
  }

  function clear(held = null) {
    const store = storage();
    if (!store) return;
    if (held) put(store, { ...entries(), [tab.id]: held });
    else forget(tab.id);
  }

  return { read, others, write, clear, drop: forget };
}
