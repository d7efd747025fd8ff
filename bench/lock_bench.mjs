// Times the passphrase lock on a 1 MiB text in headless Chromium against the
// real executable: opening a locked post (reading it, deriving the key,
// decrypting), saving it (encrypting and sending), and typing in it next to
// the same text unlocked. Prints the medians of a few rounds.
//
//   bench/lock_bench.sh build/quillary     (starts a throw-away MariaDB first)
//   node bench/lock_bench.mjs QUILLARY_BINARY SRC_DIR [ROUNDS]
//
// Needs the browser tests' npm packages (scripts/browser-setup.sh) and the
// MYSQL_* settings of a database in the environment.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { chromiumFlags, findChromium, startService, stopService } from '../tests/e2e/browser/service.mjs';

const { chromium } = createRequire(new URL('../tests/e2e/browser/package.json', import.meta.url))('playwright-core');

const [binary, srcDir, roundsArg] = process.argv.slice(2);
if (!binary || !srcDir) {
  console.error('usage: node bench/lock_bench.mjs QUILLARY_BINARY SRC_DIR [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 5);
const origin = 'http://127.0.0.1:8080';
const passphrase = 'correct horse battery staple';
const keys = 200;

// 1 MiB of lines of words.
function mebibyteText() {
  const line = 'The quick brown fox jumps over the lazy dog, and so on, line after line.\n';
  return line.repeat(Math.ceil((1 << 20) / line.length)).slice(0, 1 << 20);
}

async function writePost(name, content) {
  const form = new FormData();
  form.append('name', name);
  form.append('content', content);
  const answer = await fetch(`${origin}/api/post`, { method: 'POST', body: form });
  if (answer.status !== 200) throw new Error(`writing ${name}: ${answer.status} ${await answer.text()}`);
}

// Resolves once the page has painted a frame after what came before.
const painted = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0)} ms`;

async function timeSave(page) {
  await page.locator('#content').press('Control+End');
  await page.keyboard.type('!');
  const start = performance.now();
  await page.keyboard.press('Control+S');
  await page.locator('#state').filter({ hasText: /^Saved$/ }).waitFor({ timeout: 30000 });
  return performance.now() - start;
}

// The time from the first of `keys` keys to the last one's input event
// handled, typed without pauses (no draft is kept meanwhile).
async function timeTyping(page) {
  await page.locator('#content').press('Control+End');
  const start = performance.now();
  await page.keyboard.type('x'.repeat(keys));
  await page.waitForFunction((n) => document.getElementById('content').value.endsWith('x'.repeat(n)), keys);
  return (performance.now() - start) / keys;
}

const artifactDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lock-bench-'));
const service = await startService(binary, srcDir, artifactDir, {});
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
const figures = { loadPlain: [], loadLocked: [], derive: [], open: [], saveLocked: [], savePlain: [] };
Object.assign(figures, { typeLocked: [], typePlain: [], openInPage: [] });
try {
  const text = mebibyteText();
  for (let round = 0; round < rounds; round++) {
    const page = await browser.newPage();
    const plain = `bench plain ${process.pid}-${round}`;
    const locked = `bench locked ${process.pid}-${round}`;

    await writePost(plain, text);
    let start = performance.now();
    await page.goto(`${origin}/${encodeURIComponent(plain)}`);
    await painted(page);
    figures.loadPlain.push(performance.now() - start);
    await page.locator('#autosave').uncheck();
    figures.typePlain.push(await timeTyping(page));
    figures.savePlain.push(await timeSave(page));

    // Locked from the page, then opened anew.
    await page.locator('#lock-start').click();
    await page.locator('#lock-passphrase').fill(passphrase);
    await page.locator('#lock-repeat').fill(passphrase);
    await page.locator('#lock-confirm').click();
    await page.locator('#lock-note').waitFor();
    await page.locator('#state').filter({ hasText: /^Saved$/ }).waitFor({ timeout: 30000 });
    await writePost(locked, await (await fetch(`${origin}/raw/${encodeURIComponent(plain)}`)).text());

    start = performance.now();
    await page.goto(`${origin}/${encodeURIComponent(locked)}`);
    await painted(page);
    figures.loadLocked.push(performance.now() - start);
    await page.locator('#unlock-passphrase').fill(passphrase);
    await page.waitForTimeout(500);
    // In the page: from the passphrase submitted to the first frame that shows the text.
    const opened = page.evaluate(
      () =>
        new Promise((resolve) => {
          let submitted = 0;
          document.getElementById('unlock').addEventListener('submit', () => (submitted = performance.now()), true);
          new MutationObserver(() => {
            if (document.getElementById('editor').hidden) return;
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - submitted), 0));
          }).observe(document.getElementById('editor'), { attributes: true });
        }),
    );
    start = performance.now();
    await page.locator('#unlock-open').click();
    figures.openInPage.push(await opened);
    figures.open.push(performance.now() - start);
    await page.locator('#autosave').uncheck();
    figures.typeLocked.push(await timeTyping(page));
    figures.saveLocked.push(await timeSave(page));

    figures.derive.push(
      await page.evaluate(async (secret) => {
        const begin = performance.now();
        const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(secret), 'PBKDF2', false, [
          'deriveBits',
        ]);
        const salt = crypto.getRandomValues(new Uint8Array(16));
        await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600000 }, material, 256);
        return performance.now() - begin;
      }, passphrase),
    );
    await page.close();
  }
} finally {
  await browser.close();
  await stopService(service);
}

console.log(`1 MiB text, medians of ${rounds} rounds, Chromium ${browser.version()}`);
console.log(`  load the page, plain (to its first frame)    ${ms(median(figures.loadPlain))}`);
console.log(`  load the page, locked (to its prompt)       ${ms(median(figures.loadLocked))}`);
console.log(`  key derivation alone (600000 iterations)   ${ms(median(figures.derive))}`);
console.log(`  open a locked post: Open pressed to the text shown, in the page  ${ms(median(figures.openInPage))}`);
console.log(`  the same, as the browser driver's click sees it                 ${ms(median(figures.open))}`);
console.log(`  save, locked (encrypt, send, answer)        ${ms(median(figures.saveLocked))}`);
console.log(`  save, plain                                 ${ms(median(figures.savePlain))}`);
console.log(`  typing, locked, per key                     ${median(figures.typeLocked).toFixed(2)} ms`);
console.log(`  typing, plain, per key                      ${median(figures.typePlain).toFixed(2)} ms`);
