// The knowledge view's state logic, apart from its components so that unit
// tests read it: a card's text split into its front matter and body (the
// front matter's common keys as the form's fields, every other line kept
// as it was written), a form put back together as a card's text, the
// front matter as the fields the card view shows, a refused save's error
// taken apart into the field it concerns and its words, and the concept
// tree read a few steps at a time as its nodes are opened.
//
// The split follows the card format as the project reads it: the text
// opens with "---" and the block ends at the first "---" from the fourth
// character on; only first-column "key: value" lines are fields.

import type { Translate } from '../../i18n';

// The card types the project knows; a card without a type is a wiki card.
export const CARD_TYPES = [
  'wiki',
  'concept',
  'task',
  'workflow',
  'scheduler',
  'prompt',
  'skill',
  'callable',
  'capability_module',
  'crawl',
  'agent',
  'bundle',
] as const;

export type CardType = (typeof CARD_TYPES)[number];

// The canonical task statuses.
export const CARD_STATUSES = [
  'backlog',
  'todo',
  'doing',
  'pending_review',
  'done',
  'blocked',
  'cancelled',
  'failed',
] as const;

// A card's type and a task's status as the page names them; one the page
// does not know is shown as the card writes it.
export function cardTypeLabel(type: string, t: Translate): string {
  return (CARD_TYPES as readonly string[]).includes(type) ? t(`kn.typeName.${type as CardType}`) : type;
}
export function cardStatusLabel(status: string, t: Translate): string {
  return (CARD_STATUSES as readonly string[]).includes(status)
    ? t(`kn.statusName.${status as (typeof CARD_STATUSES)[number]}`)
    : status;
}

// The front-matter keys the form offers as fields of their own.
export const FORM_KEYS = ['type', 'status', 'priority', 'due', 'parent', 'tags'] as const;
export type FormKey = (typeof FORM_KEYS)[number];

// Where the form shows an error: a key's field, the card's id, the other
// front-matter lines, or the form as a whole.
export type FieldSlot = FormKey | 'id' | 'more' | 'form';

export interface CardForm {
  id: string;
  fields: Record<FormKey, string>;
  // The front-matter lines the form has no field for, as written.
  more: string;
  body: string;
}

const FIELD_LINE = /^([A-Za-z_][\w-]*):[ \t]*(.*?)\s*$/;

export function emptyFields(): Record<FormKey, string> {
  return { type: '', status: '', priority: '', due: '', parent: '', tags: '' };
}

export function emptyForm(): CardForm {
  return { id: '', fields: emptyFields(), more: '', body: '' };
}

function isFormKey(k: string): k is FormKey {
  return (FORM_KEYS as readonly string[]).includes(k);
}

function unquote(v: string): string {
  return v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0] ? v.slice(1, -1) : v;
}

// The text's front-matter lines and its body; null lines for a text
// without front matter.
export function splitCard(raw: string): { lines: string[] | null; body: string } {
  const text = raw.replace(/\r\n/g, '\n');
  if (!text.startsWith('---')) return { lines: null, body: text };
  const close = text.indexOf('---', 3);
  if (close < 0) return { lines: null, body: text };
  const block = text.slice(3, close);
  let rest = text.slice(close + 3);
  const nl = rest.indexOf('\n');
  rest = nl < 0 ? '' : rest.slice(nl + 1);
  const lines = block.split('\n');
  if (lines[0]?.trim() === '') lines.shift();
  if (lines.length && lines[lines.length - 1]?.trim() === '') lines.pop();
  return { lines, body: rest.replace(/^\n+/, '').replace(/\s+$/, '') };
}

// A card's text as the form edits it.
export function parseCard(id: string, raw: string): CardForm {
  const { lines, body } = splitCard(raw);
  const form: CardForm = { id, fields: emptyFields(), more: '', body };
  const more: string[] = [];
  for (const line of lines ?? []) {
    const m = FIELD_LINE.exec(line);
    const key = m?.[1] ?? '';
    const value = m?.[2] ?? '';
    if (m && key === 'id' && value) continue;
    if (m && isFormKey(key) && value) {
      form.fields[key] = key === 'tags' ? tagsText(value) : unquote(value);
      continue;
    }
    more.push(line);
  }
  form.more = more.join('\n');
  return form;
}

// "[a, b]" or "a, b" as the form shows a tag list: "a, b".
function tagsText(value: string): string {
  return splitTags(value).join(', ');
}

export function splitTags(value: string): string[] {
  let v = value.trim();
  if (v.startsWith('[') && v.endsWith(']')) v = v.slice(1, -1);
  return v
    .split(',')
    .map((s) => unquote(s.trim()))
    .filter((s) => s !== '');
}

// The card text of a form: its fields that have a value, the other lines
// as they were, then the body.
export function composeCard(form: CardForm): string {
  const head: string[] = [];
  if (form.id.trim()) head.push(`id: ${form.id.trim()}`);
  for (const key of FORM_KEYS) {
    const v = form.fields[key].trim();
    if (!v) continue;
    head.push(key === 'tags' ? `tags: [${splitTags(v).join(', ')}]` : `${key}: ${v}`);
  }
  const more = form.more.replace(/\s+$/, '');
  if (more) head.push(more);
  const body = form.body.replace(/\s+$/, '');
  return `---\n${head.join('\n')}\n---\n\n${body}\n`;
}

// The front matter as the card view lists it: each first-column key with
// its value, a key's indented lines (a data block, a list) as its value.
export function frontMatterFields(raw: string): { key: string; value: string }[] {
  const { lines } = splitCard(raw);
  const out: { key: string; value: string }[] = [];
  for (const line of lines ?? []) {
    const m = FIELD_LINE.exec(line);
    if (m && !/^\s/.test(line)) {
      out.push({ key: m[1]!, value: m[2]! });
    } else if (out.length && line.trim()) {
      const last = out[out.length - 1]!;
      last.value = last.value ? `${last.value}\n${line.trim()}` : line.trim();
    }
  }
  return out;
}

// A refused save: the field the project names ("... (field "status")"),
// or the id's own refusals, and the refusal's words without the call's
// and the card's names in front.
export interface FieldError {
  slot: FieldSlot;
  field: string;
  message: string;
}

const NAMED_FIELD = /\s\(field "((?:[^"\\]|\\.)*)"\)$/;
const CARD_PREFIX = /^.*?card "(?:[^"\\]|\\.)*": /;
const ID_REFUSAL = /(?:createCard|editCard): (Id is (?:required|too long.*))$/;
const CARD_CALL = /project\.wiki\.(?:createCard|editCard): /;

export function slotOf(field: string): FieldSlot {
  if (isFormKey(field)) return field;
  if (field === 'id') return 'id';
  return 'more';
}

export function fieldError(detail: string): FieldError | null {
  const id = ID_REFUSAL.exec(detail);
  if (id) return { slot: 'id', field: 'id', message: id[1]! };
  if (!CARD_CALL.test(detail)) return null;
  const named = NAMED_FIELD.exec(detail);
  const words = detail.replace(NAMED_FIELD, '');
  const cut = CARD_PREFIX.exec(words);
  if (!cut) return null;
  const message = words.slice(cut[0].length);
  if (!named) return { slot: 'form', field: '', message };
  const field = named[1]!.replace(/\\(.)/g, '$1');
  return { slot: slotOf(field), field, message };
}

// The card a new one starts from.
export function newCardForm(): CardForm {
  return { ...emptyForm(), fields: { ...emptyFields(), type: 'wiki' } };
}

// A card's short date: "2026-12-28T10:00:00+08:00" as "2026-12-28". A card
// the program made itself (the table of contents) may carry the zero time
// or the Unix epoch, which is no date the user should read: none is shown.
export function shortDate(s: string | undefined): string {
  if (!s) return '';
  const t = s.indexOf('T');
  const day = t > 0 ? s.slice(0, t) : s;
  const year = Number(/^(\d{4})-/.exec(day)?.[1] ?? NaN);
  return Number.isFinite(year) && year <= 1970 ? '' : day;
}

// The concept tree as the view keeps it: a node's children are null until
// they are read. A card met again in the tree comes without children.
export interface ConceptNode {
  id: string;
  children: ConceptNode[] | null;
}

// How many steps each read of the tree goes down: a node's children and
// theirs, so that each shown node knows whether it can be opened.
export const CONCEPT_STEPS = 2;

export interface WireConcept {
  Id: string;
  Children?: WireConcept[] | null;
}

// A tree read `steps` deep: the nodes of its last step are not read yet.
export function conceptOf(w: WireConcept, steps = CONCEPT_STEPS): ConceptNode {
  return { id: w.Id, children: steps <= 0 ? null : (w.Children ?? []).map((c) => conceptOf(c, steps - 1)) };
}

// The tree with the node at `path` (the ids from the root down) replaced
// by `read`, a read of that node; the tree as it was when no node is there.
export function graftConcept(tree: ConceptNode, path: readonly string[], read: ConceptNode): ConceptNode {
  if (path[0] !== tree.id) return tree;
  if (path.length === 1) return read;
  if (!tree.children) return tree;
  return { ...tree, children: tree.children.map((c) => graftConcept(c, path.slice(1), read)) };
}

// Whether opening a node wants a read first: its children, or theirs, are
// not known yet.
export function conceptNeedsRead(n: ConceptNode): boolean {
  return n.children === null || n.children.some((c) => c.children === null);
}

export interface ConceptRow {
  key: string;
  path: string[];
  id: string;
  depth: number;
  open: boolean;
  // Has children, or may have (not read yet).
  expandable: boolean;
}

export const conceptKey = (path: readonly string[]): string => path.join('\n');

// The rows of the tree: the root and, under every open node, its children,
// depth first. `open` holds the keys of the open nodes.
export function conceptRows(tree: ConceptNode, open: ReadonlySet<string>): ConceptRow[] {
  const rows: ConceptRow[] = [];
  const walk = (n: ConceptNode, path: string[]) => {
    const key = conceptKey(path);
    const isOpen = open.has(key);
    rows.push({ key, path, id: n.id, depth: path.length - 1, open: isOpen, expandable: n.children === null || n.children.length > 0 });
    if (isOpen) for (const c of n.children ?? []) walk(c, [...path, c.id]);
  };
  walk(tree, [tree.id]);
  return rows;
}
