// The History panel: the versions of the post that writes replaced, each shown
// read-only beside its line differences to the text in the editor, and
// restored by an ordinary save (so a restore is undone the same way).
//
// The line differences come from editor/line_diff.js.

import { lineDiff, renderDiff } from './line_diff.js';

const relative = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
const exact = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
const clock = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });
const day = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });

// When a version was replaced, as its entry says it: the time of day today,
// the date before.
function when(at, now) {
  return new Date(now).toDateString() === at.toDateString() ? clock.format(at) : day.format(at);
}
const numbers = new Intl.NumberFormat('en', { maximumFractionDigits: 1 });

const units = [
  ['year', 365 * 24 * 3600],
  ['month', 30 * 24 * 3600],
  ['week', 7 * 24 * 3600],
  ['day', 24 * 3600],
  ['hour', 3600],
  ['minute', 60],
];

export function ago(at, now) {
  const seconds = Math.round((at - now) / 1000);
  for (const [unit, size] of units) {
    if (Math.abs(seconds) >= size) return relative.format(Math.round(seconds / size), unit);
  }
  return Math.abs(seconds) < 10 ? 'just now' : relative.format(seconds, 'second');
}

export function size(bytes) {
  if (bytes === 1) return '1 byte';
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${numbers.format(bytes / 1024)} KiB`;
  return `${numbers.format(bytes / (1024 * 1024))} MiB`;
}

function element(tag, attributes = {}, text = '') {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  if (text) node.textContent = text;
  return node;
}

function messageOf(answer, body) {
  if (answer.status === 429) return 'Too many requests just now: try again in a few minutes.';
  if (body && typeof body.error === 'string' && answer.status === 503) return `The history is not available: ${body.error}.`;
  return 'The history could not be loaded. Try again later.';
}

// Wires the panel. `editor` gives what the panel needs of the editor:
//   currentText()   the text in the editor
//   whyNotRestore() why a restore may not start now, or ''
//   restore(text)   saves `text` over the current version; resolves to true once saved
export function startHistory({ name, rawPath, openButton, panel, editor }) {
  if (!openButton || !panel) return null;
  panel.replaceChildren();
  const title = element('h2', { id: 'history-title', tabindex: '-1' }, 'History');
  const note = element('p', { class: 'history-note', role: 'status' });
  const list = element('ol', { class: 'history-list', 'aria-labelledby': 'history-title' });
  const view = element('div', { class: 'history-view', hidden: '' });
  const shown = element('h3', { id: 'history-shown' });
  const panes = element('div', { class: 'panes both' });
  const textPane = element('div', { class: 'pane' });
  const textLabel = element('label', { class: 'pane-title', for: 'history-text' }, 'This version');
  const text = element('textarea', { id: 'history-text', readonly: '', spellcheck: 'false' });
  const diffPane = element('div', { class: 'pane' });
  const diffLabel = element('span', { class: 'pane-title', id: 'history-diff-label' }, 'Its changes to the text in the editor');
  const diff = element('pre', {
    id: 'history-diff',
    class: 'history-diff',
    tabindex: '0',
    role: 'region',
    'aria-labelledby': 'history-diff-label',
  });
  const legend = element('p', { class: 'history-legend' }, '− a line of this version only, + a line of the text in the editor only');
  const actions = element('p', { class: 'choices' });
  const restore = element('button', { type: 'button', id: 'history-restore' }, 'Restore this version');
  const restoreNote = element('span', { class: 'history-note', id: 'history-restore-note' });
  const close = element('button', { type: 'button', id: 'history-close', class: 'secondary' }, 'Close');
  textPane.append(textLabel, text);
  diffPane.append(diffLabel, diff, legend);
  panes.append(textPane, diffPane);
  actions.append(restore, restoreNote);
  view.append(shown, panes, actions);
  panel.append(title, note, list, view, close);
  openButton.hidden = false;

  let chosen = null; // { version, text }
  let loading = 0; // counts loads, so that only the latest one shows

  async function loadList() {
    const mine = ++loading;
    note.textContent = 'Loading the earlier versions…';
    let versions = null;
    try {
      const answer = await fetch(`api/post/versions?name=${encodeURIComponent(name)}`, {
        cache: 'no-store',
        headers: { Accept: 'application/json' },
      });
      const body = await answer.json().catch(() => null);
      if (mine !== loading) return;
      if (!answer.ok || !Array.isArray(body)) {
        note.textContent = messageOf(answer, body);
        return;
      }
      versions = body;
    } catch (_) {
      if (mine === loading) note.textContent = 'The history could not be loaded: the server cannot be reached.';
      return;
    }
    showList(versions);
  }

  function showList(versions) {
    list.replaceChildren();
    const now = Date.now();
    note.textContent =
      versions.length === 0
        ? 'No earlier versions: nothing has replaced a text of this post yet.'
        : `${versions.length === 1 ? '1 earlier version' : `${versions.length} earlier versions`}, newest first.`;
    for (const kept of versions) {
      const at = new Date(kept.replaced_at);
      const item = element('li');
      const button = element('button', {
        type: 'button',
        class: 'history-item',
        'aria-pressed': String(chosen?.version === kept.version),
        title: `Replaced ${exact.format(at)}`,
      });
      const age = element('time', { datetime: kept.replaced_at }, ago(at.getTime(), now));
      const mine = editor.savedHere(kept.etag) ? ' · saved from this page' : '';
      button.append(age, ` (${when(at, now)}) · ${size(kept.bytes)}${mine}`);
      button.addEventListener('click', () => choose(kept, at, button));
      item.append(button);
      list.append(item);
    }
    if (chosen && !versions.some((kept) => kept.version === chosen.version)) {
      chosen = null;
      view.hidden = true;
    }
  }

  async function choose(kept, at, button) {
    for (const other of list.querySelectorAll('button')) other.setAttribute('aria-pressed', String(other === button));
    shown.textContent = `The text as it was until ${exact.format(at)}`;
    restoreNote.textContent = '';
    let answer;
    try {
      answer = await fetch(`${rawPath}?version=${kept.version}`, { cache: 'no-store' });
    } catch (_) {
      answer = null;
    }
    if (!answer?.ok) {
      note.textContent = answer?.status === 404 ? 'That version is no longer kept.' : 'That version could not be loaded.';
      return;
    }
    chosen = { version: kept.version, text: await answer.text() };
    text.value = chosen.text;
    view.hidden = false;
    await showDiff();
  }

  async function showDiff() {
    if (!chosen) return;
    const parts = await lineDiff(chosen.text, editor.currentText());
    if (parts) renderDiff(diff, parts, 'No differences: this version is the current text.');
    else diff.replaceChildren(element('span', {}, 'Too many changes to show line by line.'));
    // The outcome of a restore stays until there is a reason not to restore.
    const why = editor.whyNotRestore();
    restore.disabled = why !== '';
    if (why !== '') restoreNote.textContent = why;
  }

  async function restoreChosen() {
    if (!chosen) return;
    const why = editor.whyNotRestore();
    if (why) {
      restoreNote.textContent = why;
      return;
    }
    restore.disabled = true;
    restoreNote.textContent = 'Restoring…';
    const saved = await editor.restore(chosen.text);
    restoreNote.textContent = saved
      ? 'Restored: the text it replaced is now the newest earlier version.'
      : 'Not restored: see the line under the text.';
    restore.disabled = false;
    if (saved) {
      await loadList();
      await showDiff();
    }
  }

  function open() {
    panel.hidden = false;
    openButton.setAttribute('aria-expanded', 'true');
    title.focus();
    loadList();
    if (chosen) showDiff();
  }

  function shut() {
    panel.hidden = true;
    openButton.setAttribute('aria-expanded', 'false');
    openButton.focus();
  }

  openButton.addEventListener('click', () => (panel.hidden ? open() : shut()));
  close.addEventListener('click', shut);
  restore.addEventListener('click', restoreChosen);
  panel.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      shut();
    }
  });
  return { refresh: () => !panel.hidden && loadList() };
}
