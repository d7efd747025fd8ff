// Drives the pages in headless Chromium against the real executable and the
// test's MariaDB: writes a post in the editor, reads it back after a reload,
// opens a post from the home page, makes sure that no outage, stale page,
// second tab or lost answer loses a text, and keeps screenshots of every page.
//
//   node pages.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR
//
// The MYSQL_* settings come from the environment, and so does the test's
// MariaDB (QUILLARY_TEST_MARIADB_DATADIR, QUILLARY_TEST_MARIADB_PORT), which
// the test stops and starts; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import {
  chromiumFlags,
  eventually,
  findChromium,
  readPost as readPostAt,
  startService,
  stopService,
} from './service.mjs';

// Run through the driver rather than added as a script tag, which the pages'
// Content-Security-Policy refuses; it ends in a value the driver can return.
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const axeSource = `${fs.readFileSync(axePath, 'utf8')}\nundefined;`;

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

// The test's MariaDB server, stopped and started through the project's script.
const mariadbDir = process.env.QUILLARY_TEST_MARIADB_DATADIR;
const mariadbScript = path.join(srcDir, '..', 'scripts', 'mariadb.sh');

function mariadb(...args) {
  if (!mariadbDir) throw new Error('QUILLARY_TEST_MARIADB_DATADIR is not set; run the tests with scripts/test.sh');
  return execFileSync(mariadbScript, [args[0], mariadbDir, ...args.slice(1)], { encoding: 'utf8' });
}

function startMariadb() {
  mariadb('start', process.env.QUILLARY_TEST_MARIADB_PORT || '33307');
}

// Freezes the server, so that every statement waits without an answer, until
// the returned function lets it go on.
function freezeMariadb() {
  const pid = Number(fs.readFileSync(path.join(mariadbDir, 'mariadb.pid'), 'utf8'));
  process.kill(pid, 'SIGSTOP');
  return () => process.kill(pid, 'SIGCONT');
}

// Writes a row behind the service's back, so that the post is not in its cache.
function storeDirectly(name, content) {
  const quote = (text) => `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
  mariadb('sql', `REPLACE INTO quillary.t_posts (name, content) VALUES (${quote(name)}, ${quote(content)})`);
}

// The stored text and its version, through the raw view (not rate-limited).
async function readRaw(name) {
  const answer = await fetch(`${origin}/raw/${encodeURIComponent(name)}`);
  return { status: answer.status, text: await answer.text(), etag: answer.headers.get('etag') };
}

function formatBytes(n) {
  return `${n.toLocaleString('en')} / ${limit.toLocaleString('en')} bytes`;
}

function readPost(name) {
  return readPostAt(`${origin}/api/post`, name);
}

const shots = [
  { label: 'desktop', viewport: { width: 1280, height: 860 }, colorScheme: 'light' },
  { label: 'desktop-dark', viewport: { width: 1280, height: 860 }, colorScheme: 'dark' },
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

  // One page already brought into a state, shot at every size and colour scheme.
  async function shootState(page, name) {
    for (const shot of shots) {
      await page.setViewportSize(shot.viewport);
      await page.emulateMedia({ colorScheme: shot.colorScheme });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
      assert.ok(overflow <= 0, `${name} is ${overflow} px too wide at ${shot.viewport.width} px`);
      await page.screenshot({ path: path.join(artifactDir, `${name}-${shot.label}.png`), fullPage: true });
    }
    await page.setViewportSize(shots[0].viewport);
    await page.emulateMedia({ colorScheme: 'light' });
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
  const pageOf = (postName) => `${origin}/${encodeURIComponent(postName)}`;
  const state = (page) => page.locator('#state');
  // Types at the end of the text, wherever the focus was.
  async function typeAtEnd(page, addition) {
    await page.locator('#content').focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(addition);
  }

  it('saves a new post from the editor and shows it again after a reload', async () => {
    const page = await newPage({ permissions: ['clipboard-read', 'clipboard-write'] });
    await page.goto(pageOf(name));
    await assert.doesNotReject(page.locator('h1', { hasText: name }).waitFor());
    const editor = page.locator('#content');
    assert.equal(await editor.inputValue(), '');
    assert.equal(await page.locator('#editor').getAttribute('data-state'), 'new');
    assert.equal(await state(page).textContent(), 'No unsaved changes');
    assert.equal(await page.locator('#bytes').textContent(), formatBytes(0));
    assert.equal(await page.locator('#post-link').textContent(), link);
    assert.equal(await page.locator('#shortcut').textContent(), 'Ctrl+S');
    // The text has the focus at once.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'content');

    await page.keyboard.type(text);
    assert.equal(await editor.inputValue(), text);
    assert.equal(await state(page).textContent(), 'Unsaved changes');
    // What a save sends, each LF one byte.
    await page.locator('#bytes', { hasText: formatBytes(Buffer.byteLength(text)) }).waitFor();

    const answer = page.waitForResponse((r) => r.url() === `${origin}/api/post`);
    await page.keyboard.press('Control+S');
    assert.equal((await answer).status(), 200);
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(await page.locator('#post-link').getAttribute('href'), link);
    await page.locator('#copy').click();
    await page.locator('#copy', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    // The text comes back byte for byte, its line breaks LF as typed.
    assert.equal((await readPost(name)).content, text);
    const raw = await readRaw(name);
    assert.equal(raw.text, text);
    assert.equal(await page.locator('#raw-link').getAttribute('href'), `raw/${encodeURIComponent(name)}`);

    await page.reload();
    assert.equal(await page.locator('#content').inputValue(), text);
    assert.equal(await page.locator('#editor').getAttribute('data-state'), 'found');
    assert.equal(await page.locator('#editor').getAttribute('data-version'), raw.etag);
    assert.equal(await page.locator('h1').textContent(), name);
    assert.equal(await state(page).textContent(), 'No unsaved changes');
    assert.equal(await page.title(), `${name} · Quillary`);
    assert.deepEqual(dialogs, [], 'a dialog opened: a script of the text ran, or leaving warned without changes');
    await page.context().close();
  });

  it('writes a tab with Tab, leaves the text with Esc and Tab, and puts the caret at the end', async () => {
    const page = await newPage();
    await page.goto(pageOf(name));
    const caret = await page.locator('#content').evaluate((area) => [area.selectionStart, area.value.length]);
    assert.equal(caret[0], caret[1]);
    await page.keyboard.press('Tab');
    await page.keyboard.type('x');
    assert.equal(await page.locator('#content').inputValue(), `${text}\tx`);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Tab');
    await eventually(() => page.evaluate(() => document.activeElement.id !== 'content'), true, 'Esc, Tab moved on');
    assert.equal(await page.locator('#content').inputValue(), `${text}\tx`);
    // Phones zoom into a field whose text is smaller than 16 px.
    await page.setViewportSize({ width: 360, height: 740 });
    assert.equal(await page.locator('#content').evaluate((area) => getComputedStyle(area).fontSize), '16px');
    await page.context().close();
  });

  it('saves with the button, warns before leaving unsaved changes and offers them back', async () => {
    const page = await newPage();
    const context = page.context();
    await page.goto(pageOf(name));
    await page.keyboard.type(' more');
    await page.locator('#save').click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, `${text} more`);

    await typeAtEnd(page, '!');
    assert.equal(await state(page).textContent(), 'Unsaved changes');
    const warned = page.waitForEvent('dialog');
    await page.close({ runBeforeUnload: true });
    assert.equal((await warned).type(), 'beforeunload');
    dialogs.splice(dialogs.indexOf('beforeunload'), 1);

    // The same browser keeps the text typed and offers it back.
    const again = await context.newPage();
    await again.goto(pageOf(name));
    assert.equal(await again.locator('#content').inputValue(), `${text} more`);
    const question = again.locator('#restore-question');
    await question.waitFor();
    assert.match(await question.textContent(), /^Restore unsaved text from \d\d:\d\d( [AP]M)?\?$/);
    await shootState(again, 'post-restore');
    await again.locator('#restore-draft').click();
    await eventually(() => again.locator('#content').inputValue(), `${text} more!`);
    await state(again).filter({ hasText: /^Unsaved changes$/ }).waitFor();
    await again.locator('#save').click();
    await state(again).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, `${text} more!`);
    assert.equal(await again.evaluate(() => Object.keys(localStorage).filter((k) => k.includes('draft')).length), 0);
    await context.close();
  });

  it('keeps the drafts of the most recent names only', async () => {
    const drafted = `drafted ${process.pid}`;
    const page = await newPage();
    await page.goto(pageOf(drafted));
    await page.evaluate(() => {
      for (let i = 0; i < 25; i++) {
        localStorage.setItem(`quillary.draft.old ${i}`, JSON.stringify({ text: 'old', at: i, version: '' }));
      }
    });
    await page.locator('#autosave').uncheck();
    await typeAtEnd(page, 'a new draft');
    const key = `quillary.draft.${drafted}`;
    await page.waitForFunction((k) => localStorage.getItem(k) !== null, key);
    const kept = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quillary.draft.')));
    assert.equal(kept.length, 20);
    assert.ok(kept.includes(key));
    assert.ok(kept.includes('quillary.draft.old 24'), 'the newest of the others is kept');
    assert.ok(!kept.includes('quillary.draft.old 5'), 'the oldest are dropped');
    await page.context().close();
  });

  it('saves a text longer than a URL-encoded form may carry, and no text over the limit', async () => {
    const page = await newPage();
    const longName = `long ${process.pid}`;
    const longText = `${'x'.repeat(10485760)}é`;
    await page.goto(pageOf(longName));
    await page.locator('#content').fill(longText);
    await page.locator('#bytes', { hasText: formatBytes(10485762) }).waitFor();
    // Beyond what local storage holds, the draft goes to IndexedDB, and comes back.
    const longDraft = `quillary.draft.${longName}`;
    await page.waitForFunction((key) => localStorage.getItem(key)?.includes('"long":true'), longDraft);
    await page.reload();
    await page.locator('#restore-draft').click();
    await page.waitForFunction((length) => document.getElementById('content').value.length === length, longText.length);
    assert.equal(await page.locator('#content').inputValue(), longText);
    assert.equal(await page.locator('#draft-note').isHidden(), true);
    await page.locator('#save').click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor({ timeout: 60000 });
    assert.equal((await readRaw(longName)).text, longText);
    assert.equal(await page.locator('#draft-note').isHidden(), true);
    // Autosave is off by default for a text this long.
    await page.reload();
    assert.equal(await page.locator('#autosave').isChecked(), false);

    await page.locator('#content').evaluate((area, bytes) => {
      area.value = 'y'.repeat(bytes);
      area.dispatchEvent(new Event('input'));
    }, limit + 1);
    await page.locator('#bytes.over', { hasText: formatBytes(limit + 1) }).waitFor();
    assert.equal(await page.locator('#save').isDisabled(), true);
    // It says why, and what to do instead, and gives the text as a file.
    await state(page).filter({ hasText: /^Too long to save$/ }).waitFor();
    await page
      .locator('#draft-note', {
        hasText: 'over the limit of 16,777,200 bytes and cannot be saved: shorten it, or download it. ' +
          'Meanwhile it is kept as a draft in this browser.',
      })
      .waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#download-text').click()]);
    assert.equal(download.suggestedFilename(), `${longName}.txt`);
    const saved = path.join(artifactDir, 'over-the-limit.txt');
    await download.saveAs(saved);
    assert.equal(fs.statSync(saved).size, limit + 1);
    fs.rmSync(saved);
    await page.context().close();
  });

  it('says at once that a name cannot hold a post', async () => {
    const page = await newPage();
    await page.goto(`${origin}/${'n'.repeat(257)}`);
    assert.equal(
      await page.locator('#notice-invalid').textContent(),
      'This name cannot hold a post: the name of the post must not exceed 256 characters.',
    );
    assert.equal(await page.locator('#editor').getAttribute('data-state'), 'invalid');
    await page.locator('#content').fill('too long a name');
    await eventually(() => page.locator('#save').isDisabled(), true, 'Save stays disabled');
    assert.equal(await page.getByLabel('Autosave').isVisible(), false);
    await shootState(page, 'post-invalid');
    await page.context().close();
  });

  it('does not show an unreadable post as an empty one', async () => {
    const stored = `stored ${process.pid}`;
    storeDirectly(stored, 'the real text');
    const page = await newPage();
    mariadb('stop');
    try {
      await page.goto(pageOf(stored));
      assert.equal(await page.locator('#editor').getAttribute('data-state'), 'unavailable');
      assert.match(
        await page.locator('#notice-unavailable').textContent(),
        /This post could not be loaded; saving now would replace whatever it holds/,
      );
      assert.equal(await state(page).textContent(), 'Not loaded');
      // Only the saves asked for below may write: an autosave retried while
      // the database is down could land once it is back, before the check.
      await page.locator('#autosave').uncheck();
      await typeAtEnd(page, 'typed into the empty page');
      assert.equal(await page.locator('#save').isDisabled(), true);
      await page.keyboard.press('Control+S');
      await shootState(page, 'post-unavailable');

      // Saving over it takes an explicit choice; the store is still down, and
      // the answer says so in words rather than the driver's.
      await page.locator('#save-anyway').click();
      await state(page).filter({ hasText: /^Not saved: the database is unavailable/ }).waitFor();
    } finally {
      startMariadb();
    }
    assert.equal((await readRaw(stored)).text, 'the real text');
    await page.reload();
    assert.equal(await page.locator('#content').inputValue(), 'the real text');
    assert.equal(await page.locator('#save').isDisabled(), false);
    await page.locator('#restore-question').waitFor();
    await page.context().close();
  });

  it('never shows a stale page after Back', async () => {
    const page = await newPage();
    const answer = await page.goto(pageOf(name));
    assert.equal(answer.headers()['cache-control'], 'no-cache');
    await page.keyboard.type(' v2');
    await page.keyboard.press('Control+S');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    await page.locator('.brand').click();
    await page.waitForURL(`${origin}/`);
    await page.goBack();
    await eventually(() => page.locator('#content').inputValue(), `${text} more! v2`);
    await typeAtEnd(page, ' v3');
    await page.keyboard.press('Control+S');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, `${text} more! v2 v3`);
    await page.context().close();
  });

  it('brings an unchanged second tab up to date, and lets a stale one choose', async () => {
    const before = `${text} more! v2 v3`;
    const first = await newPage();
    const second = await first.context().newPage();
    second.on('pageerror', (error) => scriptErrors.push(String(error)));
    // Another browser, which no message reaches: only the version check stops it.
    const stale = await newPage();
    for (const page of [first, second, stale]) await page.goto(pageOf(name));

    await typeAtEnd(first, ' first');
    await first.keyboard.press('Control+S');
    await state(first).filter({ hasText: /^Saved$/ }).waitFor();
    // The second tab holds nothing unsaved: it takes the new text, and offers nothing to keep.
    await state(second).filter({ hasText: /^Updated: changed elsewhere at / }).waitFor();
    await eventually(() => second.locator('#content').inputValue(), `${before} first`);
    assert.equal(await second.locator('#conflict').isHidden(), true);

    await typeAtEnd(stale, ' stale');
    const refused = stale.waitForResponse((r) => r.url() === `${origin}/api/post`);
    await stale.keyboard.press('Control+S');
    assert.equal((await refused).status(), 412);
    await stale.locator('#conflict').waitFor();
    await state(stale).filter({ hasText: /^Changed elsewhere$/ }).waitFor();
    assert.equal((await readRaw(name)).text, `${before} first`);

    await stale.locator('#show-both').click();
    await stale.locator('#theirs-pane').waitFor();
    assert.equal(await stale.locator('#theirs').inputValue(), `${before} first`);
    assert.equal(await stale.locator('#content').inputValue(), `${before} stale`);
    await shootState(stale, 'post-conflict');

    await stale.locator('#load-theirs').click();
    await stale.locator('#conflict').waitFor({ state: 'hidden' });
    await eventually(() => stale.locator('#content').inputValue(), `${before} first`);
    await stale.locator('#restore-draft').click();
    await eventually(() => stale.locator('#content').inputValue(), `${before} stale`);

    // The draft was made on the version before theirs: restored, it meets
    // theirs again, and saving it over theirs takes the user's word.
    await stale.locator('#conflict').waitFor();
    assert.equal((await readRaw(name)).text, `${before} first`);
    await stale.locator('#keep-mine').click();
    await state(stale).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, `${before} stale`);
    await first.context().close();
    await stale.context().close();
  });

  it('says that a save without an answer may still arrive, and which it did', async () => {
    const quiet = `quiet ${process.pid}`;
    const page = await newPage();
    await page.clock.install();
    await page.goto(pageOf(quiet));
    await page.locator('#autosave').uncheck();
    await typeAtEnd(page, 'written while the database hangs');
    const release = freezeMariadb();
    try {
      await page.locator('#save').click();
      await state(page).filter({ hasText: /^Saving…$/ }).waitFor();
      assert.equal(await page.locator('#save').isDisabled(), true);
      await page.clock.runFor(30000);
      await state(page).filter({ hasText: /^No answer yet: the save may still arrive$/ }).waitFor();
      assert.equal(await page.locator('#save').isDisabled(), false);
      const draft = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)).text, `quillary.draft.${quiet}`);
      assert.equal(draft, 'written while the database hangs');
      await shootState(page, 'post-no-answer');
    } finally {
      release();
    }
    // The write that lost its answer lands once the server goes on: the page
    // sees its own text stored, and the next save builds on it.
    await state(page).filter({ hasText: /^Saved$/ }).waitFor({ timeout: 30000 });
    assert.equal((await readRaw(quiet)).text, 'written while the database hangs');
    await typeAtEnd(page, ', then more');
    await page.locator('#save').click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(quiet)).text, 'written while the database hangs, then more');
    await page.context().close();
  });

  it('saves on its own a while after the last key, with the choice kept', async () => {
    const auto = `autosaved ${process.pid}`;
    const page = await newPage();
    await page.goto(pageOf(auto));
    assert.equal(await page.locator('#autosave').isChecked(), true);
    assert.equal(await page.getByLabel('Autosave').isChecked(), true);
    const saves = [];
    page.on('request', (request) => {
      if (request.url() === `${origin}/api/post`) saves.push(request.postData());
    });
    await page.keyboard.type('typed, not saved by hand');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor({ timeout: 10000 });
    assert.equal((await readRaw(auto)).text, 'typed, not saved by hand');
    assert.equal(saves.length, 1, 'one save for one burst of typing');

    await page.getByLabel('Autosave').uncheck();
    await page.reload();
    assert.equal(await page.locator('#autosave').isChecked(), false);
    await page.getByLabel('Autosave').check();
    await page.context().close();
  });

  it('opens a post through the home page field', async () => {
    const page = await newPage();
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('body').getAttribute('data-page'), 'HomePage');
    assert.match(await page.locator('.api').textContent(), /curl -F name=hello .*http:\/\/posts\.quillary\.test\/api\/post/);
    await page.locator('#open-name').fill(name);
    await Promise.all([page.waitForURL(pageOf(name)), page.keyboard.press('Enter')]);
    assert.equal(await page.locator('h1').textContent(), name);
    assert.equal(await page.locator('#content').inputValue(), `${text} more! v2 v3 stale`);

    // A slash cannot be part of a name in the path: the field refuses it.
    await page.goto(`${origin}/`);
    await page.locator('#open-name').fill('a/b');
    await page.locator('#open button').click();
    assert.equal(await page.locator('#open-name').evaluate((input) => input.validity.valid), false);
    assert.equal(new URL(page.url()).pathname, '/');
    await page.context().close();
  });

  it('starts a new note, and lists the names this browser opened until they are removed', async () => {
    const page = await newPage();
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('#recent').isHidden(), true, 'nothing opened yet in this browser');
    await Promise.all([page.waitForURL(/\/note-[a-z2-9]{10}$/), page.locator('#new-note').click()]);
    const fresh = decodeURIComponent(new URL(page.url()).pathname.slice(1));
    await page.locator('#new-name').waitFor();
    await page.locator('#content').fill('a new note');
    await page.keyboard.press('Control+S');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    await page.goto(pageOf(name));
    await page.locator('#content').waitFor();

    await page.goto(`${origin}/`);
    const entries = page.locator('#recent-list li');
    await entries.nth(1).waitFor();
    assert.deepEqual(await page.locator('#recent-list a').allTextContents(), [name, fresh]);
    assert.match(await entries.first().locator('time').textContent(), /\d/);
    await page.evaluate(axeSource);
    const found = await page.evaluate(async () => {
      const result = await globalThis.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] });
      return result.violations.map((v) => v.id);
    });
    assert.deepEqual(found, [], 'axe-core on the home page with its list');
    await page.getByRole('button', { name: `Remove ${fresh} from this list` }).click();
    await eventually(() => page.locator('#recent-list a').allTextContents(), [name]);
    await page.reload();
    await eventually(() => page.locator('#recent-list a').allTextContents(), [name]);
    await page.context().close();
  });

  it('is readable without scripts', async () => {
    const page = await newPage({ javaScriptEnabled: false });
    await page.goto(`${origin}/`);
    assert.equal(await page.locator('#open').isVisible(), false);
    assert.match(await page.locator('main').innerText(), /add its name to the address/);
    await page.goto(pageOf(name));
    assert.equal(await page.locator('#content').inputValue(), `${text} more! v2 v3 stale`);
    await page.context().close();
  });

  it('keeps screenshots of both pages, wide and narrow, light and dark', async () => {
    await screenshots('/', 'home');
    await screenshots(`/${encodeURIComponent(name)}`, 'post', async (page) => {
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
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    await page.locator('#content').fill('refused');
    await page.locator('#save').click();
    const wait = /^Limit exceeded: you can save again in (?:(\d+) min )?(\d+) s$/;
    const waiting = page.locator('#state', { hasText: wait });
    await waiting.waitFor();
    const [, minutes, rest] = (await waiting.textContent()).match(wait);
    const seconds = Number(minutes || 0) * 60 + Number(rest);
    const expected = reset + 1 - Date.now() / 1000;
    assert.ok(Math.abs(seconds - expected) <= 2, `waits ${seconds} s, the window ends in ${expected} s`);
    assert.equal(await page.locator('#save').isDisabled(), true);
    await page.screenshot({ path: path.join(artifactDir, 'post-rate-limited.png') });
    await page.context().close();
  });
});
