// The passphrase lock in headless Chromium against the real executable and
// the test's MariaDB: what leaves the page and what the browser keeps hold no
// plaintext, a colleague opens the post in a browser of their own, envelopes
// travel both ways with scripts/unlock.py, changed or malformed envelopes are
// refused in words, never shown, and the browser never lays out an envelope.
//
//   node lock.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR UNLOCK_SCRIPT
//
// The MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';

import { eventually, serviceAndBrowser } from './service.mjs';

const [binary, srcDir, artifactDir, unlockScript] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir || !unlockScript) {
  console.error('usage: node lock.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR UNLOCK_SCRIPT');
  process.exit(2);
}

const origin = 'http://127.0.0.1:8080';
const passphrase = 'correct horse battery staple';
const formatLine = '--quillary-lock-v1--';
// Run through the driver rather than added as a script tag, which the pages'
// Content-Security-Policy refuses; it ends in a value the driver can return.
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const axeSource = `${fs.readFileSync(axePath, 'utf8')}\nundefined;`;
const refused = /^Wrong passphrase, or the locked text was changed: nothing is shown\.$/;

async function writePost(name, content) {
  const form = new FormData();
  form.append('name', name);
  form.append('content', content);
  const answer = await fetch(`${origin}/api/post`, { method: 'POST', body: form });
  assert.equal(answer.status, 200, `writing ${name}: ${await answer.text()}`);
}

async function readRaw(name) {
  const answer = await fetch(`${origin}/raw/${encodeURIComponent(name)}`);
  return answer.text();
}

// Runs scripts/unlock.py with the passphrase on descriptor 3 (a file: spawnSync
// fills no pipe but standard input).
function runUnlock(args, input, secret = passphrase) {
  const file = `${artifactDir}/passphrase.txt`;
  fs.writeFileSync(file, `${secret}\n`, { mode: 0o600 });
  const fd = fs.openSync(file, 'r');
  try {
    return spawnSync(unlockScript, [...args, '--passphrase-fd', '3'], {
      input,
      stdio: ['pipe', 'pipe', 'pipe', fd],
      maxBuffer: 1 << 26,
      encoding: 'utf8',
    });
  } finally {
    fs.closeSync(fd);
    fs.rmSync(file);
  }
}

const pageOf = (name) => `${origin}/${encodeURIComponent(name)}`;
const state = (page) => page.locator('#state');
const content = (page) => page.locator('#content');
let serial = 0;
const fresh = (label) => `${label} ${process.pid}-${++serial}`;

// Everything the page sends, as text: the address and body of each request,
// taken in the page (the browser driver does not see a Blob body).
async function watchRequests(page) {
  await page.addInitScript(() => {
    const sent = [];
    window.sentRequests = sent;
    const originalFetch = window.fetch;
    window.fetch = (resource, init = {}) => {
      const body = init.body instanceof Blob ? init.body.text() : Promise.resolve(String(init.body ?? ''));
      sent.push(body.then((text) => `${new URL(String(resource), location.href).href}\n${text}`));
      return originalFetch(resource, init);
    };
  });
  return () => page.evaluate(() => Promise.all(window.sentRequests));
}

const storedTexts = (page) =>
  page.evaluate(() => Object.keys(localStorage).map((key) => `${key}=${localStorage.getItem(key)}`));

async function open(page, secret = passphrase) {
  await page.locator('#unlock-passphrase').fill(secret);
  await page.locator('#unlock-open').click();
}

// Changes the character at `at` of the line starting with `prefix` (the
// first ciphertext line for ''), to another one of the alphabet.
function changeAt(envelope, prefix, at) {
  const lines = envelope.split('\n');
  const i = prefix === '' ? 4 : lines.findIndex((line) => line.startsWith(prefix));
  const line = lines[i];
  const pos = prefix.length + at;
  lines[i] = line.slice(0, pos) + (line[pos] === 'A' ? 'B' : 'A') + line.slice(pos + 1);
  return lines.join('\n');
}

// Records in the page every height above zero that a frame gives the text
// area, from the first frame on: a hidden text area gets none.
async function watchTextAreaFrames(page) {
  await page.addInitScript(() => {
    window.textAreaSizes = [];
    new MutationObserver((_, watching) => {
      const area = document.getElementById('content');
      if (!area) return;
      watching.disconnect();
      new ResizeObserver((entries) => {
        for (const entry of entries) {
          if (entry.contentRect.height > 0) window.textAreaSizes.push(entry.contentRect.height);
        }
      }).observe(area);
    }).observe(document, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => window.textAreaSizes);
}

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

describe('the passphrase lock', () => {
  const suite = serviceAndBrowser(binary, srcDir, artifactDir);
  const { scriptErrors } = suite;

  async function newPage(options = {}) {
    const context = await suite.browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    const page = await context.newPage();
    page.on('pageerror', (error) => scriptErrors.push(String(error)));
    page.on('dialog', (dialog) => dialog.accept());
    return page;
  }


  it('locks a post so that no request, draft or stored text holds its words, and a colleague opens it', async () => {
    const name = fresh('locked');
    const secret = 'Marmalade plans for Tuesday';
    const page = await newPage();
    const sentBy = await watchRequests(page);
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    await content(page).fill(secret);

    // The dialog warns, hints at the strength and wants the passphrase twice.
    await page.locator('#lock-start').click();
    await page.locator('.lock-warning').filter({ hasText: /Nobody can recover it without the\s+passphrase/ }).waitFor();
    await page.locator('#lock-passphrase').fill('abc');
    await eventually(() => page.locator('#lock-strength').textContent(), /^Weak/);
    await page.locator('#lock-passphrase').fill(passphrase);
    await eventually(() => page.locator('#lock-strength').textContent(), /^(Good|Strong)/);
    await page.locator('#lock-repeat').fill('something else');
    await page.locator('#lock-confirm').click();
    await eventually(() => page.locator('#lock-message').textContent(), 'The two passphrases differ.');
    await page.locator('#lock-repeat').fill(passphrase);
    await page.locator('#lock-confirm').click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(await page.locator('#lock-note').isVisible(), true);

    const stored = await readRaw(name);
    assert.ok(stored.startsWith(`${formatLine}\n`), stored);
    assert.equal(runUnlock([], stored).stdout, secret, 'the page\'s envelope opens with unlock.py');

    // Autosave and the draft of the opened post are sealed too.
    await page.locator('#autosave').check();
    await content(page).press('End');
    await page.keyboard.type(' and Wednesday');
    await page.waitForFunction(
      (key) => localStorage.getItem(key)?.includes('--quillary-lock-v1--'),
      `quillary.draft.${name}`,
    );
    const draft = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), `quillary.draft.${name}`));
    assert.equal(runUnlock([], draft.text).stdout, `${secret} and Wednesday`, 'the draft is the text, sealed');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor({ timeout: 15000 });
    const autosaved = await readRaw(name);
    assert.notEqual(autosaved, stored);
    assert.equal(runUnlock([], autosaved).stdout, `${secret} and Wednesday`);
    // A new nonce each save, the same salt.
    assert.notEqual(autosaved.split('\n')[3], stored.split('\n')[3]);
    assert.equal(autosaved.split('\n')[2], stored.split('\n')[2]);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), `quillary.draft.${name}`), null);

    const sent = await sentBy();
    const saves = sent.filter((body) => body.startsWith(`${origin}/api/post`));
    assert.equal(saves.length, 2);
    for (const body of saves) assert.ok(body.includes(formatLine), 'a save carries the envelope');
    for (const text of [...sent, ...(await storedTexts(page))]) {
      assert.ok(!/Marmalade|Wednesday/.test(text), `plaintext left the page: ${text.slice(0, 200)}`);
    }

    // A colleague's browser: the prompt, not the text; a wrong passphrase shows nothing.
    const colleague = await newPage();
    const colleagueSentBy = await watchRequests(colleague);
    await colleague.goto(pageOf(name));
    assert.equal(await colleague.locator('#unlock').isVisible(), true);
    assert.match(await colleague.locator('#unlock-about').textContent(), /locked with a passphrase/);
    assert.equal(await content(colleague).isVisible(), false);
    await open(colleague, 'not the passphrase');
    await colleague.locator('#unlock-message').filter({ hasText: refused }).waitFor();
    assert.equal(await content(colleague).isVisible(), false);
    assert.equal(await colleague.locator('#save').isEnabled(), false, 'nothing saves until it is opened');
    await colleague.keyboard.press('Control+S');

    await open(colleague);
    await content(colleague).waitFor();
    assert.equal(await content(colleague).inputValue(), `${secret} and Wednesday`);
    await content(colleague).press('End');
    await colleague.keyboard.type(', Thursday');
    await colleague.keyboard.press('Control+S');
    await state(colleague).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(runUnlock([], await readRaw(name)).stdout, `${secret} and Wednesday, Thursday`);
    const colleagueSent = await colleagueSentBy();
    for (const text of [...colleagueSent, ...(await storedTexts(colleague))]) {
      assert.ok(!/Marmalade|Thursday|horse/.test(text), `plaintext left the page: ${text.slice(0, 200)}`);
    }
    const colleagueSaves = colleagueSent.filter((body) => body.startsWith(`${origin}/api/post`));
    assert.equal(colleagueSaves.length, 1, 'the wrong passphrase and the locked Ctrl+S sent nothing');

    // The lock comes off after a confirmation, and the text is stored plain again.
    await colleague.locator('#lock-remove').click();
    await state(colleague).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(await readRaw(name), `${secret} and Wednesday, Thursday`);
    await colleague.locator('#lock-start').waitFor();

    for (const log of ['service.stdout.log', 'service.stderr.log']) {
      assert.ok(!/Marmalade/.test(fs.readFileSync(`${artifactDir}/${log}`, 'utf8')), `${log} holds no plaintext`);
    }
  });

  it('lays out no envelope: the text area gets its first frame once opened; without scripts it shows', async () => {
    const name = fresh('never laid out');
    const text = 'A line of the locked text.\n'.repeat(4000);
    const envelope = runUnlock(['--lock'], text).stdout;
    await writePost(name, envelope);

    const page = await newPage();
    const framedSizes = await watchTextAreaFrames(page);
    await page.goto(pageOf(name));
    await page.locator('#unlock').waitFor();
    // A frame tells its sizes after its animation callbacks: the second callback
    // comes once the frame that showed the prompt has told them.
    await nextFrame(page);
    await nextFrame(page);
    assert.deepEqual(await framedSizes(), [], 'no frame gave the text area a size while the prompt showed');
    await open(page, 'not the passphrase');
    await page.locator('#unlock-message').filter({ hasText: refused }).waitFor();
    await nextFrame(page);
    assert.deepEqual(await framedSizes(), [], 'nor after a wrong passphrase');
    await open(page);
    await content(page).waitFor();
    assert.equal(await content(page).inputValue(), text);
    await eventually(async () => (await framedSizes()).length > 0, true, 'opened, it is laid out');
    await page.context().close();

    const withoutScripts = await newPage({ javaScriptEnabled: false });
    await withoutScripts.goto(pageOf(name));
    assert.equal(await content(withoutScripts).isVisible(), true);
    assert.equal(await content(withoutScripts).inputValue(), envelope);
    await withoutScripts.context().close();
  });

  it('opens the newest text that unlock.py wrote, compares two edits opened, restores a draft', async () => {
    const name = fresh('from a script');
    const text = 'naïve — 東京 🍣\n\tindented\n\nlast line';
    await writePost(name, runUnlock(['--lock'], 'an older text').stdout);
    const [alice, bob] = [await newPage(), await newPage()];
    for (const page of [alice, bob]) await page.goto(pageOf(name));
    // Stored while their prompts show: they open the newest text.
    const written = runUnlock(['--lock'], text);
    assert.equal(written.status, 0, written.stderr);
    await writePost(name, written.stdout);

    for (const page of [alice, bob]) {
      await open(page);
      await content(page).waitFor();
      assert.equal(await content(page).inputValue(), text);
    }
    // Two people edit at once: the notice and Compare show the other's text, opened.
    await bob.locator('#autosave').uncheck();
    await alice.locator('#autosave').uncheck();
    await content(alice).press('Control+End');
    await alice.keyboard.type(' by Alice');
    await alice.keyboard.press('Control+S');
    await state(alice).filter({ hasText: /^Saved$/ }).waitFor();
    await content(bob).press('Control+End');
    await bob.keyboard.type(' by Bob');
    await bob.keyboard.press('Control+S');
    await bob.locator('#conflict').waitFor();
    await bob.locator('#show-both').click();
    await bob.locator('#theirs').waitFor();
    assert.equal(await bob.locator('#theirs').inputValue(), `${text} by Alice`);
    await bob.locator('#keep-mine').click();
    await state(bob).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(runUnlock([], await readRaw(name)).stdout, `${text} by Bob`);

    // Bob's unsaved words come back from the sealed draft once the post is opened again.
    await content(bob).press('Control+End');
    await bob.keyboard.type(', unsaved');
    const draftKey = `quillary.draft.${name}`;
    await bob.waitForFunction((key) => localStorage.getItem(key)?.includes('--quillary-lock-v1--'), draftKey);
    await bob.reload();
    assert.equal(await bob.locator('#restore').isVisible(), false, 'no offer before the post is opened');
    await open(bob);
    await bob.locator('#restore').waitFor();
    await bob.locator('#restore-draft').click();
    await eventually(() => content(bob).inputValue(), `${text} by Bob, unsaved`);
  });

  it('refuses an envelope whose ciphertext, nonce or salt changed, in the page and in unlock.py', async () => {
    const good = runUnlock(['--lock'], 'the original words').stdout;
    assert.equal(runUnlock([], good).stdout, 'the original words');
    const page = await newPage();
    for (const [label, changed] of [
      ['ciphertext', changeAt(good, '', 3)],
      ['nonce', changeAt(good, 'nonce: ', 3)],
      ['salt', changeAt(good, 'salt: ', 3)],
    ]) {
      assert.notEqual(changed, good);
      const run = runUnlock([], changed);
      assert.equal(run.status, 1, `${label}: ${run.stderr}`);
      assert.equal(run.stdout, '', label);
      assert.match(run.stderr, /wrong passphrase, or the locked text was changed/, label);

      const name = fresh(`changed ${label}`);
      await writePost(name, changed);
      await page.goto(pageOf(name));
      await open(page);
      await page.locator('#unlock-message').filter({ hasText: refused }).waitFor();
      assert.equal(await content(page).isVisible(), false, label);
      assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('original'), label);
    }
  });

  it('tells what is wrong with a malformed envelope, in the page and in unlock.py', async () => {
    const good = runUnlock(['--lock'], 'x'.repeat(100)).stdout;
    const lines = good.split('\n');
    const head = lines.slice(0, 4);
    const withLine = (i, line) => lines.map((old, j) => (j === i ? line : old)).join('\n');
    const salt15 = 'A'.repeat(20); // 15 bytes
    // [label, envelope, what the message says]
    const cases = [
      ['another version', withLine(0, '--quillary-lock-v2--'), 'written in version 2 of the format'],
      ['a damaged first line', withLine(0, '--quillary-lock v1'), 'the first line is not --quillary-lock-v1--'],
      ['no iterations line', [lines[0], ...lines.slice(2)].join('\n'), 'line 2 should start with "iterations: "'],
      ['no iterations', withLine(1, 'iterations: 0'), 'iteration count "0" is not a number from 100000 to 10000000'],
      ['too few iterations', withLine(1, 'iterations: 1000'), 'the iteration count "1000"'],
      ['absurdly many iterations', withLine(1, 'iterations: 99999999999'), 'the iteration count "99999999999"'],
      ['iterations in words', withLine(1, 'iterations: 6e5'), 'the iteration count "6e5"'],
      ['padded salt', withLine(2, `salt: ${lines[2].slice(6)}==`), 'the salt on line 3 is not base64url'],
      ['a short salt', withLine(2, `salt: ${salt15}`), 'the salt must be 16 bytes, not 15'],
      ['bad base64 in the nonce', withLine(3, 'nonce: ab+/ab+/ab+/ab+/'), 'the nonce on line 4 is not base64url'],
      ['bad base64 in the ciphertext', withLine(4, `${lines[4].slice(0, 63)}*`), 'the ciphertext is not base64url'],
      ['a short line inside', withLine(4, lines[4].slice(0, 63)), 'ciphertext line 5 is not 64 characters long'],
      ['a short tag', [...head, 'AAAAAAAAAAAAAAAAAAAA'].join('\n'), 'too short to hold its 16-byte tag'],
      ['no ciphertext', head.join('\n'), 'too short to hold its 16-byte tag'],
    ];
    const page = await newPage();
    for (const [label, envelope, says] of cases) {
      const run = runUnlock([], envelope);
      assert.equal(run.status, 3, `${label}: ${run.stderr}`);
      assert.ok(run.stderr.startsWith('unlock.py: not a locked text: '), `${label}: ${run.stderr}`);
      assert.ok(run.stderr.includes(says), `${label}: ${run.stderr}`);
      assert.equal(run.stdout, '', label);

      const name = fresh(`malformed ${label}`);
      await writePost(name, envelope);
      await page.goto(pageOf(name));
      const message = page.locator('#unlock-message');
      await eventually(async () => (await message.textContent()).includes(says), true, `${label}: ${says}`);
      await open(page);
      await message.filter({ hasText: says }).waitFor();
      assert.equal(await content(page).isVisible(), false, label);
    }
  });

  it('never takes a lock off by "Save mine over theirs" unless the user says so', async () => {
    const name = fresh('locked meanwhile');
    await writePost(name, 'plain at first');
    const page = await newPage();
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    await content(page).fill('my plain words');
    // Meanwhile someone locks the post.
    await writePost(name, runUnlock(['--lock'], 'their locked words').stdout);
    const envelope = await readRaw(name);
    assert.ok(envelope.startsWith(formatLine), envelope);
    await page.keyboard.press('Control+S');
    await page.locator('#conflict').waitFor();

    // Declined: nothing is stored, and the page says why.
    const asked = [];
    page.removeAllListeners('dialog');
    page.on('dialog', (dialog) => {
      asked.push(dialog.message());
      if (asked.length === 1) dialog.dismiss();
      else dialog.accept();
    });
    await page.getByRole('button', { name: 'Save mine over theirs' }).click();
    await state(page).filter({ hasText: /^Not saved: theirs is locked$/ }).waitFor();
    assert.match(asked[0], /^Theirs is locked with a passphrase\. Saving yours stores it without the lock/);
    assert.equal(await readRaw(name), envelope);

    // Accepted: the user chose to store it in the clear.
    await page.getByRole('button', { name: 'Save mine over theirs' }).click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(asked.length, 2);
    assert.equal(await readRaw(name), 'my plain words');
    await page.context().close();
  });

  it('passes the accessibility checks on the prompt and in the lock dialog, in both themes', async () => {
    const name = fresh('accessible lock');
    await writePost(name, runUnlock(['--lock'], 'words').stdout);
    for (const colorScheme of ['light', 'dark']) {
      const page = await newPage({ colorScheme });
      await page.goto(pageOf(name));
      await open(page, 'wrong');
      await page.locator('#unlock-message').filter({ hasText: refused }).waitFor();
      await assertAccessible(page, `prompt, ${colorScheme}`);
      await page.screenshot({ path: path.join(artifactDir, `prompt-${colorScheme}.png`) });

      await page.goto(pageOf(fresh('accessible dialog')));
      await page.locator('#lock-start').click();
      await page.locator('#lock-passphrase').fill('abc');
      await page.locator('#lock-confirm').click();
      await page.locator('#lock-message').filter({ hasText: 'The two passphrases differ.' }).waitFor();
      await assertAccessible(page, `lock dialog, ${colorScheme}`);
      await page.screenshot({ path: path.join(artifactDir, `dialog-${colorScheme}.png`) });
      await page.context().close();
    }
  });
});

// axe-core's checks of the page (WCAG 2 A and AA) find nothing.
async function assertAccessible(page, where) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const found = await globalThis.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] });
    return found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(result, [], `axe-core on ${where}`);
}
