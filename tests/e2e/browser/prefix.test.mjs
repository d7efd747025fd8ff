// Drives the pages in headless Chromium through Debian's nginx with the site
// deploy/nginx/quillary-prefix.conf, which serves the service under /notes/:
// the pages' styles, scripts and favicon, saving, the post's link and the
// home page's field must all stay under the prefix.
//
//   node prefix.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR NGINX_SCRIPT
//
// The MYSQL_* settings come from the environment; CHROMIUM may name the browser.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import { chromiumFlags, eventually, findChromium, readPost, startService, stopService } from './service.mjs';

const [binary, srcDir, artifactDir, nginxScript] = process.argv.slice(2);
if (!binary || !srcDir || !artifactDir || !nginxScript) {
  console.error('usage: node prefix.test.mjs QUILLARY_BINARY SRC_DIR ARTIFACT_DIR NGINX_SCRIPT');
  process.exit(2);
}

function sparePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe('pages under a path prefix behind nginx', () => {
  const nginxDir = path.join(artifactDir, 'nginx');
  let origin;
  let site;
  let service;
  let browser;
  const outside = [];
  const failed = [];
  const scriptErrors = [];

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    page.on('request', (request) => {
      const url = request.url();
      if (url !== site && !url.startsWith(`${site}/`)) outside.push(url);
    });
    page.on('response', (response) => {
      if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`);
    });
    page.on('pageerror', (error) => scriptErrors.push(String(error)));
    return page;
  }

  before(async () => {
    fs.mkdirSync(artifactDir, { recursive: true });
    const port = await sparePort();
    origin = `http://127.0.0.1:${port}`;
    site = `${origin}/notes`;
    execFileSync(nginxScript, ['start', nginxDir, String(port), 'quillary-prefix.conf'], { stdio: 'inherit' });
    service = await startService(binary, srcDir, artifactDir, {
      DOMAIN_BASE: site,
      TRUSTED_PROXIES: '127.0.0.1',
    });
    browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
  });

  after(async () => {
    await browser?.close();
    await stopService(service);
    execFileSync(nginxScript, ['stop', nginxDir], { stdio: 'inherit' });
    assert.deepEqual(outside, [], 'requests that left the prefix');
    assert.deepEqual(failed, [], 'requests that failed');
    assert.deepEqual(scriptErrors, [], 'script errors on the pages');
  });

  const name = `under a prefix? #${process.pid}`;
  const text = 'Saved under /notes/ <b>as text</b>';

  it('loads the post page with its files, saves, and shows the link under the prefix', async () => {
    const page = await newPage();
    const loaded = [];
    page.on('response', (response) => loaded.push(new URL(response.url()).pathname));
    await page.goto(`${site}/${encodeURIComponent(name)}`);
    await page.locator('h1', { hasText: name }).waitFor();
    // The icon may come after the load event.
    for (const file of ['quillary.css', 'editor/main.js', 'favicon.svg']) {
      await eventually(() => loaded.includes(`/notes/static/${file}`), true, `${file} was loaded`);
    }
    // The style sheet applies, and the editor's script runs.
    assert.notEqual(await page.locator('header').evaluate((e) => getComputedStyle(e).display), 'inline');
    assert.equal(await page.locator('#state').textContent(), 'No unsaved changes');

    await page.locator('#content').fill(text);
    const answer = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.locator('#save').click();
    assert.equal((await answer).url(), `${site}/api/post`);
    await page.locator('#state', { hasText: /^Saved$/ }).waitFor();
    assert.equal((await readPost(`${site}/api/post`, name)).content, text);

    const link = `${site}/${encodeURIComponent(name).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)}`;
    assert.equal(await page.locator('#post-link').textContent(), link);
    assert.equal(await page.locator('#post-link').getAttribute('href'), link);
    await page.goto(link);
    assert.equal(await page.locator('#content').inputValue(), text);
    await page.screenshot({ path: path.join(artifactDir, 'post-under-prefix.png') });
    await page.context().close();
  });

  it('leads from the post page home and opens a post from the home page field', async () => {
    const page = await newPage();
    await page.goto(`${site}/${encodeURIComponent(name)}`);
    await Promise.all([page.waitForURL(`${site}/`), page.locator('header a').first().click()]);
    assert.equal(await page.locator('body').getAttribute('data-page'), 'HomePage');
    await page.locator('#open-name').fill(name);
    await Promise.all([page.waitForURL(`${site}/${encodeURIComponent(name)}`), page.keyboard.press('Enter')]);
    assert.equal(await page.locator('#content').inputValue(), text);
    await page.context().close();
  });

  it('follows the redirects of a bare prefix and of a trailing slash', async () => {
    const page = await newPage();
    await page.goto(origin + '/notes');
    assert.equal(page.url(), `${site}/`);
    await page.goto(`${site}/${encodeURIComponent(name)}/`);
    assert.equal(page.url(), `${site}/${encodeURIComponent(name)}`);
    await page.context().close();
    // The redirects themselves answered 301: not failures.
    assert.deepEqual(failed, []);
  });
});
