// When the editor may save on its own. Pure: the caller keeps the clock and
// the start times of the earlier autosaves.

// Autosave waits this long after the last key, and during steady typing no
// longer than `steadyMs` after the first key it has not saved.
export const quietMs = 2000;
export const steadyMs = 10000;

// It stays well inside the API's 150 requests per 300 s: at most one start in
// `gapMs`, and `maxPerWindow` starts in any `windowMs`. The starts are counted
// for all pages of the browser together, so two tabs share one budget.
export const autosaveRules = Object.freeze({ gapMs: 3000, windowMs: 300000, maxPerWindow: 100 });

// A text longer than this is not autosaved unless the user asks for it.
export const defaultMaxBytes = 1 << 20;

// How long after `now` the text typed from `firstKeyAt` to `lastKeyAt` is due
// to be autosaved.
export function autosaveDelay(firstKeyAt, lastKeyAt, now) {
  return Math.max(0, Math.min(lastKeyAt + quietMs, firstKeyAt + steadyMs) - now);
}

// How long an autosave wanted at `now` must wait (0: it may start now), and the
// starts that still count against the window (`starts` in ascending order).
export function autosaveWait(starts, now, rules = autosaveRules) {
  const recent = starts.filter((at) => now - at < rules.windowMs);
  let wait = 0;
  if (recent.length > 0) wait = recent.at(-1) + rules.gapMs - now;
  if (recent.length >= rules.maxPerWindow) {
    wait = Math.max(wait, recent[recent.length - rules.maxPerWindow] + rules.windowMs - now);
  }
  return { wait: Math.max(0, wait), recent };
}
