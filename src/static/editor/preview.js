// The Preview switch: shows the text in the editor rendered as Markdown
// (CommonMark with tables and fenced code), sanitised, in place of the text
// area while it is on. The text itself never changes. The libraries in
// static/vendor/ (markdown-it, DOMPurify) are loaded the first time the
// preview shows; markdown-it escapes raw HTML and refuses script links, and
// DOMPurify cleans what it gives all the same.

let renderer = null;

function libraries() {
  renderer ??= Promise.all([
    import('../vendor/markdown-it/markdown-it.min.js'),
    import('../vendor/dompurify/purify.min.js'),
  ]).then(() => {
    const markdown = globalThis.markdownit({ html: false, linkify: false });
    return (text) => globalThis.DOMPurify.sanitize(markdown.render(text));
  });
  return renderer;
}

// Wires the switch `button` to show `preview` in place of `pane` with the
// text that `currentText()` gives.
export function startPreview({ button, preview, pane, currentText }) {
  let on = false;

  async function show() {
    preview.innerHTML = (await libraries())(currentText());
  }

  button.hidden = false;
  button.addEventListener('click', async () => {
    on = !on;
    button.setAttribute('aria-pressed', String(on));
    if (on) await show();
    preview.hidden = !on;
    pane.hidden = on;
    (on ? preview : pane.querySelector('textarea')).focus();
  });
}
