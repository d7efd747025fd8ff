// The editor's History panel in headless Chromium against the real executable
// and the test's MariaDB: a text overwritten from a second browser is found,
// compared and restored from the first, by keyboard, and the page passes
// axe-core's checks with the panel open.
//
//   node history.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR
//
// The MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';

import { eventually, serviceAndBrowser } from './service.mjs';

const [binary, srcDir, artifactDir] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir) {
  console.error('usage: node history.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR');
  process.exit(2);
}

const origin = 'http://127.0.0.1:8080';
// Run through the driver rather than added as a script tag, which the pages'
// Content-Security-Policy refuses; it ends in a value the driver can return.
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const axeSource = `${fs.readFileSync(axePath, 'utf8')}\nundefined;`;
const pageOf = (name) => `${origin}/${encodeURIComponent(name)}`;

async function writePost(name, content) {
  // URL-encoded, so that line breaks stay as they are (a FormData sends CR LF).
  const answer = await fetch(`${origin}/api/post`, { method: 'POST', body: new URLSearchParams({ name, content }) });
  assert.equal(answer.status, 200, await answer.text());
}

async function versionsOf(name) {
  const answer = await fetch(`${origin}/api/post/versions?name=${encodeURIComponent(name)}`);
  assert.equal(answer.status, 200);
  return answer.json();
}

async function rawText(name) {
  return (await fetch(`${origin}/raw/${encodeURIComponent(name)}`)).text();
}

async function assertAccessible(page, where) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await globalThis.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `axe-core on ${where}`);
}

const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? '');

describe('the History panel', () => {
  const suite = serviceAndBrowser(binary, srcDir, artifactDir);
  const { scriptErrors } = suite;

  async function newPage(colorScheme = 'light') {
    const context = await suite.browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme });
    const page = await context.newPage();
    page.on('pageerror', (error) => scriptErrors.push(String(error)));
    return page;
  }


  it('finds a text overwritten from another browser, shows the difference and restores it', async () => {
    const name = `history ${process.pid}`;
    const original = 'shopping list\nmilk\nbread\n';
    await writePost(name, original);
    const mine = await newPage();
    await mine.goto(pageOf(name));
    await mine.locator('#autosave').uncheck();

    // Someone else replaces the text.
    const theirs = await newPage('dark');
    await theirs.goto(pageOf(name));
    await theirs.locator('#content').fill('shopping list\nbeer\n');
    await theirs.keyboard.press('Control+S');
    await theirs.locator('#state').filter({ hasText: /^Saved$/ }).waitFor();

    // Back on the first page, which takes the new text, the History opens from the keyboard.
    await mine.evaluate(() => window.dispatchEvent(new Event('focus')));
    await mine.locator('#state').filter({ hasText: /^Updated: changed elsewhere/ }).waitFor();
    await mine.locator('#history-open').focus();
    await mine.keyboard.press('Enter');
    await eventually(() => activeId(mine), 'history-title');
    assert.equal(await mine.locator('#history-open').getAttribute('aria-expanded'), 'true');
    const item = mine.locator('.history-item');
    await item.first().waitFor();
    assert.equal(await item.count(), 1);
    assert.match(await item.first().textContent(), /^(just now|\d+ seconds? ago) \(\d\d?:\d\d( [AP]M)?\) · 25 bytes$/);
    assert.match(await item.first().getAttribute('title'), /^Replaced .*\d/);

    await mine.keyboard.press('Tab');
    await eventually(() => mine.evaluate(() => document.activeElement.className), 'history-item');
    await mine.keyboard.press('Enter');
    await mine.locator('#history-diff del').first().waitFor();
    assert.equal(await mine.locator('#history-text').inputValue(), original);
    assert.equal(await mine.locator('#history-text').getAttribute('readonly'), '');
    assert.deepEqual(await mine.locator('#history-diff del').allTextContents(), ['− milk\n', '− bread\n']);
    assert.deepEqual(await mine.locator('#history-diff ins').allTextContents(), ['+ beer\n']);
    assert.equal(await item.first().getAttribute('aria-pressed'), 'true');
    await assertAccessible(mine, 'the page with a version shown');
    await mine.screenshot({ path: path.join(artifactDir, 'history-version.png'), fullPage: true });

    // Unsaved text is never replaced by a restore.
    await mine.locator('#content').fill('shopping list\nbeer\nunsaved\n');
    await item.first().click();
    await mine.locator('#history-restore[disabled]').waitFor();
    assert.match(await mine.locator('#history-restore-note').textContent(), /^Save your changes first/);
    await mine.locator('#content').fill('shopping list\nbeer\n');
    await item.first().click();
    await mine.locator('#history-restore:not([disabled])').waitFor();

    await mine.locator('#history-restore').click();
    await mine.locator('#history-restore-note').filter({ hasText: /^(Restored|Not restored)/ }).waitFor();
    assert.match(await mine.locator('#history-restore-note').textContent(), /^Restored/,
      `the line under the text says: ${await mine.locator('#state').textContent()}`);
    await eventually(() => mine.locator('#content').inputValue(), original);
    assert.equal(await rawText(name), original);
    const versions = await versionsOf(name);
    assert.equal(versions.length, 2, 'the restore is undoable: it kept the text it replaced');
    assert.equal(versions[0].bytes, 'shopping list\nbeer\n'.length);
    await mine.locator('.history-item').nth(1).waitFor();

    // Esc closes the panel and gives the focus back to its button.
    await mine.locator('#history-title').focus();
    await mine.keyboard.press('Escape');
    await mine.locator('#history').waitFor({ state: 'hidden' });
    await eventually(() => activeId(mine), 'history-open');
    assert.equal(await mine.locator('#history-open').getAttribute('aria-expanded'), 'false');
    await mine.context().close();
    await theirs.context().close();
  });

  it("keeps one version for a tab's saves in a row, and always what someone else wrote", async () => {
    const name = `one session ${process.pid}`;
    await writePost(name, 'their words');
    const page = await newPage();
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    for (const text of ['mine 1', 'mine 2', 'mine 3']) {
      await page.locator('#content').fill(text);
      await page.keyboard.press('Control+S');
      await eventually(() => rawText(name), text);
    }
    const kept = await versionsOf(name);
    assert.deepEqual(
      kept.map((version) => version.bytes),
      ['their words'.length],
      'the three saves of one tab keep only the text before them',
    );

    // Another tab is another session: its save keeps the first tab's text.
    const other = await page.context().newPage();
    await other.goto(pageOf(name));
    await other.locator('#content').fill('from the other tab');
    await other.keyboard.press('Control+S');
    await eventually(() => rawText(name), 'from the other tab');
    const after = await versionsOf(name);
    assert.deepEqual(
      after.map((version) => version.bytes),
      ['mine 3'.length, 'their words'.length],
    );
    // The first tab's History tells its own text from the other writer's.
    await page.locator('#history-open').click();
    const entries = page.locator('.history-item');
    await entries.nth(1).waitFor();
    assert.match(await entries.nth(0).textContent(), / · 6 bytes · saved from this page$/);
    assert.match(await entries.nth(1).textContent(), / · 11 bytes$/);
    await page.context().close();
  });

  it('says so for a post without earlier versions', async () => {
    const page = await newPage('dark');
    await page.goto(pageOf(`no history ${process.pid}`));
    await page.locator('#history-open').click();
    await page.locator('.history-note').filter({ hasText: /^No earlier versions/ }).waitFor();
    assert.equal(await page.locator('.history-item').count(), 0);
    await assertAccessible(page, 'the panel of a new post (dark)');
    await page.context().close();
  });
});
