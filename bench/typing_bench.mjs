// Times typing in a long text in headless Chromium against the real
// executable: the time from each key to the first frame after its input was
// handled, on the post's page and on a bare text area holding the same text
// (what the browser itself takes), and the parts of the editor's work on a
// text of that size (reading the text area, the change check, counting the
// bytes, keeping the draft). A benchmark, not a test: it prints figures.
//
//   node bench/typing_bench.mjs QUILLARY_BINARY SRC_DIR [KEYS]
//
// Needs the browser tests' npm packages (scripts/browser-setup.sh). The
// MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { chromiumFlags, findChromium, startService, stopService } from '../tests/e2e/browser/service.mjs';
import { keyGapMs, ms, percentile, textOf, typeKeys } from './typing_keys.mjs';

const { chromium } = createRequire(new URL('../tests/e2e/browser/package.json', import.meta.url))('playwright-core');

const [binary, srcDir, keysArg] = process.argv.slice(2);
if (!binary || !srcDir) {
  console.error('usage: node bench/typing_bench.mjs QUILLARY_BINARY SRC_DIR [KEYS]');
  process.exit(2);
}
const keys = Number(keysArg ?? 40);
const origin = 'http://127.0.0.1:8080';
const sizes = [5_000_000, 16_000_000];

async function writePost(name, content) {
  const form = new FormData();
  form.append('name', name);
  form.append('content', content);
  const answer = await fetch(`${origin}/api/post`, { method: 'POST', body: form });
  if (answer.status !== 200) throw new Error(`writing ${name}: ${answer.status} ${await answer.text()}`);
}

// In the page: how long each part of the editor's work takes on its text.
function timeParts() {
  const area = document.getElementById('content');
  const time = (work) => {
    const start = performance.now();
    work();
    return performance.now() - start;
  };
  let text = '';
  const read = time(() => (text = area.value));
  const saved = `${text.slice(0, -1)}y`; // differs in its last character only
  const changeCheck = time(() => text !== saved);
  const count = time(() => new TextEncoder().encode(text).length);
  const draft = time(() => {
    try {
      localStorage.setItem('bench draft', JSON.stringify({ text, at: Date.now(), version: '' }));
    } catch (_) {
      // over the quota: the time to find out
    }
  });
  localStorage.removeItem('bench draft');
  return { read, changeCheck, count, draft };
}

const artifactDir = fs.mkdtempSync(path.join(os.tmpdir(), 'typing-bench-'));
// The service starts in SRC_DIR: relative paths are resolved before that.
const service = await startService(path.resolve(binary), path.resolve(srcDir), artifactDir, {});
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
try {
  console.log(`Chromium ${browser.version()}, ${keys} keys ${keyGapMs} ms apart; per key: median / 90th percentile`);
  for (const size of sizes) {
    const text = textOf(size);
    const name = `typing bench ${process.pid} ${size}`;
    await writePost(name, text);

    const page = await browser.newPage();
    await page.goto(`${origin}/${encodeURIComponent(name)}`);
    await page.locator('#autosave').uncheck();
    const editor = await typeKeys(page, keys);
    const parts = await page.evaluate(timeParts);
    await page.close();

    const bare = await browser.newPage();
    await bare.setContent('<textarea></textarea>');
    await bare.evaluate((value) => (document.querySelector('textarea').value = value), text);
    const alone = await typeKeys(bare, keys);
    await bare.close();

    console.log(`${(size / 1e6).toFixed(0)} MB`);
    const both = (values) => `${ms(percentile(values, 0.5))} / ${ms(percentile(values, 0.9))}`;
    console.log(`  key to frame, post page       ${both(editor.frame)}`);
    console.log(`  key to frame, bare text area  ${both(alone.frame)}`);
    console.log(`  the post page's input handler ${both(editor.handlers)}`);
    console.log(`  reading the text area ${ms(parts.read)}, change check ${ms(parts.changeCheck)}, ` +
      `counting bytes ${ms(parts.count)}, keeping a draft ${ms(parts.draft)}`);
  }
} finally {
  await browser.close();
  await stopService(service);
}
