// The passphrase lock's part of the editor (lock.js holds the envelope format
// and the keys): a locked post waits for its passphrase, the dialog locks the
// text, and every stored text is read as this page can show it.

import { readStored } from './api.js';
import { offerDraft } from './keeping.js';
import { canLock, isEnvelope, parseEnvelope, strengthOf } from './lock.js';
import { countBytes, lock, lockView, page, raw, show, state, view } from './page.js';
import { save } from './saving.js';

const insecurePage = 'This page cannot open locked posts: browsers decrypt only on pages served over HTTPS.';

// The stored text and its version as this page shows them (null when they
// cannot be read): a locked post's text opened with this page's key. When the
// key cannot open it, `text` is null and `sealed` holds the stored text.
export async function readShown(signal) {
  const stored = await readStored(raw, signal);
  if (!stored) return null;
  const shown = await lock.show(stored.text);
  if (shown.text === undefined) return { text: null, version: stored.version, sealed: stored.text };
  return { text: shown.text, version: stored.version };
}

// When the stored text is locked with a key this page does not hold, the page
// asks for the passphrase (and says so). A page whose lock is open keeps it
// until its user removes it, even over a plain text stored elsewhere: it never
// sends a text in the clear unless told to.
export function takeLock(theirs) {
  if (theirs.text !== null) return false;
  lock.forget();
  view.area.value = theirs.sealed;
  countBytes();
  show({ hold: 'locked', version: theirs.version, saved: theirs.sealed, conflict: null, offer: null, word: null });
  lockView.unlockPassphrase.focus();
  return true;
}

function unlockSays(text) {
  lockView.unlockMessage.textContent = text;
}

// Asks for the passphrase of the locked text the page was loaded with. An
// envelope that cannot be read says so at once, before any passphrase.
export function askPassphrase() {
  const problem = parseEnvelope(view.area.value).error;
  if (problem) unlockSays(`This locked text cannot be read: ${problem}.`);
  else if (!canLock()) unlockSays(insecurePage);
  lockView.unlockPassphrase.focus();
}

// Opens the stored text (the newest one, when it can be read) with the
// passphrase typed; only then does the editor show it. The page's own copy is
// opened while the newest is read, which is usually the same one.
export async function openLocked() {
  const passphrase = lockView.unlockPassphrase.value;
  if (page.opening || state.hold !== 'locked') return;
  if (!canLock()) {
    unlockSays(insecurePage);
    return;
  }
  page.opening = true;
  unlockSays('');
  lockView.unlockPassphrase.value = '';
  try {
    const copy = { text: state.saved, version: state.version };
    const reading = readStored(raw);
    let opened = await lock.unlock(copy.text, passphrase);
    const stored = (await reading) ?? copy;
    if (stored.version !== copy.version) {
      opened = isEnvelope(stored.text) ? await lock.unlock(stored.text, passphrase) : { text: stored.text };
    }
    if (opened.error) {
      lock.forget();
      unlockSays(opened.error);
      lockView.unlockPassphrase.focus();
      return;
    }
    view.area.value = opened.text;
    countBytes();
    show({ hold: '', version: stored.version, saved: opened.text, word: null });
    view.area.focus();
    view.area.setSelectionRange(opened.text.length, opened.text.length);
    await offerDraft();
  } finally {
    page.opening = false;
  }
}

// --- Locking with a new passphrase, or removing the lock

// Locking or removing the lock changes what is stored, not the text: the page
// then has something to save.
async function changeLock(how) {
  await how();
  countBytes();
  show({ saved: null, word: null });
  save(true);
}

function lockSays(text) {
  lockView.dialogMessage.textContent = text;
}

export function openLockDialog() {
  lockView.passphrase.value = '';
  lockView.repeat.value = '';
  lockView.strength.textContent = '';
  lockSays('');
  lockView.dialog.showModal();
}

export function showStrength() {
  const passphrase = lockView.passphrase.value;
  lockView.strength.textContent = passphrase === '' ? '' : strengthOf(passphrase).text;
}

export function lockWithPassphrase() {
  const passphrase = lockView.passphrase.value;
  if (passphrase === '') {
    lockSays('Choose a passphrase.');
    return;
  }
  if (lockView.repeat.value !== passphrase) {
    lockSays('The two passphrases differ.');
    return;
  }
  lockView.passphrase.value = '';
  lockView.repeat.value = '';
  lockView.dialog.close();
  view.area.focus();
  changeLock(() => lock.lockWith(passphrase));
}

export function removeLock() {
  const plain = 'Remove the lock? The text is then saved as plain text, which anyone who knows the name can read.';
  if (confirm(plain)) changeLock(() => lock.forget());
}
