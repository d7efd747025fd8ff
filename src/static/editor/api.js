// The editor's requests: saving through the API, and reading the stored text
// and its version through the raw view. Paths are relative to the page, so a
// page below a path prefix keeps it.

// A save, with the reads that decide what became of it, or a read that gets
// no answer in this time is given up.
export const answerTimeoutMs = 30000;

// A signal that aborts `ms` from now, until clear() is called. A timer rather
// than AbortSignal.timeout(), so that it runs on the page's clock.
export function deadline(ms = answerTimeoutMs) {
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(), ms);
  return { signal: giveUp.signal, clear: () => clearTimeout(timer) };
}

// A look at the stored version that takes longer than this is given up (and
// made again later).
const versionTimeoutMs = 10000;

// A multipart body built here rather than by FormData: a form sends every
// line break as CR LF, and the text must arrive as it was typed.
function multipartBody(fields) {
  let boundary;
  do {
    boundary = `quillary-${crypto.getRandomValues(new Uint32Array(4)).join('-')}`;
  } while (Object.values(fields).some((value) => value.includes(boundary)));
  const parts = [];
  for (const [key, value] of Object.entries(fields)) {
    parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="${key}"\r\n\r\n`, value, '\r\n');
  }
  parts.push(`--${boundary}--\r\n`);
  return new Blob(parts, { type: `multipart/form-data; boundary=${boundary}` });
}

// The editing session of this page's saves: the store keeps one version for
// saves of one session that follow one another, and always keeps a text that
// another session wrote. A new one each time the page loads.
const editSession = Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) =>
  byte.toString(16).padStart(2, '0'),
).join('');

// The store's own refusals are worth showing; anything else is the database
// failing, whose words mean nothing to the reader.
async function failureText(answer) {
  let error = '';
  try {
    const body = await answer.json();
    if (body && typeof body.error === 'string') error = body.error;
  } catch (_) {
    // not JSON
  }
  if (/^(the name of the post|provided content is too long|this name is protected|the edit key is wrong)/.test(error)) {
    return error;
  }
  if (answer.status === 400) return 'the database is unavailable; your text is kept in this browser';
  return `the server answered ${answer.status}`;
}

// The condition a save is sent under: the version the text builds on ('' for
// none yet), or null to replace whatever is stored.
function precondition(version) {
  if (version === null) return {};
  return version === '' ? { 'If-None-Match': '*' } : { 'If-Match': version };
}

// Sends `text` as the post `name`, given up when `signal` aborts. The outcome is one of
//   { kind: 'saved', version }      the text is stored as `version`
//   { kind: 'refused', version }    412: the stored version is another one (its tag, or '')
//   { kind: 'limited', reset }      429: the X-Ratelimit-Reset header, as sent
//   { kind: 'failed', text }        any other answer, in words for the reader
//   { kind: 'no answer' }           none before `signal` aborted
//   { kind: 'unreachable' }         the request failed
export async function savePost(name, text, version, signal) {
  try {
    const answer = await fetch('api/post', {
      method: 'POST',
      body: multipartBody({ name, content: text }),
      headers: { Accept: 'application/json', 'X-Edit-Session': editSession, ...precondition(version) },
      signal,
    });
    const tag = answer.headers.get('ETag') ?? '';
    if (answer.ok) return { kind: 'saved', version: tag };
    if (answer.status === 412) return { kind: 'refused', version: tag };
    if (answer.status === 429) return { kind: 'limited', reset: answer.headers.get('X-Ratelimit-Reset') };
    return { kind: 'failed', text: await failureText(answer) };
  } catch (_) {
    return { kind: signal.aborted ? 'no answer' : 'unreachable' };
  }
}

// The stored text and its version ({ text: '', version: '' } for no post), or
// null when it cannot be read before `signal` aborts.
export async function readStored(rawPath, signal = AbortSignal.timeout(answerTimeoutMs)) {
  try {
    const answer = await fetch(rawPath, { cache: 'no-store', signal });
    if (answer.status === 404) return { text: '', version: '' };
    if (!answer.ok) return null;
    return { text: await answer.text(), version: answer.headers.get('ETag') ?? '' };
  } catch (_) {
    return null;
  }
}

// The stored version alone ('' for no post), or null when it cannot be learnt.
// HEAD costs nothing against the rate limit.
export async function storedVersion(rawPath) {
  try {
    const answer = await fetch(rawPath, {
      method: 'HEAD',
      cache: 'no-store',
      signal: AbortSignal.timeout(versionTimeoutMs),
    });
    if (answer.status === 404) return '';
    return answer.ok ? (answer.headers.get('ETag') ?? '') : null;
  } catch (_) {
    return null;
  }
}

const encoder = new TextEncoder();

// The version the server gives `text`: the first 128 bits of its SHA-256 in
// lower-case hex, in quotes. Null where the browser computes no digests (a
// page not served over HTTPS or from this machine).
export async function versionOf(text) {
  if (!globalThis.crypto?.subtle) return null;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', encoder.encode(text)));
  const hex = Array.from(digest.subarray(0, 16), (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `"${hex}"`;
}
