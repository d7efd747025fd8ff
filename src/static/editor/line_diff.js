// Line differences between two texts, as History and Compare show them. The
// diff library in static/vendor/diff/ is loaded the first time it is needed.

// Two long texts with many changes are not compared for longer than this.
const diffTimeoutMs = 2000;

let diffLibrary = null;

// The parts of `to` against `from` ({ value, added, removed }), or undefined
// when the comparison ran out of time.
export async function lineDiff(from, to) {
  diffLibrary ??= import('../vendor/diff/diff.min.js').then(() => globalThis.Diff);
  const Diff = await diffLibrary;
  return Diff.diffLines(from, to, { timeout: diffTimeoutMs });
}

// Shows `parts` in `target`, a line each: "−" before a line that only the
// first text has, "+" before one that only the second has; `same` when there
// is no difference.
export function renderDiff(target, parts, same) {
  target.replaceChildren();
  const line = (tag, text) => {
    const node = document.createElement(tag);
    node.textContent = text;
    return node;
  };
  for (const part of parts) {
    const lines = part.value.split('\n');
    if (lines.at(-1) === '') lines.pop();
    const tag = part.added ? 'ins' : part.removed ? 'del' : 'span';
    const mark = part.added ? '+ ' : part.removed ? '− ' : '  ';
    for (const text of lines) target.append(line(tag, `${mark}${text}\n`));
  }
  if (parts.every((part) => !part.added && !part.removed)) target.replaceChildren(line('span', same));
}
