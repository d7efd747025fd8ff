// The names this browser has opened posts under, with when, most recent
// first; and the one that a new name looks like: a name with blanks around it
// (a phone keyboard adds one), or one that differs from a name opened before
// only in case or blanks, is most likely not the post the reader wanted.
// Names themselves stay exact.

const key = 'quillary.recent';
const most = 50; // names kept, the most recent ones

// [{ name, at }], most recent first.
export function recentEntries(store) {
  try {
    const entries = JSON.parse(store?.getItem(key) ?? '[]');
    if (!Array.isArray(entries)) return [];
    return entries.filter((entry) => typeof entry?.name === 'string' && typeof entry.at === 'number');
  } catch (_) {
    return [];
  }
}

export function recentNames(store) {
  return recentEntries(store).map((entry) => entry.name);
}

function keep(store, entries) {
  try {
    store?.setItem(key, JSON.stringify(entries.slice(0, most)));
  } catch (_) {
    // no room: the list stays as it was
  }
}

// Puts the name first in the list of names opened, as opened now.
export function rememberName(store, name, now = Date.now()) {
  keep(store, [{ name, at: now }, ...recentEntries(store).filter((entry) => entry.name !== name)]);
}

export function forgetName(store, name) {
  keep(store, recentEntries(store).filter((entry) => entry.name !== name));
}

const plain = (name) => name.trim().replace(/\s+/g, ' ').toLowerCase();
const openable = (name) => name !== '' && name !== '.' && name !== '..' && !name.includes('/');

// The name a new post's name most likely meant, or null.
export function lookalikeOf(name, recent) {
  const trimmed = name.trim();
  if (trimmed !== name && openable(trimmed)) return trimmed;
  return recent.find((other) => other !== name && openable(other) && plain(other) === plain(name)) ?? null;
}
