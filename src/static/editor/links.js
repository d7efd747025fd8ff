// The post's addresses, written as the API writes them: a name may hold
// characters ("?", "#", "%") that only a full segment encoding keeps.

const defaultDomainBase = 'http://localhost:8080';

// The name as one path segment, every byte but A-Z a-z 0-9 - _ . ~ percent-encoded.
export function segment(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

// The raw view of the post, relative to the page.
export function rawPath(name) {
  return `raw/${segment(name)}`;
}

// The post's link. With no address set for the service, the address the page
// was opened at, up to the name: a page below a path prefix keeps the prefix.
export function postLink(domainBase, name, pageAddress) {
  const base = domainBase !== defaultDomainBase ? domainBase : new URL('.', pageAddress).href.replace(/\/$/, '');
  return `${base}/${segment(name)}`;
}

// Only web addresses become clickable; anything else is shown as text.
export function isWebAddress(href) {
  return /^https?:\/\//i.test(href);
}

// Puts `text` on the clipboard; says whether it got there.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    // The clipboard API needs a secure context; plain HTTP on another host has none.
  }
  const scratch = document.createElement('textarea');
  scratch.value = text;
  scratch.setAttribute('readonly', '');
  scratch.className = 'scratch';
  document.body.append(scratch);
  scratch.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (_) {
    copied = false;
  }
  scratch.remove();
  return copied;
}
