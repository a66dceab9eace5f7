// What the page reads of a card's text itself, where the card list leaves
// it out: the exec kind under the data block's "exec" table, and the name
// a user knows the card by.

const FRONT = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/;
const unquote = (v: string) => v.replace(/^(["'])(.*)\1$/, '$2');

// The exec kind of a card's text ('' when it has none): the "kind" entry
// under "exec" in the front matter's data block, its quotes taken off.
export function execKindOf(raw: string): string {
  const m = FRONT.exec(raw);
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
    if (kind) return unquote(kind[1]!);
  }
  return '';
}

// The card's name for a sentence the user reads: its front matter's title,
// else the first line of its body (a task card's question, a heading), its
// heading marks taken off; '' when neither says more than the card's id.
export function cardHeadline(raw: string, id: string): string {
  const m = FRONT.exec(raw);
  const title = m ? /^title:[ \t]*(.*?)\s*$/m.exec(m[1]!) : null;
  if (title && unquote(title[1]!).trim()) return unquote(title[1]!).trim();
  const body = m ? raw.slice(m[0].length) : raw;
  const first = body.split(/\r?\n/).find((l) => l.trim() !== '') ?? '';
  const line = first.replace(/^#{1,6}\s+/, '').trim();
  return line === id ? '' : line;
}

// What a workflow map leads to, as the map's text says it ("**Destination:**
// Released"); '' when it names none.
export function mapDestination(raw: string): string {
  const m = /^\*\*Destination:\*\*[ \t]*(.+?)\s*$/m.exec(raw);
  return m ? m[1]! : '';
}
