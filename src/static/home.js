// The home page: "New note" opens a fresh page under a random name, the field
// opens the post of the name typed (one path segment; a plain GET form cannot
// build such a path, so these stay hidden without this script and the page
// explains the address instead), and the names this browser opened are listed
// with when, each removable from the list.

import { forgetName, recentEntries } from './editor/names.js';
import { storage } from './editor/drafts.js';

const encoder = new TextEncoder();
const when = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// Relative to the home page, so that a path prefix in front of the service stays.
const open = (name) => location.assign(encodeURIComponent(name));

function problem(name) {
  if (name.includes('/')) return 'A name cannot hold a slash.';
  if (name === '.' || name === '..') return 'A name cannot be "." or "..".';
  if (encoder.encode(name).length > 256) return 'A name has at most 256 bytes.';
  return '';
}

function wireOpen() {
  const form = document.getElementById('open');
  const input = document.getElementById('open-name');
  if (!form || !input) return;
  input.addEventListener('input', () => {
    input.setCustomValidity(problem(input.value));
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    // Blanks around a name are a slip of the keyboard far more often than part of it.
    const name = input.value.trim();
    const reason = problem(name);
    if (name === '' || reason !== '') {
      input.setCustomValidity(reason);
      input.reportValidity();
      return;
    }
    open(name);
  });
  form.hidden = false;
}

// A name nobody will guess: "note-" and 10 letters and digits (about 50 bits).
function freshName() {
  const alphabet = 'abcdefghijkmnpqrstuvwxyz23456789';
  const picks = crypto.getRandomValues(new Uint8Array(10));
  return `note-${Array.from(picks, (pick) => alphabet[pick % alphabet.length]).join('')}`;
}

function wireNewNote() {
  const row = document.getElementById('new-note-row');
  const button = document.getElementById('new-note');
  if (!row || !button) return;
  button.addEventListener('click', () => open(freshName()));
  row.hidden = false;
}

function showRecent() {
  const section = document.getElementById('recent');
  const list = document.getElementById('recent-list');
  if (!section || !list) return;
  const entries = recentEntries(storage());
  list.replaceChildren();
  for (const { name, at } of entries) {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = encodeURIComponent(name);
    link.textContent = name;
    const time = document.createElement('time');
    time.dateTime = new Date(at).toISOString();
    time.textContent = when.format(at);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'secondary';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${name} from this list`);
    remove.addEventListener('click', () => {
      forgetName(storage(), name);
      showRecent();
      document.getElementById('recent-title')?.focus();
    });
    item.append(link, ' ', time, ' ', remove);
    list.append(item);
  }
  section.hidden = entries.length === 0;
}

wireNewNote();
wireOpen();
showRecent();
