// The row of the post's links below the editor: the link itself, which Copy
// puts on the clipboard, the raw view and the download.

import { copyText, isWebAddress, postLink } from './links.js';
import { raw, show, state, timers, view } from './page.js';

export function showLinks() {
  const href = postLink(view.form.dataset.domainBase, state.name, location.href);
  if (isWebAddress(href)) view.link.href = href;
  else view.link.removeAttribute('href');
  view.link.textContent = href;
  view.rawLink.href = raw;
  view.download.href = `${raw}?download`;
  view.linkRow.hidden = false;
}

export async function copyLink() {
  const copied = await copyText(view.link.textContent);
  if (!copied) getSelection().selectAllChildren(view.link);
  show({ copyLabel: copied ? 'Copied' : 'Press Ctrl+C' });
  clearTimeout(timers.copy);
  timers.copy = setTimeout(() => show({ copyLabel: 'Copy' }), 1500);
}
