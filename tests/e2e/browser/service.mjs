// What the browser tests share: the service as a child process, Debian's
// Chromium, and reading a post back through the API.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { isDeepStrictEqual } from 'node:util';

import { chromium } from 'playwright-core';

export const chromiumFlags = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function findChromium() {
  const candidates = [];
  if (process.env.CHROMIUM) candidates.push(process.env.CHROMIUM);
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir) candidates.push(path.join(dir, 'chromium'), path.join(dir, 'chromium-browser'));
  }
  candidates.push('/usr/bin/chromium');
  const found = candidates.find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
  if (!found) throw new Error('chromium not found: install it or set CHROMIUM');
  return found;
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Reads `read()` until it gives `expected` (a value, or a pattern that its
// text matches), and fails with the last value read once `timeout` ms have
// passed. For what a page shows after an event that it handles asynchronously.
export async function eventually(read, expected, message, timeout = 15000) {
  const holds = (value) => (expected instanceof RegExp ? expected.test(value) : isDeepStrictEqual(value, expected));
  const deadline = Date.now() + timeout;
  let value = await read();
  while (!holds(value) && Date.now() < deadline) {
    await sleep(25);
    value = await read();
  }
  if (expected instanceof RegExp) assert.match(value, expected, message);
  else assert.deepEqual(value, expected, message);
}

// Returns once the driver has reported every request that `page` started
// before the call: the page fetches a marker, whose request is reported after
// them. What a test counts of the page's requests is then complete.
let markers = 0;
export async function requestsReported(page) {
  const marker = `${new URL(page.url()).origin}/static/quillary.css?marker=${++markers}`;
  const reported = page.waitForRequest(marker);
  await page.evaluate((url) => {
    fetch(url);
  }, marker);
  await reported;
}

// The service on port 8080 as a child process, run from srcDir with `env` on
// top of this process's environment; its output is kept in artifactDir.
export async function startService(binary, srcDir, artifactDir, env) {
  for (const name of ['MYSQL_URL', 'MYSQL_USER']) {
    if (!process.env[name]) throw new Error(`${name} is not set; run the tests with scripts/test.sh`);
  }
  if (await portAccepts(8080)) throw new Error('port 8080 is already in use');
  const out = fs.openSync(path.join(artifactDir, 'service.stdout.log'), 'w');
  const err = fs.openSync(path.join(artifactDir, 'service.stderr.log'), 'w');
  const child = spawn(binary, [], {
    cwd: srcDir,
    env: { ...process.env, ...env },
    stdio: ['ignore', out, err],
  });
  fs.closeSync(out);
  fs.closeSync(err);
  let exited = null;
  child.once('exit', (code, signal) => {
    exited = { code, signal };
  });
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (exited) break;
    if (await portAccepts(8080)) return child;
    await sleep(50);
  }
  child.kill('SIGKILL');
  const stderr = fs.readFileSync(path.join(artifactDir, 'service.stderr.log'), 'utf8');
  throw new Error(`the service did not start listening (${JSON.stringify(exited)}):\n${stderr}`);
}

export async function stopService(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await done;
}

// Reads a post through the API at `url`. The name goes in a multipart body of
// the GET: the API never reads the query string.
export function readPost(url, name) {
  const boundary = 'quillary-browser-test';
  const body = Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="name"\r\n\r\n${name}\r\n--${boundary}--\r\n`,
  );
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      method: 'GET',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': body.length },
    });
    request.on('response', (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (response.statusCode !== 200) reject(new Error(`GET ${url}: ${response.statusCode} ${text}`));
        else resolve(JSON.parse(text));
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Starts the service and a headless browser before the tests of the suite that
// calls it, and stops both after them. The suite's pages report their script
// errors to `scriptErrors`, which must then be empty.
export function serviceAndBrowser(binary, srcDir, artifactDir) {
  const suite = { browser: null, scriptErrors: [] };
  let service;
  before(async () => {
    fs.mkdirSync(artifactDir, { recursive: true });
    service = await startService(binary, srcDir, artifactDir, {});
    suite.browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: chromiumFlags });
  });
  after(async () => {
    await suite.browser?.close();
    await stopService(service);
    assert.deepEqual(suite.scriptErrors, [], 'script errors on the pages');
  });
  return suite;
}
