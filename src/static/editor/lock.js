// The passphrase lock: a post's text encrypted in the page, so that the server
// and anyone who knows the post's name see only ciphertext.
//
// A locked post is stored as an envelope, a text of its own:
//
//   --quillary-lock-v1--
//   iterations: 600000
//   salt: <16 bytes, base64url>
//   nonce: <12 bytes, base64url>
//   <AES-256-GCM ciphertext with its 16-byte tag, base64url, 64 characters a line>
//
// The key is PBKDF2-HMAC-SHA256 of the passphrase (NFC, UTF-8) with the salt.
// A page that opened an envelope keeps the key, never the passphrase, and seals
// every text it stores with a fresh nonce. Nothing here touches the page's
// storage or the network: the editor decides where an envelope goes.

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export const formatLine = '--quillary-lock-v1--';
export const lockIterations = 600000;
// What an envelope may ask for: fewer would make guessing cheap, more would
// keep the page busy for minutes.
export const iterationRange = Object.freeze({ min: 100000, max: 10000000 });
export const lineWidth = 64;
const saltBytes = 16;
const nonceBytes = 12;
const tagBytes = 16;

// Whether `text` is meant as an envelope: its first line starts as the format's does.
export function isEnvelope(text) {
  return text.startsWith('--quillary-lock');
}

// --- base64url, without padding; only the canonical spelling is read, so
// that no two envelopes that differ carry the same bytes.

function encode64(bytes) {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// The bytes, or null for anything but canonical base64url.
function decode64(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const unused = [0, 0, 0x0f, 0x03][text.length % 4];
  if (text.length > 0 && (alphabet.indexOf(text.at(-1)) & unused) !== 0) return null;
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function field(line, name, number) {
  const prefix = `${name}: `;
  if (line === undefined || !line.startsWith(prefix)) {
    return { error: `line ${number} should start with "${prefix}"` };
  }
  return { value: line.slice(prefix.length) };
}

function bytesField(line, name, number, length) {
  const found = field(line, name, number);
  if (found.error) return found;
  const bytes = decode64(found.value);
  if (bytes === null) return { error: `the ${name} on line ${number} is not base64url` };
  if (bytes.length !== length) return { error: `the ${name} must be ${length} bytes, not ${bytes.length}` };
  return { value: bytes };
}

// Reads an envelope: { iterations, salt, nonce, data } or { error } in words
// for the reader. One line break may end it; CR LF line breaks are read too.
export function parseEnvelope(text) {
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  const version = /^--quillary-lock-v([0-9]+)--$/.exec(lines[0]);
  if (!version) return { error: `the first line is not ${formatLine}` };
  if (version[1] !== '1') {
    return { error: `it is written in version ${version[1]} of the format; this page reads version 1` };
  }

  const count = field(lines[1], 'iterations', 2);
  if (count.error) return count;
  const iterations = /^[1-9][0-9]{0,9}$/.test(count.value) ? Number(count.value) : NaN;
  if (!(iterations >= iterationRange.min && iterations <= iterationRange.max)) {
    return {
      error: `the iteration count "${count.value}" is not a number from ${iterationRange.min} to ${iterationRange.max}`,
    };
  }
  const salt = bytesField(lines[2], 'salt', 3, saltBytes);
  if (salt.error) return salt;
  const nonce = bytesField(lines[3], 'nonce', 4, nonceBytes);
  if (nonce.error) return nonce;

  const body = lines.slice(4);
  for (let i = 0; i < body.length; i++) {
    const last = i === body.length - 1;
    if (last ? body[i].length === 0 || body[i].length > lineWidth : body[i].length !== lineWidth) {
      return { error: `ciphertext line ${i + 5} is not ${last ? 'from 1 to ' : ''}${lineWidth} characters long` };
    }
  }
  const data = decode64(body.join(''));
  if (data === null) return { error: 'the ciphertext is not base64url' };
  if (data.length < tagBytes) return { error: `the ciphertext is too short to hold its ${tagBytes}-byte tag` };
  return { iterations, salt: salt.value, nonce: nonce.value, data };
}

export function formatEnvelope({ iterations, salt, nonce, data }) {
  const body = encode64(data);
  const lines = [formatLine, `iterations: ${iterations}`, `salt: ${encode64(salt)}`, `nonce: ${encode64(nonce)}`];
  for (let i = 0; i < body.length; i += lineWidth) lines.push(body.slice(i, i + lineWidth));
  return lines.join('\n') + '\n';
}

// The length in bytes of the envelope of a text of `bytes` UTF-8 bytes.
export function envelopeLength(bytes, iterations = lockIterations) {
  const body = Math.ceil(((bytes + tagBytes) * 4) / 3);
  const head = formatEnvelope({
    iterations,
    salt: new Uint8Array(saltBytes),
    nonce: new Uint8Array(nonceBytes),
    data: new Uint8Array(0),
  });
  return head.length + body + Math.ceil(body / lineWidth);
}

// --- Keys

// Whether this page can lock at all: Web Crypto runs only in a secure context
// (HTTPS, or a page from this machine).
export function canLock() {
  return Boolean(globalThis.crypto?.subtle);
}

async function deriveKey(passphrase, salt, iterations) {
  const material = await crypto.subtle.importKey('raw', encoder.encode(passphrase.normalize('NFC')), 'PBKDF2', false, [
    'deriveKey',
  ]);
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

// The text in `envelope` (parsed) under `key`, or null when the key does not
// open it or it was changed.
async function openWith(key, envelope) {
  try {
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: envelope.nonce }, key, envelope.data);
    return decoder.decode(plain);
  } catch (_) {
    return null;
  }
}

// A rough strength of a passphrase: { level: 0..3, text }.
export function strengthOf(passphrase) {
  let alphabetSize = 0;
  if (/[a-z]/.test(passphrase)) alphabetSize += 26;
  if (/[A-Z]/.test(passphrase)) alphabetSize += 26;
  if (/[0-9]/.test(passphrase)) alphabetSize += 10;
  if (/[^a-zA-Z0-9]/.test(passphrase)) alphabetSize += 33;
  const length = [...passphrase].length;
  // Repeated characters add little.
  const distinct = new Set(passphrase).size;
  const bits = Math.min(length, distinct * 2) * Math.log2(Math.max(alphabetSize, 1));
  if (bits < 40) return { level: 0, text: 'Weak: a guessing program would find it quickly.' };
  if (bits < 60) return { level: 1, text: 'Fair: add words to make it hard to guess.' };
  if (bits < 80) return { level: 2, text: 'Good.' };
  return { level: 3, text: 'Strong.' };
}

// The lock of one page: the key of the open envelope, if any. Every method
// that reads an envelope answers { text } or { error } in words for the reader.
export function lockOf() {
  let key = null;
  let salt = null;
  let iterations = lockIterations;

  return {
    get open() {
      return key !== null;
    },

    // The bytes stored for a text of `bytes` bytes.
    storedLength(bytes) {
      return key === null ? bytes : envelopeLength(bytes, iterations);
    },

    // Opens `stored` with a passphrase and keeps its key for the saves to come.
    async unlock(stored, passphrase) {
      const envelope = parseEnvelope(stored);
      if (envelope.error) return { error: `This locked text cannot be read: ${envelope.error}.` };
      const candidate = await deriveKey(passphrase, envelope.salt, envelope.iterations);
      const text = await openWith(candidate, envelope);
      if (text === null) return { error: 'Wrong passphrase, or the locked text was changed: nothing is shown.' };
      [key, salt, iterations] = [candidate, envelope.salt, envelope.iterations];
      return { text };
    },

    // A new passphrase, with a new salt: the texts stored from now on are sealed with it.
    async lockWith(passphrase) {
      const fresh = crypto.getRandomValues(new Uint8Array(saltBytes));
      key = await deriveKey(passphrase, fresh, lockIterations);
      [salt, iterations] = [fresh, lockIterations];
    },

    forget() {
      key = null;
      salt = null;
    },

    // `text` as it is to be stored: its envelope while the lock is open, else itself.
    async seal(text) {
      if (key === null) return text;
      const nonce = crypto.getRandomValues(new Uint8Array(nonceBytes));
      const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, key, encoder.encode(text));
      const data = new Uint8Array(sealed);
      return formatEnvelope({ iterations, salt, nonce, data });
    },

    // A stored text as this page shows it: { text } for a plain text or an
    // envelope this page's key opens, else { error }.
    async show(stored) {
      if (!isEnvelope(stored)) return { text: stored };
      if (key === null) return { error: 'locked' };
      const envelope = parseEnvelope(stored);
      if (envelope.error) return { error: envelope.error };
      const text = await openWith(key, envelope);
      return text === null ? { error: 'locked with another passphrase' } : { text };
    },
  };
}

// --- The lock's part of the page

export function findLockView(document) {
  const $ = (id) => document.getElementById(id);
  if (!$('lock-row')) return null;
  return {
    row: $('lock-row'),
    note: $('lock-note'),
    start: $('lock-start'),
    remove: $('lock-remove'),
    panel: $('unlock'),
    unlockPassphrase: $('unlock-passphrase'),
    unlockMessage: $('unlock-message'),
    dialog: $('lock-dialog'),
    dialogForm: $('lock-form'),
    passphrase: $('lock-passphrase'),
    repeat: $('lock-repeat'),
    strength: $('lock-strength'),
    dialogMessage: $('lock-message'),
    cancel: $('lock-cancel'),
    editor: $('editor'),
  };
}

// Shows the lock's `phase`: 'plain' (not locked), 'closed' (locked, waiting
// for its passphrase), 'open' (locked and opened), or 'none' (no lock offered).
export function renderLock(view, phase) {
  view.row.hidden = phase === 'none' || phase === 'closed';
  view.start.hidden = phase !== 'plain';
  view.remove.hidden = phase !== 'open';
  view.note.hidden = phase !== 'open';
  view.panel.hidden = phase !== 'closed';
  view.editor.hidden = phase === 'closed';
}
