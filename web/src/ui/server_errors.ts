// The program's own error texts the page explains, read from the one table
// (server_errors.json) that a test of the program also holds against the
// texts its code produces. Each text becomes a pattern: its words as they
// are, a value for each "{}" (a quoted one for an argument whose name starts
// with '"', as the server quotes it), and a value at the end runs to the end;
// a text that starts with a word matches from the start of a word.
import type { MessageKey } from '../i18n';
import table from './server_errors.json';

export interface ServerText {
  id: string;
  kind: string;
  key: string | null;
  names: string[];
  pattern: RegExp;
}

const QUOTED = '"((?:[^"\\\\]|\\\\.)*)"';

function escaped(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

export function patternOf(text: string, args: readonly string[]): RegExp {
  const parts = text.split('{}');
  // A text that starts with a word starts where a word does: "agent: ..."
  // is not the end of "workspace.load_agent: ...".
  let src = (/^\w/.test(text) ? '(?<![\\w.-])' : '') + escaped(parts[0]!);
  for (let i = 1; i < parts.length; i++) {
    const quoted = args[i - 1]?.startsWith('"') ?? false;
    const last = i === parts.length - 1 && parts[i] === '';
    src += quoted ? QUOTED : last ? '([^]+)$' : '(.+?)';
    src += escaped(parts[i]!);
  }
  return new RegExp(src);
}

export const SERVER_TEXTS: readonly ServerText[] = table.texts.map((e) => ({
  id: e.id,
  kind: e.kind,
  key: e.key,
  names: e.args.map((a) => a.replace(/^"/, '')),
  pattern: patternOf(e.text, e.args),
}));

export interface Matched {
  text: ServerText;
  values: Record<string, string>;
}

function matched(text: ServerText, detail: string): Matched | null {
  const m = text.pattern.exec(detail);
  if (!m) return null;
  const values: Record<string, string> = {};
  text.names.forEach((n, i) => (values[n] = m[i + 1] ?? ''));
  return { text, values };
}

// The first text of the table, in its order, that `detail` holds, with the
// values it names; only texts the presenter has a sentence for.
export function presentedText(detail: string): Matched | null {
  for (const text of SERVER_TEXTS) {
    if (!text.key) continue;
    const m = matched(text, detail);
    if (m) return m;
  }
  return null;
}

// A note the program writes into a session in one language, known by its
// exact stored text: its id and the catalogue key the page says it with.
export function storedNote(text: string): { id: string; key: MessageKey } | null {
  const note = table.notes.find((n) => n.text === text.trim());
  return note ? { id: note.id, key: note.key as MessageKey } : null;
}

// The one text `id` names in `detail`, or null.
export function serverText(id: string, detail: string): Matched | null {
  const text = SERVER_TEXTS.find((t) => t.id === id);
  return text ? matched(text, detail) : null;
}
