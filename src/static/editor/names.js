// The names this browser has opened posts under, and the one that a new name
// looks like: a name with blanks around it (a phone keyboard adds one), or one
// that differs from a name opened before only in case or blanks, is most
// likely not the post the reader wanted. Names themselves stay exact.

const key = 'quillary.recent';
const most = 50; // names kept, the most recent ones

export function recentNames(store) {
  try {
    const names = JSON.parse(store?.getItem(key) ?? '[]');
    return Array.isArray(names) ? names.filter((name) => typeof name === 'string') : [];
  } catch (_) {
    return [];
  }
}

// Puts the name first in the list of names opened.
export function rememberName(store, name) {
  const names = recentNames(store);
  if (names[0] === name) return;
  try {
    store?.setItem(key, JSON.stringify([name, ...names.filter((other) => other !== name)].slice(0, most)));
  } catch (_) {
    // no room: the list stays as it was
  }
}

const plain = (name) => name.trim().replace(/\s+/g, ' ').toLowerCase();
const openable = (name) => name !== '' && name !== '.' && name !== '..' && !name.includes('/');

// The name a new post's name most likely meant, or null.
export function lookalikeOf(name, recent) {
  const trimmed = name.trim();
  if (trimmed !== name && openable(trimmed)) return trimmed;
  return recent.find((other) => other !== name && openable(other) && plain(other) === plain(name)) ?? null;
}
