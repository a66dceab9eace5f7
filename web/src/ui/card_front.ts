// What the page reads of a card's front matter itself, where the card
// list leaves it out: the exec kind under the data block's "exec" table.

// The exec kind of a card's text ('' when it has none): the "kind" entry
// under "exec" in the front matter's data block, its quotes taken off.
export function execKindOf(raw: string): string {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(raw);
  if (!m) return '';
  const lines = m[1]!.split(/\r?\n/);
  const at = lines.findIndex((l) => /^\s+exec:\s*$/.test(l));
  if (at < 0) return '';
  const indentOf = (l: string) => /^(\s*)/.exec(l)![1]!.length;
  const pad = indentOf(lines[at]!);
  // Only the table's own entries count, not those nested below them.
  let child = -1;
  for (const l of lines.slice(at + 1)) {
    if (l.trim() === '') continue;
    const indent = indentOf(l);
    if (indent <= pad) break;
    if (child < 0) child = indent;
    if (indent !== child) continue;
    const kind = /^\s*kind:\s*(.*?)\s*$/.exec(l);
    if (kind) return kind[1]!.replace(/^(["'])(.*)\1$/, '$2');
  }
  return '';
}
