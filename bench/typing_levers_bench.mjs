// What a key costs in a long text in headless Chromium, outside the editor:
// the post page's text area (its own style sheet) holding the text, one
// setting changed at a time, and then the shapes an editor could give a long
// text (a text area holding only part of it, the text in blocks of an
// editable element). For each, the time from a key to the first frame after
// it. On the unchanged text area, Chromium's own trace says where a key's
// time goes. A benchmark, not a test: it prints figures; it needs no service.
//
//   node bench/typing_levers_bench.mjs SRC_DIR [KEYS] [MEGABYTES,...]
//
// Needs the browser tests' npm packages (scripts/browser-setup.sh); CHROMIUM
// may name the browser.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { chromiumFlags, findChromium } from '../tests/e2e/browser/service.mjs';
import { ms, percentile, textOf, typeKeys } from './typing_keys.mjs';

const { chromium } = createRequire(new URL('../tests/e2e/browser/package.json', import.meta.url))('playwright-core');

const [srcDir, keysArg, sizesArg] = process.argv.slice(2);
if (!srcDir) {
  console.error('usage: node bench/typing_levers_bench.mjs SRC_DIR [KEYS] [MEGABYTES,...]');
  process.exit(2);
}
const keys = Number(keysArg ?? 20);
const sizes = (sizesArg ?? '5,16').split(',').map((megabytes) => Number(megabytes) * 1e6);
const styleSheet = fs.readFileSync(path.join(srcDir, 'static', 'quillary.css'), 'utf8');

// Each case changes the page's text area: attributes to set (null removes
// one), a rule for it, or what the page does on every input.
const areaCases = [
  ['the page\'s text area', {}],
  ['spell checking on', { attributes: { spellcheck: null } }],
  ['autocorrect, autocapitalize off', { attributes: { autocorrect: 'off', autocapitalize: 'off' } }],
  ['wrap="off"', { attributes: { wrap: 'off' } }],
  ['white-space: pre', { rule: 'white-space: pre' }],
  ['fixed height, no resizing', { rule: 'height: 60vh; min-height: 0; resize: none' }],
  ['contain: strict, fixed height', { rule: 'contain: strict; height: 60vh' }],
  ['content-visibility: auto', { rule: 'content-visibility: auto; contain-intrinsic-size: auto 60vh' }],
  ['field-sizing: content', { rule: 'field-sizing: content' }],
  ['a layer of its own', { rule: 'will-change: transform' }],
  ['overflow-wrap: anywhere', { rule: 'overflow-wrap: anywhere' }],
  ['line-break: anywhere', { rule: 'line-break: anywhere; word-break: break-all' }],
  ['proportional font', { rule: 'font-family: sans-serif' }],
  ['no kerning, no ligatures', { rule: 'font-kerning: none; font-variant-ligatures: none; text-rendering: optimizeSpeed' }],
  ['half as wide (lines wrap)', { rule: 'width: 20em' }],
  ['reading .value on every input', { readsValue: true }],
  ['wrap off, strict, fixed, no kerning', {
    attributes: { wrap: 'off' },
    rule: 'contain: strict; height: 60vh; resize: none; font-kerning: none; font-variant-ligatures: none',
  }],
];

function pageOf(rule) {
  return `<!DOCTYPE html><style>${styleSheet}</style><style>.editor textarea { ${rule ?? ''} }</style>
    <main class="page post"><form class="editor"><div class="panes"><div class="pane">
    <textarea id="content" spellcheck="false" autocomplete="off" aria-label="text"></textarea>
    </div></div></form></main>`;
}

// In the page: the text area as a case sets it up, holding `text`.
function fillArea([text, attributes, readsValue]) {
  const area = document.getElementById('content');
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null) area.removeAttribute(name);
    else area.setAttribute(name, value);
  }
  area.value = text;
  if (readsValue) area.addEventListener('input', () => (window.readLength = area.value.length));
}

// In the page: the text in blocks of about `size` bytes, each ending at a
// line's end, in an element edited as plain text.
function fillBlocks([text, size, hidden]) {
  const editable = document.createElement('div');
  editable.id = 'blocks';
  editable.contentEditable = 'plaintext-only';
  editable.spellcheck = false;
  editable.style.cssText = 'height: 60vh; overflow: auto; white-space: pre-wrap; font-family: var(--mono)';
  for (let start = 0; start < text.length; ) {
    const newline = text.indexOf('\n', start + size);
    const end = newline < 0 ? text.length : newline + 1;
    const block = document.createElement('div');
    if (hidden) block.style.cssText = 'content-visibility: auto; contain-intrinsic-size: auto 2000px';
    block.textContent = text.slice(start, end);
    editable.append(block);
    start = end;
  }
  document.querySelector('.pane').replaceChildren(editable);
}

// Chromium's trace events of a key on the renderer's main thread, as
// "the key's own work" and "the frame after it".
const tracedSteps = [
  ['TypingCommand::InsertText', 'inserting the key (all of it)'],
  ['Layout', '  laying the text out'],
  ['FrameSelection::SetSelection', '  placing the caret'],
  ['HTMLTextAreaElement::SubtreeHasChanged', '  the text area\'s value'],
  ['ProxyMain::BeginMainFrame', 'the frame after it (all of it)'],
  ['PrePaint', '  before painting'],
  ['LocalFrameView::RunPaintLifecyclePhase', '  painting'],
];

async function traceKeys(browser, page, count) {
  // The text's first layout and a frame, before the trace starts.
  await page.locator('#content').focus();
  await page.keyboard.press('Control+End');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  await browser.startTracing(page, {
    categories: ['devtools.timeline', 'blink', 'cc', 'disabled-by-default-devtools.timeline'],
  });
  await typeKeys(page, count);
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const mainThreads = new Set(
    events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const totals = new Map();
  for (const e of events) {
    if (e.ph === 'X' && mainThreads.has(`${e.pid}:${e.tid}`)) totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur);
  }
  return tracedSteps.map(([name, label]) => [label, (totals.get(name) ?? 0) / 1000 / count]);
}

const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
const both = (values) => `${ms(percentile(values, 0.5))} / ${ms(percentile(values, 0.9))}`;
try {
  console.log(`Chromium ${browser.version()}, ${keys} keys; key to frame: median / 90th percentile`);
  for (const size of sizes) {
    const text = textOf(size);
    console.log(`${(size / 1e6).toFixed(0)} MB`);
    for (const [label, { attributes = {}, rule, readsValue = false }] of areaCases) {
      const page = await browser.newPage();
      await page.setContent(pageOf(rule));
      await page.evaluate(fillArea, [text, attributes, readsValue]);
      console.log(`  ${label.padEnd(40)} ${both((await typeKeys(page, keys)).frame)}`);
      await page.close();
    }
    for (const part of [262_144, 1_000_000]) {
      const page = await browser.newPage();
      await page.setContent(pageOf());
      await page.evaluate(fillArea, [text.slice(0, part), {}, false]);
      const label = `the text area holding ${(part / 1e6).toFixed(2)} MB of it`;
      console.log(`  ${label.padEnd(40)} ${both((await typeKeys(page, keys)).frame)}`);
      await page.close();
    }
    for (const [label, hidden] of [['64 KB blocks, editable', false], ['the same, content-visibility: auto', true]]) {
      const page = await browser.newPage();
      await page.setContent(pageOf());
      await page.evaluate(fillBlocks, [text, 65_536, hidden]);
      console.log(`  ${label.padEnd(40)} ${both((await typeKeys(page, keys, '#blocks')).frame)}`);
      await page.close();
    }
    const page = await browser.newPage();
    await page.setContent(pageOf());
    await page.evaluate(fillArea, [text, {}, false]);
    console.log('  where a key\'s time goes in the page\'s text area, per key (traced, so slower):');
    for (const [label, time] of await traceKeys(browser, page, Math.min(keys, 10))) {
      console.log(`    ${label.padEnd(38)} ${ms(time)}`);
    }
    await page.close();
  }
} finally {
  await browser.close();
}
