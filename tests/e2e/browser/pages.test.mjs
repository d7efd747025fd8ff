// Drives the pages in headless Chromium against the real executable and the
// test's MariaDB: writes a post in the editor, reads it back after a reload,
// opens a post from the home page, and keeps screenshots of every page.
//
//   node pages.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR
//
// The MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { chromiumFlags, findChromium, readPost as readPostAt, startService, stopService } from './service.mjs';

const [binary, srcDir, artifactDir] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir) {
  console.error('usage: node pages.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR');
  process.exit(2);
}

const origin = 'http://127.0.0.1:8080';
// Another host on purpose: the pages must reach the API by a relative path,
// and the links they show are built on it.
const domainBase = 'http://posts.quillary.test';
const limit = 16777200;

// Bytes of a text as a multipart form carries it: every LF goes as CR LF.
function formBytes(text) {
  return Buffer.byteLength(text.replace(/\n/g, '\r\n'), 'utf8');
}

function formatBytes(n) {
  return `${n.toLocaleString('en')} / ${limit.toLocaleString('en')} bytes`;
}

function readPost(name) {
  return readPostAt(`${origin}/api/post`, name);
}

const shots = [
  { label: 'desktop', viewport: { width: 1280, height: 860 }, colorScheme: 'light' },
  { label: 'phone', viewport: { width: 360, height: 740 }, colorScheme: 'light' },
  { label: 'phone-dark', viewport: { width: 360, height: 740 }, colorScheme: 'dark' },
];

describe('pages in a browser', () => {
  let service;
  let browser;
  const foreignRequests = [];
  const scriptErrors = [];
  const dialogs = [];

  // Every page of the test is watched: no script of a post may run, nothing
  // may be fetched from elsewhere, and the pages' own scripts may not fail.
  async function newPage(options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    const page = await context.newPage();
    page.on('request', (request) => {
      if (!request.url().startsWith(`${origin}/`) && !request.url().startsWith('data:')) {
        foreignRequests.push(request.url());
      }
    });
    page.on('pageerror', (error) => scriptErrors.push(String(error)));
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.type());
      // Leaving goes ahead; anything else is closed unanswered.
      (dialog.type() === 'beforeunload' ? dialog.accept() : dialog.dismiss()).catch(() => {});
    });
    return page;
  }

  async function screenshots(target, name, prepare) {
    for (const shot of shots) {
      const page = await newPage({ viewport: shot.viewport, colorScheme: shot.colorScheme });
      await page.goto(`${origin}${target}`);
      if (prepare) await prepare(page);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
      assert.ok(overflow <= 0, `${name} is ${overflow} px too wide at ${shot.viewport.width} px`);
      await page.screenshot({ path: path.join(artifactDir, `${name}-${shot.label}.png`), fullPage: true });
      await page.context().close();
    }
  }

  before(async () => {
    fs.mkdirSync(artifactDir, { recursive: true });
    service = await startService(binary, srcDir, artifactDir, { DOMAIN_BASE: domainBase });
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
  });

  after(async () => {
    await browser?.close();
    await stopService(service);
    assert.deepEqual(foreignRequests, [], 'requests to other origins');
    assert.deepEqual(scriptErrors, [], 'script errors on the pages');
  });

  // Characters that a path segment must encode: blank, "&", "?", "#", and non-ASCII.
  const name = `Grüße & co? #${process.pid}-${Date.now()}`;
  const link = `${domainBase}/${encodeURIComponent(name)}`;
  // A leading newline, markup that must stay text, and characters outside ASCII.
  const text = '\nDear diary <script>alert(1)</script> & "quotes"\nÄÖÜ ß — 日本語 🎉\nlast line';

  it('saves a new post from the editor and shows it again after a reload', async () => {
    const page = await newPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    await page.goto(`${origin}/${encodeURIComponent(name)}`);
    await assert.doesNotReject(page.locator('h1', { hasText: name }).waitFor());
    const editor = page.locator('#content');
    assert.equal(await editor.inputValue(), '');
    assert.equal(await page.locator('#state').textContent(), 'No unsaved changes');
    assert.equal(await page.locator('#bytes').textContent(), formatBytes(0));
    assert.equal(await page.locator('#post-link').textContent(), link);

    await editor.click();
    await editor.pressSequentially(text);
    assert.equal(await editor.inputValue(), text);
    assert.equal(await page.locator('#state').textContent(), 'Unsaved changes');
    await page.locator('#bytes', { hasText: formatBytes(formBytes(text)) }).waitFor();

    const answer = page.waitForResponse((r) => r.url() === `${origin}/api/post`);
    await page.keyboard.press('Control+S');
    assert.equal((await answer).status(), 200);
    await page.locator('#state', { hasText: /^Saved$/ }).waitFor();
    assert.equal(await page.locator('#post-link').textContent(), link);
    assert.equal(await page.locator('#post-link').getAttribute('href'), link);
    await page.locator('#copy').click();
    await page.locator('#copy', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    // What the store holds is what the form sent.
    const stored = await readPost(name);
    assert.equal(stored.content, text.replace(/\n/g, '\r\n'));

    await page.reload();
    assert.equal(await page.locator('#content').inputValue(), text);
    assert.equal(await page.locator('h1').textContent(), name);
    assert.equal(await page.locator('#state').textContent(), 'No unsaved changes');
    assert.equal(await page.title(), `${name} · Quillary`);
    assert.deepEqual(dialogs, [], 'a dialog opened: a script of the text ran, or leaving warned without changes');
    await page.context().close();
  });

  it('saves with the button and warns before leaving unsaved changes', async () => {
    const page = await newPage();
    await page.goto(`${origin}/${encodeURIComponent(name)}`);
    const editor = page.locator('#content');
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' more');
    await page.locator('#save').click();
    await page.locator('#state', { hasText: /^Saved$/ }).waitFor();
    assert.equal((await readPost(name)).content, `${text} more`.replace(/\n/g, '\r\n'));

    await editor.pressSequentially('!');
    assert.equal(await page.locator('#state').textContent(), 'Unsaved changes');
    const warned = page.waitForEvent('dialog');
    await page.close({ runBeforeUnload: true });
    assert.equal((await warned).type(), 'beforeunload');
    dialogs.splice(dialogs.indexOf('beforeunload'), 1);
    await page.context().close();
  });

  it('saves a text longer than a URL-encoded form may carry', async () => {
    const page = await newPage();
    const longName = `long ${process.pid}`;
    const longText = `${'x'.repeat(10485760)}é`;
    await page.goto(`${origin}/${encodeURIComponent(longName)}`);
    await page.locator('#content').fill(longText);
    await page.locator('#bytes', { hasText: formatBytes(10485762) }).waitFor();
    await page.locator('#save').click();
    await page.locator('#state', { hasText: /^Saved$/ }).waitFor({ timeout: 60000 });
    assert.equal((await readPost(longName)).content, longText);
    await page.context().close();
  });

  it('shows the error of a refused save', async () => {
    const page = await newPage();
    await page.goto(`${origin}/${'n'.repeat(257)}`);
    await page.locator('#content').fill('too long a name');
    await page.locator('#save').click();
    await page
      .locator('#state', { hasText: 'Not saved: the name of the post must not exceed 256 characters' })
      .waitFor();
    await page.context().close();
  });

  it('opens a post through the home page field', async () => {
    const page = await newPage();
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('body').getAttribute('data-page'), 'HomePage');
    assert.match(await page.locator('.api').textContent(), /curl -F name=hello .*http:\/\/posts\.quillary\.test\/api\/post/);
    await page.locator('#open-name').fill(name);
    await Promise.all([page.waitForURL(`${origin}/${encodeURIComponent(name)}`), page.keyboard.press('Enter')]);
    assert.equal(await page.locator('h1').textContent(), name);
    assert.equal(await page.locator('#content').inputValue(), `${text} more`);

    // A slash cannot be part of a name in the path: the field refuses it.
    await page.goto(`${origin}/`);
    await page.locator('#open-name').fill('a/b');
    await page.locator('#open button').click();
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.locator('#open-name').evaluate((input) => input.validity.valid), false);
    await page.context().close();
  });

  it('is readable without scripts', async () => {
    const page = await newPage({ javaScriptEnabled: false });
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('#open').isVisible(), false);
    assert.match(await page.locator('main').innerText(), /add its name to the address/);
    await page.goto(`${origin}/${encodeURIComponent(name)}`);
    assert.equal(await page.locator('#content').inputValue(), `${text} more`);
    await page.context().close();
  });

  it('keeps screenshots of both pages, wide and narrow, light and dark', async () => {
    await screenshots('/', 'home');
    await screenshots(`/${encodeURIComponent(name)}`, 'post', async (page) => {
      await page.locator('#content').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' (not saved yet)');
    });
  });

  // Last, since it uses up this client's requests for the window.
  it('shows the wait until the rate limit resets', async () => {
    let reset = 0;
    for (let i = 0; i < 151; i++) {
      const answer = await fetch(`${origin}/api/health`);
      reset = Number(answer.headers.get('x-ratelimit-reset'));
      if (answer.status === 429) break;
    }
    const page = await newPage();
    await page.goto(`${origin}/${encodeURIComponent(name)}`);
    await page.locator('#content').fill('refused');
    await page.locator('#save').click();
    const wait = /^Limit exceeded: you can save again in (?:(\d+) min )?(\d+) s$/;
    const state = page.locator('#state', { hasText: wait });
    await state.waitFor();
    const [, minutes, rest] = (await state.textContent()).match(wait);
    const seconds = Number(minutes || 0) * 60 + Number(rest);
    const expected = reset + 1 - Date.now() / 1000;
    assert.ok(Math.abs(seconds - expected) <= 2, `waits ${seconds} s, the window ends in ${expected} s`);
    assert.equal(await page.locator('#save').isDisabled(), true);
    await page.screenshot({ path: path.join(artifactDir, 'post-rate-limited.png') });
    await page.context().close();
  });
});
