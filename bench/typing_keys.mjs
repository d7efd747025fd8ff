// What the typing benchmarks share: a long text of short lines, and typing
// keys into a page while timing each one from its keydown to the first frame
// after its input was handled.

import { setTimeout as sleep } from 'node:timers/promises';

// Keys this far apart: steady typing, faster than the editor's 300 ms pause.
export const keyGapMs = 120;

export function textOf(bytes) {
  const line = 'The quick brown fox jumps over the lazy dog, and so on, line after line.\n';
  return line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
}

// In the page: for every key typed into `selector`, the time from its keydown
// to the first frame after its input event was handled, and the time the
// page's own input handlers took (from a listener that runs before them to
// one added after them, which runs last).
function watchKeys(selector) {
  window.keyTimes = [];
  window.handlerTimes = [];
  const field = document.querySelector(selector);
  let down = 0;
  let inputStart = 0;
  field.addEventListener('keydown', (event) => (down = event.timeStamp), true);
  window.addEventListener('input', () => (inputStart = performance.now()), true);
  field.addEventListener('input', () => {
    window.handlerTimes.push(performance.now() - inputStart);
    const start = down;
    requestAnimationFrame(() => setTimeout(() => window.keyTimes.push(performance.now() - start), 0));
  });
}

// Types `keys` keys at the end of the first `selector` of `page`.
export async function typeKeys(page, keys, selector = 'textarea') {
  await page.evaluate(watchKeys, selector);
  await page.locator(selector).first().focus();
  await page.keyboard.press('Control+End');
  for (let i = 0; i < keys; i++) {
    await page.keyboard.press('x');
    await sleep(keyGapMs);
  }
  await page.waitForFunction((n) => window.keyTimes.length >= n, keys);
  return page.evaluate(() => ({ frame: window.keyTimes, handlers: window.handlerTimes }));
}

export const percentile = (values, p) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
export const ms = (value) => `${value.toFixed(1)} ms`;
