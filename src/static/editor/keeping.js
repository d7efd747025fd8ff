// The drafts of this page. Each tab keeps its own draft of the post (drafts.js
// stores them). A draft goes only when its text is saved or the user discards
// it: the text kept when loading theirs must outlive this page. While a draft
// is offered back, it stays as it is whatever is typed or saved meanwhile.

import { scheduleAutosave } from './autosave_timer.js';
import { raiseConflict } from './conflict.js';
import { openTabs } from './drafts.js';
import { countBytes, dirty, drafts, lock, page, show, state, tab, timers, view } from './page.js';

// Says whether the text is kept. A locked post's draft is kept sealed; the
// drafts are written in the order they were asked for.
export function keepText(text) {
  page.keeping = page.keeping.then(async () => {
    const outcome = await drafts.write(await lock.seal(text), state.version, ownOffer());
    const [refused, kept] = [outcome === 'too long', outcome === 'kept'];
    if (state.draftRefused !== refused || state.draftKept !== kept) show({ draftRefused: refused, draftKept: kept });
    return kept;
  });
  return page.keeping;
}

export function keepDraft() {
  clearTimeout(timers.draft);
  timers.draft = 0;
  if (state.hold !== 'invalid' && dirty()) keepText(view.area.value);
  show();
}

// The draft offered back when it is this tab's own, not a closed tab's.
export function ownOffer() {
  return state.offer && state.offer.tab === undefined ? state.offer : null;
}

// Drops this tab's draft once its text is saved or the user discards it.
export function clearDraft() {
  drafts.clear(ownOffer());
  state.draftRefused = false;
}

// The draft is saved against the version it was made on: if the post moved
// on since, that is a conflict like any other. The offer holds the draft as
// stored: sealed, for a locked post.
export async function restoreDraft() {
  const draft = state.offer;
  state.offer = null;
  const { text } = draft ? await lock.show(draft.text) : {};
  if (text === undefined) {
    show();
    return;
  }
  // Unsaved text typed since the draft was offered is not lost to it: it
  // becomes the draft offered back in its place.
  const mine = view.area.value;
  const replaced =
    dirty() && mine !== text
      ? { text: await lock.seal(mine), at: Date.now(), version: state.version, replaced: true }
      : null;
  view.area.value = text;
  countBytes();
  const stored = state.version;
  if (typeof draft.version === 'string' && draft.version !== stored && state.hold === '') {
    state.version = draft.version;
  }
  state.offer = replaced;
  keepText(text);
  // A closed tab's draft lives on as this tab's.
  if (draft.tab !== undefined) page.keeping.then((kept) => kept && drafts.drop(draft.tab));
  show({ word: null });
  if (replaced === null) await offerNext();
  view.area.focus();
  if (state.version !== stored && stored !== null) raiseConflict(stored, Date.now(), false, true);
  else scheduleAutosave();
}

// The text in the editor as a file, for a text that cannot be kept otherwise.
export function downloadText() {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([view.area.value], { type: 'text/plain;charset=utf-8' }));
  link.download = `${state.name}.txt`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

export async function discardDraft() {
  const draft = state.offer;
  state.offer = null;
  if (draft?.tab !== undefined) drafts.drop(draft.tab);
  else if (dirty()) keepText(view.area.value);
  else clearDraft();
  show();
  await offerNext();
}

// Once one draft is settled, the next closed tab's draft, if any, is offered.
// This tab's own draft is by now only what this page kept of its text, and
// may lag the keys typed since: offered, it would bring back an older copy of
// the text in hand, and hold the draft there while the user types on.
async function offerNext() {
  await page.keeping;
  await offerDraft(false);
}

// Offers a draft back: this tab's own (after a reload, or a crash that the
// browser brought the tab back from) unless `ownToo` is false, else those of
// tabs no longer open, newest first, one at a time. A draft that holds the
// stored text goes; one this page cannot open (sealed with another key) is
// left as it is.
export async function offerDraft(ownToo = true) {
  await tab.claimed;
  if (state.hold === 'invalid' || state.offer !== null) return;
  const own = ownToo ? await drafts.read() : null;
  const others = await drafts.others(await openTabs());
  for (const draft of own ? [own, ...others] : others) {
    const { text } = await lock.show(draft.text);
    if (text === undefined) continue;
    if (text === state.saved) {
      if (draft === own) clearDraft();
      else drafts.drop(draft.tab);
      continue;
    }
    if (text === view.area.value) continue;
    show({ offer: { text: draft.text, at: draft.at, version: draft.version, tab: draft.tab } });
    return;
  }
}
