// The editor's autosave throttle, a pure function, run in node without a page.
//
//   node autosave.test.mjs

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { autosaveDelay, autosaveRules, autosaveWait } from '../../../src/static/editor/autosave.js';

const { gapMs, windowMs, maxPerWindow } = autosaveRules;

// `count` starts `stepMs` apart, the last one at `lastAt`.
function startsEvery(stepMs, count, lastAt) {
  return Array.from({ length: count }, (_, i) => lastAt - (count - 1 - i) * stepMs);
}

describe('autosave throttle', () => {
  it('waits out the gap after the last start and the window once it is full', () => {
    const now = 1_000_000;
    // [label, starts, wait, how many starts still count]
    const cases = [
      ['no start yet', [], 0, 0],
      ['a start 1 s ago', [now - 1000], gapMs - 1000, 1],
      ['a start a gap ago', [now - gapMs], 0, 1],
      ['a start just a window ago', [now - windowMs], 0, 0],
      ['older starts and a recent one', [now - 2 * windowMs, now - windowMs - 1, now - 500], gapMs - 500, 1],
      // The window holds its limit: the next start waits until the oldest leaves
      // it. (Starts 1 s apart, the last 5 s ago: the oldest is 104 s old.)
      ['a full window', startsEvery(1000, maxPerWindow, now - 5000), windowMs - 104000, maxPerWindow],
      [
        'a full window, the oldest leaving now',
        startsEvery(1000, maxPerWindow, now - 5000 - (windowMs - 104000)),
        0,
        maxPerWindow - 1,
      ],
      ['one short of full', startsEvery(1000, maxPerWindow - 1, now - 5000), 0, maxPerWindow - 1],
      // More starts than the limit (as when several pages share the count): wait
      // until enough have left that one more fits; here the sixth oldest, 102 s old.
      ['over the limit', startsEvery(1000, maxPerWindow + 5, now - 3000), windowMs - 102000, maxPerWindow + 5],
    ];
    for (const [label, starts, wait, kept] of cases) {
      const frozen = Object.freeze([...starts]);
      const result = autosaveWait(frozen, now);
      assert.equal(result.wait, wait, label);
      assert.equal(result.recent.length, kept, label);
      assert.deepEqual(result.recent, frozen.slice(frozen.length - kept), `${label}: the recent starts, in order`);
    }
  });

  it('keeps an hour of autosaves wanted every second within the API limit', () => {
    let starts = [];
    const history = [];
    let now = 0;
    while (now < 3_600_000) {
      const { wait, recent } = autosaveWait(starts, now);
      starts = recent;
      if (wait === 0) {
        starts = [...starts, now];
        history.push(now);
        now += 1000;
      } else {
        now += wait;
      }
    }
    for (let i = 1; i < history.length; i++) {
      const apart = history[i] - history[i - 1];
      assert.ok(apart >= gapMs, `starts ${i - 1} and ${i} are ${apart} ms apart`);
    }
    for (let i = maxPerWindow; i < history.length; i++) {
      const span = history[i] - history[i - maxPerWindow];
      assert.ok(span >= windowMs, `${maxPerWindow + 1} starts within ${span} ms, ending with start ${i}`);
    }
    // Throttled, not starved: the window's whole budget is used.
    assert.ok(history.length >= 12 * maxPerWindow, `only ${history.length} starts in an hour`);
    assert.ok(starts.length <= maxPerWindow, 'the starts kept do not grow');
  });

  it('is due 2 s after the last key, and no later than 10 s after the first during steady typing', () => {
    // Keys at the given seconds (the text unsaved since the first); when the
    // autosave fires, in seconds, if typing then stops.
    const cases = [
      ['one key', [0], 2],
      ['a burst', [0, 0.2, 0.4, 1], 3],
      ['a key a second', Array.from({ length: 30 }, (_, i) => i), 10],
      ['keys 1.9 s apart', [0, 1.9, 3.8, 5.7, 7.6, 9.5], 10],
      ['a pause, then more', [0, 1, 1.5], 3.5],
    ];
    for (const [label, keys, firesAt] of cases) {
      const first = keys[0] * 1000;
      let fired = null;
      // Each key sets the timer anew, as the page does; it fires when no key comes first.
      for (let i = 0; i < keys.length && fired === null; i++) {
        const now = keys[i] * 1000;
        const at = now + autosaveDelay(first, now, now);
        const next = i + 1 < keys.length ? keys[i + 1] * 1000 : Infinity;
        if (at <= next) fired = at;
      }
      assert.equal(fired, firesAt * 1000, label);
    }
  });
});
