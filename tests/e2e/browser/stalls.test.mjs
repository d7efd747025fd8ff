// The editor when a save gets no answer, on the page's real clock: a
// database that stops answering (its server frozen with SIGSTOP), and a proxy
// in front of the service that takes requests and never answers them. Either
// way the save settles within about 30 s: the page says what it knows, Save
// works again, and the text is in the draft.
//
//   node stalls.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR
//
// The MYSQL_* settings and the test's MariaDB (QUILLARY_TEST_MARIADB_DATADIR)
// come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, it } from 'node:test';

import { serviceAndBrowser } from './service.mjs';

const [binary, srcDir, artifactDir] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir) {
  console.error('usage: node stalls.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR');
  process.exit(2);
}

const service = 'http://127.0.0.1:8080';

// Freezes the test's MariaDB server until the returned function lets it go on.
function freezeMariadb() {
  const dir = process.env.QUILLARY_TEST_MARIADB_DATADIR;
  if (!dir) throw new Error('QUILLARY_TEST_MARIADB_DATADIR is not set; run the tests with scripts/test.sh');
  const pid = Number(fs.readFileSync(path.join(dir, 'mariadb.pid'), 'utf8'));
  process.kill(pid, 'SIGSTOP');
  return () => process.kill(pid, 'SIGCONT');
}

// A proxy in front of the service. `policy(request)` says what it does with
// each request: 'pass' it on, keep it 'silent' (take it and never answer), or
// pass it on and hold the answer back for a number of ms.
async function startProxy() {
  const proxy = { policy: () => 'pass' };
  const silenced = [];
  const server = http.createServer((request, response) => {
    const how = proxy.policy(request);
    if (how === 'silent') {
      silenced.push(response);
      return;
    }
    const onward = http.request(`${service}${request.url}`, { method: request.method, headers: request.headers });
    onward.on('response', (answer) => {
      setTimeout(() => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      }, how === 'pass' ? 0 : how);
    });
    onward.on('error', () => response.destroy());
    request.pipe(onward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.origin = `http://127.0.0.1:${server.address().port}`;
  proxy.close = () => {
    for (const response of silenced) response.destroy();
    server.closeAllConnections();
    server.close();
  };
  return proxy;
}

// Writes a post as another client would.
async function writePost(name, content) {
  const form = new FormData();
  form.append('name', name);
  form.append('content', content);
  const answer = await fetch(`${service}/api/post`, { method: 'POST', body: form });
  assert.equal(answer.status, 200, `writing ${name}: ${await answer.text()}`);
}

// What goes wrong once Save is clicked on a page opened through the proxy.
const stalls = {
  'the database is frozen': () => freezeMariadb(),
  'a proxy takes every request and never answers': (proxy) => {
    proxy.policy = () => 'silent';
  },
  // 25 s for the refusal, then the reads that would tell what is stored hang.
  'the refusal comes late and the stored text cannot be read': async (proxy, name) => {
    await writePost(name, 'theirs, stored meanwhile');
    let refused = false;
    proxy.policy = (request) => {
      if (refused) return 'silent';
      refused = request.method === 'POST';
      return refused ? 25000 : 'pass';
    };
  },
};

describe('a save without an answer', () => {
  const suite = serviceAndBrowser(binary, srcDir, artifactDir);

  for (const [label, stall] of Object.entries(stalls)) {
    it(`settles within about 30 s when ${label}`, async () => {
      const proxy = await startProxy();
      const name = `stalled ${process.pid} ${label}`;
      const context = await suite.browser.newContext();
      const page = await context.newPage();
      page.on('pageerror', (error) => suite.scriptErrors.push(String(error)));
      await page.goto(`${proxy.origin}/${encodeURIComponent(name)}`);
      await page.locator('#autosave').uncheck();
      await page.locator('#content').fill('typed before the stall');
      const release = (await stall(proxy, name)) ?? (() => {});
      try {
        await page.locator('#save').click();
        const started = Date.now();
        const state = page.locator('#state');
        await state.filter({ hasText: /^Saving…$/ }).waitFor();
        await state.filter({ hasText: /^(No answer yet|Not saved|Changed elsewhere)/ }).waitFor({ timeout: 60000 });
        const seconds = (Date.now() - started) / 1000;
        assert.ok(seconds < 40, `settled after ${seconds} s`);
        assert.equal(await page.locator('#save').isEnabled(), true, 'Save works again');
        const draftKey = `quillary.draft.${name}`;
        const draft = await page.evaluate((key) => JSON.parse(localStorage.getItem(key))?.text, draftKey);
        assert.equal(draft, 'typed before the stall');
      } finally {
        release();
        proxy.close();
        await context.close();
      }
    });
  }
});
