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

// The drafts of one name: read() gives { text, at, version } or null;
// write() says what became of the text: 'kept', 'too long' (over the
// storage's quota) or 'no storage'.
export function draftsOf(name) {
  const key = prefix + name;
  let trimmed = false; // the other names' drafts are trimmed once per page

  function read() {
    try {
      const draft = JSON.parse(storage()?.getItem(key) ?? 'null');
      return draft && typeof draft.text === 'string' && typeof draft.at === 'number' ? draft : null;
    } catch (_) {
      return null;
    }
  }

  function write(text, version) {
    const store = storage();
    if (!store) return 'no storage';
    if (!trimmed) {
      dropOldDrafts(store, key, kept - 1);
      trimmed = true;
    }
    const value = JSON.stringify({ text, at: Date.now(), version });
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        store.setItem(key, value);
        return 'kept';
      } catch (_) {
        // over the quota: drop the other drafts and try once more
        dropOldDrafts(store, key, 0);
      }
    }
    store.removeItem(key);
    return 'too long';
  }

  function clear() {
    storage()?.removeItem(key);
  }

  return { read, write, clear };
}
