// The editor against other writers, lost answers, full storage and steady
// typing, in headless Chromium against the real executable and the test's
// MariaDB: tabs of one browser share a context, two people have one each, and
// a write "from elsewhere" is a request made from this script. Timers run on
// the page's own clock, which the test moves on.
//
//   node editor.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR
//
// The MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';

import { eventually, requestsReported, serviceAndBrowser } from './service.mjs';

const [binary, srcDir, artifactDir] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir) {
  console.error('usage: node editor.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR');
  process.exit(2);
}

const origin = 'http://127.0.0.1:8080';
// Run through the driver rather than added as a script tag, which the pages'
// Content-Security-Policy refuses; it ends in a value the driver can return.
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const axeSource = `${fs.readFileSync(axePath, 'utf8')}\nundefined;`;

// Writes a post as another client would; `version` goes in If-Match.
async function writePost(name, content, version) {
  const form = new FormData();
  form.append('name', name);
  form.append('content', content);
  const answer = await fetch(`${origin}/api/post`, {
    method: 'POST',
    body: form,
    headers: version ? { 'If-Match': version } : {},
  });
  assert.equal(answer.status, 200, `writing ${name}: ${await answer.text()}`);
  return answer.headers.get('etag');
}

async function readRaw(name) {
  const answer = await fetch(`${origin}/raw/${encodeURIComponent(name)}`);
  return { status: answer.status, text: await answer.text(), etag: answer.headers.get('etag') };
}

const pageOf = (name) => `${origin}/${encodeURIComponent(name)}`;
const draftKey = (name) => `quillary.draft.${name}`;
const state = (page) => page.locator('#state');
const content = (page) => page.locator('#content');
let serial = 0;
const fresh = (label) => `${label} ${process.pid}-${++serial}`;

async function typeAtEnd(page, addition) {
  await content(page).focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(addition);
}

// The saves a page sends, as they are sent.
function watchSaves(page) {
  const saves = [];
  page.on('request', (request) => {
    if (request.url() === `${origin}/api/post`) saves.push(request);
  });
  return saves;
}

describe('the editor loses nothing', () => {
  const suite = serviceAndBrowser(binary, srcDir, artifactDir);
  const { scriptErrors } = suite;

  async function newContext(options = {}) {
    const context = await suite.browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    context.on('page', (page) => page.on('pageerror', (error) => scriptErrors.push(String(error))));
    return context;
  }

  async function newPage(options = {}) {
    return (await newContext(options)).newPage();
  }

  // The post's page in a browser of its own, its timers on the page's clock.
  async function openOnItsClock(name) {
    const page = await newPage();
    await page.clock.install();
    await page.goto(pageOf(name));
    return page;
  }


  it('brings an idle tab up to date and never saves its old text over the new one', async () => {
    const name = fresh('idle tab');
    await writePost(name, 'first version');
    const context = await newContext();
    const [writer, idle, busy] = [await context.newPage(), await context.newPage(), await context.newPage()];
    await idle.clock.install();
    for (const page of [writer, idle, busy]) await page.goto(pageOf(name));
    const idleSaves = watchSaves(idle);
    await busy.locator('#autosave').uncheck();
    await typeAtEnd(busy, ' and unsaved words');

    await typeAtEnd(writer, ', edited');
    await writer.keyboard.press('Control+S');
    await state(writer).filter({ hasText: /^Saved$/ }).waitFor();

    await state(idle).filter({ hasText: /^Updated: changed elsewhere at \d\d:\d\d/ }).waitFor();
    await eventually(() => content(idle).inputValue(), 'first version, edited');
    assert.equal(await idle.locator('#conflict').isHidden(), true, 'nothing to choose: nothing was lost');
    assert.equal(await idle.locator('#restore').isHidden(), true);

    // Its autosave has nothing to send either, however long it waits.
    await idle.clock.runFor(15000);
    await requestsReported(idle);
    assert.equal(idleSaves.length, 0);
    assert.equal((await readRaw(name)).text, 'first version, edited');

    // A tab with unsaved text hears of it at once, and is told when; the
    // focus stays in its text.
    const notice = busy.locator('#conflict');
    await notice.waitFor();
    assert.equal(await busy.evaluate(() => document.activeElement.id), 'content');
    assert.match(await notice.textContent(), /another version was stored at \d\d:\d\d/);
    assert.equal(await content(busy).inputValue(), 'first version and unsaved words');
    // The one draft of the post is the busy tab's: the idle one made none.
    const draft = await idle.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(name));
    assert.equal(draft.text, 'first version and unsaved words');
    await context.close();
  });

  it('asks for the stored version on focus and every 30 s, and follows it or warns at once', async () => {
    const name = fresh('checked');
    await writePost(name, 'v1');
    const clean = await newPage();
    const edited = await newPage();
    for (const page of [clean, edited]) {
      await page.clock.install();
      await page.goto(pageOf(name));
    }
    await edited.locator('#autosave').uncheck();
    await typeAtEnd(edited, ' and my unsaved words');

    // A write from elsewhere; coming back to the page finds it.
    const v2 = await writePost(name, 'v2 from a script');
    await clean.evaluate(() => window.dispatchEvent(new Event('focus')));
    await state(clean).filter({ hasText: /^Updated: changed elsewhere at / }).waitFor();
    await eventually(() => content(clean).inputValue(), 'v2 from a script');

    // Without focus, the check every 30 s finds it too: under unsaved text the
    // notice shows before any save and says when, and Esc in the text goes to it.
    await edited.clock.runFor(30000);
    const notice = edited.locator('#conflict');
    await notice.waitFor();
    assert.equal(await edited.evaluate(() => document.activeElement.id), 'content');
    await content(edited).press('Escape');
    await eventually(() => edited.evaluate(() => document.activeElement.id), 'conflict');
    assert.match(await notice.textContent(), /another version was stored by \d\d:\d\d/);
    assert.equal(await content(edited).inputValue(), 'v1 and my unsaved words');
    assert.deepEqual(
      await notice.getByRole('button').allTextContents(),
      ['Compare', 'Save mine over theirs', 'Load theirs (mine kept as a draft)'],
    );

    // Load theirs keeps mine as a draft, offered back.
    await edited.getByRole('button', { name: 'Load theirs (mine kept as a draft)' }).click();
    await eventually(() => content(edited).inputValue(), 'v2 from a script');
    await edited.locator('#restore').waitFor();
    const draft = await edited.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(name));
    assert.equal(draft.text, 'v1 and my unsaved words');
    assert.equal((await readRaw(name)).etag, v2);

    // Restoring that draft over text typed since keeps what it replaces, offered back in turn.
    await typeAtEnd(edited, ', typed since');
    await edited.locator('#restore-draft').click();
    await eventually(() => content(edited).inputValue(), 'v1 and my unsaved words');
    await edited
      .locator('#restore-question')
      .filter({ hasText: /^The text you had at .+ is kept as a draft\. Restore it\?$/ })
      .waitFor();
    await edited.locator('#restore-draft').click();
    await eventually(() => content(edited).inputValue(), 'v2 from a script, typed since');
    await edited.locator('#restore-question').filter({ hasText: /kept as a draft/ }).waitFor();
    await clean.context().close();
    await edited.context().close();
  });

  it('says plainly that a name is new, and offers the name it most likely meant', async () => {
    const name = fresh('Groceries');
    await writePost(name, 'milk');
    const page = await newPage();
    await page.goto(pageOf(name));
    await content(page).waitFor();
    assert.equal(await page.locator('#new-name').isHidden(), true, 'a stored post is not new');

    // Only the case differs from a name this browser opened.
    await page.goto(pageOf(name.toLowerCase()));
    await page.locator('#new-name').filter({ hasText: /^No post is stored under this name yet/ }).waitFor();
    const meant = page.locator('#lookalike-link');
    assert.equal(await meant.textContent(), name);
    await page.evaluate(axeSource);
    await assertAccessible(page, 'a new name like an opened one', ['#lookalike-link']);
    await Promise.all([page.waitForURL(pageOf(name)), meant.click()]);
    await eventually(() => content(page).inputValue(), 'milk');

    // A blank around a name, as a phone keyboard adds.
    await page.goto(pageOf(`${name} `));
    await page.locator('#lookalike').waitFor();
    assert.equal(await meant.textContent(), name);

    // A name nothing resembles is only said to be new.
    await page.goto(pageOf(fresh('unlike anything')));
    await page.locator('#new-name').waitFor();
    assert.equal(await page.locator('#lookalike').isHidden(), true);

    // The home page's field drops blanks around the name before it opens it.
    await page.goto(`${origin}/`);
    await page.locator('#open-name').fill(`  ${name} `);
    await Promise.all([page.waitForURL(pageOf(name)), page.keyboard.press('Enter')]);
    await page.context().close();
  });

  it('keeps every key typed through a refused autosave, a 30 s check and a focus event', async () => {
    const name = fresh('typing on');
    await writePost(name, 'start');
    const page = await openOnItsClock(name);
    let expected = 'start';
    const typeOn = async (text) => {
      await page.keyboard.type(text, { delay: 5 });
      expected += text;
    };
    await content(page).focus();
    await page.keyboard.press('Control+End');
    await typeOn(' one');
    // Another writer stored a version: the autosave of what was typed is refused.
    await writePost(name, 'theirs, first');
    await page.clock.runFor(15000);
    await page.locator('#conflict').waitFor();
    await typeOn(' two');
    // Two more versions elsewhere, found by the 30 s check and by coming back
    // to the page while the keys go on.
    const finders = [
      ['check', () => page.clock.runFor(30000)],
      ['focus', () => page.evaluate(() => window.dispatchEvent(new Event('focus')))],
    ];
    for (const [label, find] of finders) {
      await writePost(name, `theirs, ${label}`);
      const asked = page.waitForResponse((r) => r.url().startsWith(`${origin}/raw/`));
      await Promise.all([typeOn(` while the ${label} runs`), find(), asked]);
      await typeOn(` after the ${label}`);
    }
    await eventually(() => content(page).inputValue(), expected, 'every key is in the text');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'content');
    await page.context().close();
  });

  it('lets two people merge: Compare saves against their version, and the other learns of it', async () => {
    const name = fresh('two people');
    await writePost(name, 'shared start');
    const [alice, bob] = [await newPage(), await newPage()];
    for (const page of [alice, bob]) {
      await page.clock.install();
      await page.goto(pageOf(name));
      await page.locator('#autosave').uncheck();
    }
    await typeAtEnd(bob, ', bob was here');
    await typeAtEnd(alice, ', alice was here');
    await alice.keyboard.press('Control+S');
    await state(alice).filter({ hasText: /^Saved$/ }).waitFor();

    await bob.clock.runFor(30000);
    await bob.locator('#conflict').waitFor();
    await bob.getByRole('button', { name: 'Compare' }).click();
    // The panes are named after what they hold.
    const mine = bob.getByRole('textbox', { name: 'Yours, not saved' });
    const theirs = bob.getByRole('textbox', { name: /^Theirs, stored by \d\d:\d\d/ });
    assert.equal(await mine.inputValue(), 'shared start, bob was here');
    assert.equal(await theirs.inputValue(), 'shared start, alice was here');
    // Below them, the lines in which they differ, marked; kept up to date while Bob types.
    const differences = bob.getByRole('region', { name: /^What differs/ });
    const marked = () => differences.locator('del, ins').allTextContents();
    await eventually(marked, ['− shared start, alice was here\n', '+ shared start, bob was here\n']);
    await bob.evaluate(axeSource);
    await assertAccessible(bob, 'Compare with its differences', []);
    await mine.fill('shared start, alice was here, bob was here');
    await bob.clock.runFor(1000);
    await eventually(marked, ['− shared start, alice was here\n', '+ shared start, alice was here, bob was here\n']);
    await bob.locator('#save').click();
    await state(bob).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, 'shared start, alice was here, bob was here');
    assert.equal(await bob.locator('#conflict').isHidden(), true);
    assert.equal(await differences.isHidden(), true);
    assert.equal(await bob.getByRole('textbox', { name: 'Text of the post' }).isVisible(), true);

    // Alice's page does not go on saying "Saved" over a text that is gone:
    // once that is no longer news it says when it saved, until the check
    // every 30 s finds Bob's text.
    await alice.clock.runFor(5000);
    await state(alice).filter({ hasText: /^Saved at \d\d:\d\d/ }).waitFor();
    await alice.clock.runFor(30000);
    await state(alice).filter({ hasText: /^Updated: changed elsewhere at / }).waitFor();
    await eventually(() => content(alice).inputValue(), 'shared start, alice was here, bob was here');
    await alice.context().close();
    await bob.context().close();
  });

  it('keeps an offered draft while the user types and autosaves, until they choose', async () => {
    const name = fresh('offered');
    const version = await writePost(name, 'stored text');
    const page = await newPage();
    await page.goto(`${origin}/`);
    await page.evaluate(
      ([key, draft]) => localStorage.setItem(key, JSON.stringify(draft)),
      [draftKey(name), { text: 'stored text and old unsaved work', at: Date.now() - 60000, version }],
    );
    await page.goto(pageOf(name));
    await page.locator('#restore').waitFor();
    assert.equal(await page.locator('#autosave').isChecked(), true);
    // The text has the focus: a key goes into it, and autosave saves it.
    await page.keyboard.type('!');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor({ timeout: 10000 });
    assert.equal((await readRaw(name)).text, 'stored text!');
    const kept = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(name));
    assert.equal(kept.text, 'stored text and old unsaved work');

    // Restoring builds on the version it was made against, which has moved: the user decides.
    await page.locator('#restore-draft').click();
    await eventually(() => content(page).inputValue(), 'stored text and old unsaved work');
    await page.locator('#conflict').waitFor();
    await page.getByRole('button', { name: 'Save mine over theirs' }).click();
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, 'stored text and old unsaved work');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), draftKey(name)), null);
    await page.context().close();
  });

  it('keeps a draft per tab, offers each back after a crash, and keeps a few per name', async () => {
    const name = fresh('tabs');
    await writePost(name, 'stored');
    const context = await newContext();
    const tabs = [await context.newPage(), await context.newPage()];
    for (const [i, tab] of tabs.entries()) {
      await tab.goto(pageOf(name));
      await tab.locator('#autosave').uncheck();
      await typeAtEnd(tab, ` and tab ${i}`);
      await tab.waitForFunction(
        ([key, text]) => localStorage.getItem(key)?.includes(text),
        [draftKey(name), `stored and tab ${i}`],
      );
    }
    for (const tab of tabs) {
      const renderer = await context.newCDPSession(tab);
      const crashed = tab.waitForEvent('crash');
      renderer.send('Page.crash').catch(() => {});
      await crashed;
    }

    // A new tab offers the crashed tabs' texts one after the other, newest first.
    const again = await context.newPage();
    await again.goto(pageOf(name));
    for (const i of [1, 0]) {
      await again.locator('#restore').waitFor();
      await again.locator('#restore-draft').click();
      await eventually(() => content(again).inputValue(), `stored and tab ${i}`);
    }
    const question = again.locator('#restore-question');
    await question.filter({ hasText: /^The text you had at .+ is kept as a draft/ }).waitFor();
    await again.evaluate(axeSource);
    await assertAccessible(again, 'a closed tab\'s draft offered', []);
    await again.locator('#discard-draft').click();
    await again.locator('#restore').waitFor({ state: 'hidden' });

    // Drafts of tabs long closed do not pile up: a few per name are kept.
    await again.evaluate((key) => {
      const others = {};
      const at = Date.now() - 60000;
      for (let i = 0; i < 8; i++) others[`closed${i}`] = { text: `closed ${i}`, at: at + i, version: '' };
      const top = { text: 'closed top', at: at - 10000, version: '', tab: 'top' };
      localStorage.setItem(key, JSON.stringify({ ...top, others }));
    }, draftKey(name));
    await typeAtEnd(again, ' typed on');
    // The draft is written as the keys come, so the first key already prunes the others.
    await eventually(
      () => again.evaluate((key) => JSON.parse(localStorage.getItem(key)).text, draftKey(name)),
      'stored and tab 0 typed on',
    );
    await eventually(
      () => again.evaluate((key) => Object.keys(JSON.parse(localStorage.getItem(key)).others).length, draftKey(name)),
      4,
    );
    const kept = await again.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(name));
    assert.equal(kept.text, 'stored and tab 0 typed on', 'the tab\'s own draft');
    assert.deepEqual(Object.keys(kept.others).sort(), ['closed4', 'closed5', 'closed6', 'closed7']);
    await context.close();
  });

  it('previews the text as sanitised Markdown, with no inline script run, and keeps it raw', async () => {
    const name = fresh('markdown');
    const text = [
      '# Shopping',
      '',
      '| item | count |',
      '|------|-------|',
      '| milk | 2 |',
      '',
      '```js',
      'if (a < b) run();',
      '```',
      '',
      '<img src="x" onerror="window.attacked = 1">',
      '',
      '[a link](javascript:window.attacked=2)',
      '',
    ].join('\n');
    await writePost(name, text);
    for (const [colorScheme, width] of [['light', 1280], ['dark', 375]]) {
      const page = await newPage({ viewport: { width, height: 800 }, colorScheme });
      const answer = await page.goto(pageOf(name));
      assert.match(answer.headers()['content-security-policy'], /script-src 'self'/);
      await page.getByRole('button', { name: 'Preview' }).click();
      const preview = page.getByRole('region', { name: /^Preview/ });
      await preview.locator('h1', { hasText: 'Shopping' }).waitFor();
      assert.deepEqual(await preview.locator('td').allTextContents(), ['milk', '2']);
      assert.equal(await preview.locator('pre code').textContent(), 'if (a < b) run();\n');
      assert.equal(await preview.locator('img, script, [onerror]').count(), 0);
      assert.equal(await preview.locator('a[href^="javascript:"]').count(), 0);
      assert.equal(await content(page).isHidden(), true);
      assert.equal(await page.evaluate(() => window.attacked), undefined);
      // The page refuses inline scripts.
      await page.addScriptTag({ content: 'window.attacked = 3' }).catch(() => {});
      assert.equal(await page.evaluate(() => window.attacked), undefined);
      await page.evaluate(axeSource);
      await assertAccessible(page, `the preview, ${colorScheme}, ${width} px`, []);

      // Off again: the text as it was, unsaved nothing, and the raw view raw.
      await page.getByRole('button', { name: 'Preview' }).click();
      await content(page).waitFor();
      assert.equal(await content(page).inputValue(), text);
      assert.equal(await state(page).textContent(), 'No unsaved changes');
      // (The script's form sends its line breaks as CR LF.)
      assert.equal((await readRaw(name)).text, text.replaceAll('\n', '\r\n'));
      await page.context().close();
    }
  });

  it('saves a restored draft against its own version, so a colleague is not overwritten', async () => {
    const name = fresh('colleague');
    const v1 = await writePost(name, 'version one');
    const page = await newPage();
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    await typeAtEnd(page, ' with my draft');
    await page.waitForFunction((key) => localStorage.getItem(key) !== null, draftKey(name));
    const draft = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(name));
    assert.equal(draft.version, v1, 'the draft records its base');
    await page.close();

    await writePost(name, 'version two, by a colleague', v1);
    const again = await page.context().newPage();
    const saves = watchSaves(again);
    await again.goto(pageOf(name));
    await again.locator('#restore-draft').click();
    await eventually(() => content(again).inputValue(), 'version one with my draft');
    await again.keyboard.press('Control+S');
    await again.locator('#conflict').waitFor();
    assert.equal(saves.at(-1)?.headers()['if-match'], v1);
    assert.equal((await readRaw(name)).text, 'version two, by a colleague');
    await again.context().close();
  });

  it('refuses a draft that does not fit and leaves the drafts of other posts alone', async () => {
    const [small, big] = [fresh('small'), fresh('big')];
    const page = await newPage();
    // A browser without IndexedDB, where long drafts go otherwise.
    await page.addInitScript(() => Object.defineProperty(window, 'indexedDB', { value: undefined }));
    await page.goto(pageOf(big));
    await page.locator('#autosave').uncheck();
    const smallDraft = { text: 'unsaved words of another post', at: Date.now(), version: '' };
    await page.evaluate(
      ([key, draft]) => {
        localStorage.setItem(key, JSON.stringify(draft));
        // Fill the storage up to its quota.
        for (let size = 1 << 20, i = 0; size >= 1024; ) {
          try {
            localStorage.setItem(`filler ${i++}`, 'x'.repeat(size));
          } catch (_) {
            size >>= 1;
          }
        }
      },
      [draftKey(small), smallDraft],
    );
    await content(page).fill('y'.repeat(200000));
    await page.locator('#draft-note', { hasText: 'This text is too long to be kept in this browser' }).waitFor();
    assert.deepEqual(await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), draftKey(small)), smallDraft);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), draftKey(big)), null);
    await page.context().close();
  });

  it('tells whether a save whose answer was lost landed, and builds on it', async () => {
    const name = fresh('lost answer');
    const page = await openOnItsClock(name);
    await page.locator('#autosave').uncheck();
    // The save reaches the service, which stores it; its answer never comes back.
    let held = null;
    await page.route(`${origin}/api/post`, async (route) => {
      held = await route.fetch();
      await new Promise(() => {});
    }, { times: 1 });
    await typeAtEnd(page, 'first words');
    await page.locator('#save').click();
    while (held === null) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal((await readRaw(name)).text, 'first words');
    await page.clock.pauseAt(Date.now() + 31000);
    await state(page).filter({ hasText: /^No answer yet: the save may still arrive$/ }).waitFor();

    // Typed on and saved before the page looked: the refusal is its own text.
    await typeAtEnd(page, ', and more');
    await page.keyboard.press('Control+S');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(await page.locator('#conflict').isHidden(), true);
    assert.equal((await readRaw(name)).text, 'first words, and more');
    await page.context().close();
  });

  it('autosaves what was typed during a rate-limit wait once it ends', async () => {
    const name = fresh('after the wait');
    const page = await openOnItsClock(name);
    // The first save meets the limit, with two minutes left in the window.
    const reset = String(Math.ceil(Date.now() / 1000) + 120);
    await page.route(`${origin}/api/post`, (route) =>
      route.fulfill({ status: 429, headers: { 'X-Ratelimit-Reset': reset }, contentType: 'application/json', body: '{}' }),
    { times: 1 });
    await typeAtEnd(page, 'typed before');
    await page.clock.runFor(15000);
    await state(page).filter({ hasText: /^Limit exceeded/ }).waitFor();
    await page.keyboard.type(', and during the wait');
    await page.clock.runFor(150000);
    // Saved during the run, so perhaps no longer news by its end.
    await state(page).filter({ hasText: /^Saved( at |$)/ }).waitFor();
    assert.equal((await readRaw(name)).text, 'typed before, and during the wait');
    await page.context().close();
  });

  it('takes a text stored with CR LF as it is, with nothing unsaved', async () => {
    const name = fresh('crlf');
    await writePost(name, 'first line');
    const page = await openOnItsClock(name);
    const saves = watchSaves(page);
    await writePost(name, 'first line\r\nsecond line\r\n');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await state(page).filter({ hasText: /^Updated: changed elsewhere at / }).waitFor();
    assert.equal(await content(page).inputValue(), 'first line\nsecond line\n');
    await page.clock.runFor(15000);
    await requestsReported(page);
    assert.equal(saves.length, 0, 'nothing to save');
    assert.match(await state(page).textContent(), /^Updated: changed elsewhere at /);
    assert.equal((await readRaw(name)).text, 'first line\r\nsecond line\r\n');
    await page.context().close();
  });

  it('autosaves during steady typing, at most every 10 s', async () => {
    const name = fresh('steady');
    const page = await openOnItsClock(name);
    const saves = watchSaves(page);
    // A key a second for 25 s; the second of each save.
    const savedAt = [];
    for (let second = 0; second < 25; second++) {
      await page.keyboard.type('k');
      await page.clock.runFor(1000);
      while (savedAt.length < saves.length) savedAt.push(second);
    }
    assert.ok(savedAt.length >= 2 && savedAt.length <= 3, `saves at ${savedAt} s of 25 s of typing`);
    assert.ok(savedAt[0] <= 10, `the first save ${savedAt[0]} s after the first key`);
    await state(page).filter({ hasText: /^(Saved|Unsaved changes)$/ }).waitFor();
    await page.clock.runFor(2500);
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal((await readRaw(name)).text, 'k'.repeat(25));
    await page.context().close();
  });

  it('counts the autosaves of all tabs of the browser against one budget', async () => {
    const context = await newContext();
    const [first, second] = [await context.newPage(), await context.newPage()];
    const [one, two] = [fresh('budget one'), fresh('budget two')];
    const start = Date.now();
    for (const [page, name] of [[first, one], [second, two]]) {
      await page.clock.install({ time: start });
      await page.goto(pageOf(name));
    }
    // 99 autosaves in the last minutes, by pages of this browser.
    await first.evaluate(() => {
      const now = Date.now();
      const starts = Array.from({ length: 99 }, (_, i) => now - 200000 + i * 1000);
      localStorage.setItem('quillary.autosave-starts', JSON.stringify(starts));
    });
    const [firstSaves, secondSaves] = [watchSaves(first), watchSaves(second)];
    await first.keyboard.type('the hundredth');
    await first.clock.runFor(2500);
    await state(first).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(firstSaves.length, 1);

    await second.keyboard.type('over the budget');
    await second.clock.runFor(15000);
    await requestsReported(second);
    assert.equal(secondSaves.length, 0, 'the other tab used the budget up');
    assert.equal(await state(second).textContent(), 'Unsaved changes');
    // The oldest start leaves the window after 100 s: then it saves.
    await second.clock.runFor(100000);
    // The save comes near the end of those 100 s; "Saved" may have become "Saved at …" since.
    await state(second).filter({ hasText: /^Saved( at |$)/ }).waitFor();
    assert.equal(secondSaves.length, 1);
    await context.close();
  });

  it('remembers the autosave switch per post and tells a new post from a stored one', async () => {
    const [quiet, other] = [fresh('switch off'), fresh('switch default')];
    const page = await newPage();
    await page.goto(pageOf(quiet));
    assert.equal(await page.locator('#new-note').textContent(), 'New post: not saved yet');
    assert.equal(await page.locator('#raw-link').isHidden(), true, 'no link to a text not stored');
    assert.equal(await page.locator('#download').isHidden(), true);
    assert.notEqual(await state(page).getAttribute('data-kind'), 'saved');
    await page.locator('#autosave').uncheck();
    await typeAtEnd(page, 'now stored');
    await page.keyboard.press('Control+S');
    await state(page).filter({ hasText: /^Saved$/ }).waitFor();
    assert.equal(await page.locator('#new-note').isHidden(), true);
    assert.equal(await page.locator('#raw-link').isVisible(), true);
    const download = page.waitForEvent('download');
    await page.locator('#download').click();
    assert.equal((await download).suggestedFilename().startsWith('switch off'), true);

    await page.goto(pageOf(other));
    assert.equal(await page.locator('#autosave').isChecked(), true, 'the default for another post');
    await page.goto(pageOf(quiet));
    assert.equal(await page.locator('#autosave').isChecked(), false, 'the choice made for this post');
    await page.context().close();
  });

  it('says in words that a claimed name refuses its saves, with the text still in hand', async () => {
    const name = fresh('claimed');
    const version = await writePost(name, 'theirs');
    const claim = await fetch(`${origin}/api/claim`, {
      method: 'POST',
      headers: { 'If-Match': version },
      body: new URLSearchParams({ name }),
    });
    assert.equal(claim.status, 200, await claim.text());
    const page = await newPage();
    await page.goto(pageOf(name));
    await page.locator('#autosave').uncheck();
    await typeAtEnd(page, ' and mine');
    await page.locator('#save').click();
    await state(page).filter({ hasText: /^Not saved: this name is protected: changes need its edit key$/ }).waitFor();
    assert.equal(await content(page).inputValue(), 'theirs and mine');
    assert.equal((await readRaw(name)).text, 'theirs');
    await page.context().close();
  });

  it('shows what Tab does with a switch, and no Ctrl+S on a touch screen', async () => {
    const name = fresh('keys');
    const page = await newPage();
    await page.goto(pageOf(name));
    assert.equal(
      await content(page).evaluate((area) => document.getElementById(area.getAttribute('aria-describedby')).innerText),
      'Esc, then Tab, moves on from the text.',
    );
    await page.getByLabel('Tab key writes a tab').uncheck();
    await content(page).focus();
    await page.keyboard.press('Tab');
    await eventually(() => page.evaluate(() => document.activeElement.id !== 'content'), true, 'Tab moved on');
    assert.equal(await content(page).inputValue(), '');
    await page.reload();
    assert.equal(await page.getByLabel('Tab key writes a tab').isChecked(), false);
    await page.context().close();

    const phone = await newPage({ viewport: { width: 375, height: 740 }, hasTouch: true, isMobile: true });
    await phone.goto(pageOf(name));
    assert.equal(await phone.locator('#shortcut').isHidden(), true);
    await phone.context().close();
  });

  it('passes the accessibility checks, with 3:1 edges on what takes input, in both themes and widths', async () => {
    const name = fresh('accessible');
    await writePost(name, 'their text');
    for (const colorScheme of ['light', 'dark']) {
      for (const width of [1280, 375]) {
        const page = await newPage({ viewport: { width, height: 800 }, colorScheme });
        await page.goto(`${origin}/`);
        await page.evaluate(axeSource);
        await assertAccessible(page, `home, ${colorScheme}, ${width} px`, ['#open-name']);

        await page.goto(pageOf(name));
        await page.locator('#autosave').uncheck();
        await typeAtEnd(page, ' and mine');
        await writePost(name, `their text, ${colorScheme} ${width}`);
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await page.locator('#conflict').waitFor();
        await page.getByRole('button', { name: 'Compare' }).click();
        await page.locator('#theirs-pane').waitFor();
        await page.evaluate(axeSource);
        const controls = ['#content', '#theirs', '#copy', '#keep-mine'];
        await assertAccessible(page, `post, ${colorScheme}, ${width} px`, controls);
        await page.screenshot({ path: path.join(artifactDir, `compare-${colorScheme}-${width}.png`), fullPage: true });
        await page.context().close();
      }
    }
  });

  // Last, since it uses up this client's requests for the window.
  it('announces the countdown once and then counts down silently', async () => {
    const page = await newPage();
    await page.goto(pageOf(fresh('limited')));
    await page.locator('#autosave').uncheck();
    for (let i = 0; i < 151; i++) {
      if ((await fetch(`${origin}/api/health`)).status === 429) break;
    }
    // Every change to what a screen reader reads out, from now on.
    await page.evaluate(() => {
      window.spoken = [];
      const live = document.querySelectorAll('[aria-live], [role="status"], [role="alert"], output');
      const observer = new MutationObserver(() => {
        for (const region of live) {
          if (region.textContent !== region.dataset.lastSpoken) {
            region.dataset.lastSpoken = region.textContent;
            window.spoken.push(region.textContent);
          }
        }
      });
      for (const region of live) observer.observe(region, { childList: true, characterData: true, subtree: true });
    });
    await page.keyboard.type('refused');
    await page.locator('#save').click();
    const counting = /^Limit exceeded: you can save again in/;
    await state(page).filter({ hasText: counting }).waitFor();
    // Two more seconds counted down, each shown.
    for (let tick = 0; tick < 2; tick++) {
      const shown = await state(page).textContent();
      await page.waitForFunction((text) => document.getElementById('state').textContent !== text, shown);
    }
    const spoken = await page.evaluate(() => window.spoken);
    assert.equal(spoken.filter((text) => counting.test(text)).length, 1, `read out: ${JSON.stringify(spoken)}`);
    await page.context().close();
  });
});

// axe-core's checks of the page (WCAG 2 A and AA) find nothing, and the
// edges of `controls` stand out 3:1 against what is around them.
async function assertAccessible(page, where, controls) {
  const result = await page.evaluate(async () => {
    const found = await globalThis.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] });
    return found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(result, [], `axe-core on ${where}`);
  const ratios = await page.evaluate((selectors) => {
    const channel = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const luminance = (color) => {
      const [r, g, b] = color.match(/[\d.]+/g).map(Number);
      return 0.2126 * channel(r / 255) + 0.7152 * channel(g / 255) + 0.0722 * channel(b / 255);
    };
    const backdrop = (element) => {
      for (let e = element.parentElement; e; e = e.parentElement) {
        const color = getComputedStyle(e).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(color) && color !== 'transparent') return color;
      }
      return 'rgb(255, 255, 255)';
    };
    return selectors.map((selector) => {
      const element = document.querySelector(selector);
      const style = getComputedStyle(element);
      const edge = luminance(style.borderTopColor);
      const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      const outside = ratio(edge, luminance(backdrop(element)));
      return [selector, Math.min(outside, ratio(edge, luminance(style.backgroundColor)))];
    });
  }, controls);
  for (const [selector, ratio] of ratios) assert.ok(ratio >= 3, `${selector} on ${where}: edge ${ratio.toFixed(2)}:1`);
}
