// The editor's one state value and what follows from it. Pure: no page, no
// clock; render.js shows the value.

const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

export function formatTime(at) {
  return clock.format(at);
}

// "Saved" is said for this long after the server took the text; after that
// another writer may have stored a newer one unseen, and the page says when
// it saved instead ("Saved at 14:02").
export const freshSavedMs = 5000;

// The state of a page loaded with the post form's data attributes.
export function initialState({ name, limit, pageState, pageVersion, text }) {
  const hold = pageState === 'invalid' || pageState === 'unavailable' ? pageState : '';
  return {
    name,
    limit,
    // Why saving is held back: the name is refused, or the stored post could
    // not be read and the user has not yet said to save over it. The editor
    // sets 'locked' while a locked post waits for its passphrase.
    hold,
    // The stored version this text builds on; '' while no post exists, null
    // when unknown (the post could not be read): a save then replaces whatever is stored.
    version: hold === 'unavailable' ? null : pageVersion,
    saved: text, // the text as the server last took it, as far as this page knows
    bytes: 0, // the text's length in UTF-8 when it was last counted
    saving: false,
    waitUntil: 0, // while the API refuses us: the instant (ms) it takes requests again
    // The outcome of the last action, shown until the next one: null,
    // { kind: 'saved', at }, { kind: 'updated', text } (the page took a version
    // stored elsewhere), { kind: 'waiting', text } (a save whose answer is
    // late) or { kind: 'error', text }.
    word: null,
    // A version stored elsewhere under unsaved text, while the notice shows:
    // `at` is when it was stored (`exact`) or when this page learnt of it,
    // and `theirs` holds its text once both are shown side by side.
    conflict: null, // { version, at, exact, theirs: string | null }
    // A save that got no answer in time: the text sent, its version, and the
    // version it was sent against, until the stored version tells whether it landed.
    late: null, // { text, version, base }
    lost: null, // the same, once the page has stopped looking: its text may still land
    offer: null, // the draft offered back, as stored: { text, at, version }, and
    //              `replaced` when it is the text a restore replaced
    draftRefused: false, // the text is too long to be kept as a draft
    draftKept: false, // the text last kept as a draft made it there
    autosave: false,
    typedSince: 0, // when the first key not yet autosaved was typed (ms), or 0
    lastKeyAt: 0,
    tabWrites: true, // the Tab key writes a tab in the text
    copyLabel: 'Copy',
    lookalike: null, // for a new post, the name it most likely meant (editor/names.js)
  };
}

// Whether no post of this name is stored, as far as this page knows.
export function isNew(state) {
  return state.version === '' && state.hold === '';
}

export function isDirty(state, text) {
  return text !== state.saved;
}

// Whether a save may start now; `bytes` must count the text to be sent.
export function maySave(state) {
  return !state.saving && state.waitUntil === 0 && state.hold === '' && state.bytes <= state.limit;
}

function waitText(seconds) {
  const minutes = Math.floor(seconds / 60);
  return minutes > 0 ? `${minutes} min ${seconds % 60} s` : `${seconds} s`;
}

// What the status line says: { kind, text }.
export function statusOf(state, dirty, now) {
  if (state.saving) return { kind: 'saving', text: 'Saving…' };
  if (state.waitUntil !== 0) {
    const seconds = Math.max(1, Math.ceil((state.waitUntil - now) / 1000));
    return { kind: 'wait', text: `Limit exceeded: you can save again in ${waitText(seconds)}` };
  }
  if (state.word?.kind === 'error' || state.word?.kind === 'waiting') return state.word;
  if (state.hold === 'unavailable') return { kind: 'error', text: 'Not loaded' };
  if (state.hold === 'invalid') return { kind: 'error', text: 'Cannot be saved' };
  if (state.conflict !== null) return { kind: 'error', text: 'Changed elsewhere' };
  if (dirty && state.bytes > state.limit) return { kind: 'error', text: 'Too long to save' };
  if (dirty) return { kind: 'unsaved', text: 'Unsaved changes' };
  if (state.word?.kind === 'updated') return { kind: 'saved', text: state.word.text };
  if (state.word?.kind === 'saved') {
    const fresh = now - state.word.at < freshSavedMs;
    return { kind: 'saved', text: fresh ? 'Saved' : `Saved at ${formatTime(state.word.at)}` };
  }
  // Nothing is stored yet: nothing to lose, nothing saved either.
  return { kind: state.version === '' ? 'new' : 'saved', text: 'No unsaved changes' };
}

const encoder = new TextEncoder();

// The length of `text` as a save sends it: UTF-8, each LF one byte.
export function byteLength(text) {
  return encoder.encode(text).length;
}
