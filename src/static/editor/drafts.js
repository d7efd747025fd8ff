// Local drafts: every unsaved change, per name, in the browser's local
// storage, so that no failure loses it.

const prefix = 'quillary.draft.';
const kept = 20; // drafts of this many names at most, the most recent ones

export function storage() {
  try {
    return window.localStorage;
  } catch (_) {
    return null;
  }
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

// The drafts of one name: read() gives { text, at, version } or null, where
// `version` is the stored version the text was made against; write() says
// what became of the text: 'kept', 'too long' (over the storage's quota: the
// drafts of other names are never dropped to make room) or 'no storage'.
// While a draft is offered back (`held`), both write() and clear() leave it
// in place and keep the text typed since beside it. Other pages of the same
// post share the draft: clear() drops it only when it holds what this page
// wrote last or the text just saved, unless asked to drop it whatever it holds.
export function draftsOf(name) {
  const key = prefix + name;
  let trimmed = false; // the other names' drafts are trimmed once per page
  let written = null; // the text this page kept last

  function read() {
    try {
      const draft = JSON.parse(storage()?.getItem(key) ?? 'null');
      return draft && typeof draft.text === 'string' && typeof draft.at === 'number' ? draft : null;
    } catch (_) {
      return null;
    }
  }

  function put(store, record) {
    try {
      store.setItem(key, JSON.stringify(record));
      return true;
    } catch (_) {
      return false; // over the quota
    }
  }

  function write(text, version, held = null) {
    const store = storage();
    if (!store) return 'no storage';
    if (!trimmed) {
      dropOldDrafts(store, key, kept - 1);
      trimmed = true;
    }
    const draft = { text, at: Date.now(), version };
    if (put(store, held ? { ...held, newer: draft } : draft)) {
      written = text;
      return 'kept';
    }
    // An older draft of this name would be offered in place of this text.
    if (!held) store.removeItem(key);
    return 'too long';
  }

  function clear(held = null, saved = null, whatever = false) {
    const store = storage();
    if (!store) return;
    if (held) {
      put(store, held);
      return;
    }
    const text = read()?.text;
    if (whatever || text === written || text === saved) store.removeItem(key);
  }

  return { read, write, clear };
}
