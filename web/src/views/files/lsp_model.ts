// What the file viewer's code features need of the language-server
// service's answers: the language key of a file, the file URIs of a
// project's files, and plain forms of the servers' diagnostics, hovers,
// locations, rename edits and formatting edits. The server's results
// arrive as JSON text, exactly as the server sent them.

export const LSP_LANGUAGES = ['go', 'python', 'rust', 'cpp', 'typescript', 'javascript', 'css', 'html', 'json', 'bash'] as const;
export type LspLanguage = (typeof LSP_LANGUAGES)[number];

const BY_EXTENSION: Record<string, LspLanguage> = {
  go: 'go',
  py: 'python',
  rs: 'rust',
  c: 'cpp',
  cc: 'cpp',
  cpp: 'cpp',
  cxx: 'cpp',
  h: 'cpp',
  hh: 'cpp',
  hpp: 'cpp',
  ts: 'typescript',
  tsx: 'typescript',
  mts: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  css: 'css',
  html: 'html',
  htm: 'html',
  json: 'json',
  sh: 'bash',
  bash: 'bash',
};

// The language key whose server reads this file, or null.
export function lspLanguageOf(path: string): LspLanguage | null {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  return BY_EXTENSION[name.slice(dot + 1)] ?? null;
}

// The protocol's language identifier of a key.
export function languageIdOf(lang: LspLanguage): string {
  return lang === 'bash' ? 'shellscript' : lang;
}

function encodePath(path: string): string {
  return path
    .split('/')
    .map((s) => encodeURIComponent(s))
    .join('/');
}

// The URI of a folder on disk, or of a file inside it (a path relative to
// the folder, "/"-separated).
export function fileUri(root: string, rel = ''): string {
  const base = root.replace(/\/+$/, '');
  return 'file://' + encodePath(rel ? `${base}/${rel}` : base);
}

// The path inside `root` of a file URI, or null when it lies elsewhere.
export function relativeOf(root: string, uri: string): string | null {
  if (!uri.startsWith('file://')) return null;
  let path: string;
  try {
    path = decodeURIComponent(uri.slice('file://'.length));
  } catch {
    return null;
  }
  const base = root.replace(/\/+$/, '') + '/';
  return path.startsWith(base) ? path.slice(base.length) : null;
}

export interface Position {
  line: number; // zero-based
  character: number; // zero-based, in UTF-16 code units like the page's strings
}
export interface Range {
  start: Position;
  end: Position;
}
export type Severity = 'error' | 'warning' | 'info' | 'hint';
export interface Diagnostic extends Range {
  severity: Severity;
  message: string;
}

function parse(json: string): unknown {
  if (!json) return null;
  try {
    return JSON.parse(json);
  } catch {
    return null;
  }
}

function asRecord(v: unknown): Record<string, unknown> | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function positionOf(v: unknown): Position | null {
  const p = asRecord(v);
  if (!p || typeof p.line !== 'number' || typeof p.character !== 'number') return null;
  return { line: p.line, character: p.character };
}

function rangeOf(v: unknown): Range | null {
  const r = asRecord(v);
  const start = r && positionOf(r.start);
  const end = r && positionOf(r.end);
  return start && end ? { start, end } : null;
}

const SEVERITIES: Record<number, Severity> = { 1: 'error', 2: 'warning', 3: 'info', 4: 'hint' };

// The diagnostics array of a "lsp.diagnostics" event; entries that do not
// read as diagnostics are left out.
export function parseDiagnostics(json: string): Diagnostic[] {
  const list = parse(json);
  if (!Array.isArray(list)) return [];
  const out: Diagnostic[] = [];
  for (const item of list) {
    const d = asRecord(item);
    const range = d && rangeOf(d.range);
    if (!d || !range || typeof d.message !== 'string') continue;
    out.push({ ...range, severity: SEVERITIES[d.severity as number] ?? 'error', message: d.message });
  }
  return out;
}

function markedText(v: unknown): string {
  if (typeof v === 'string') return v;
  const r = asRecord(v);
  if (r && typeof r.value === 'string') return r.value;
  return '';
}

// A hover result as plain text (markdown left as it stands); "" for none.
export function hoverText(json: string): string {
  const h = asRecord(parse(json));
  if (!h) return '';
  const c = h.contents;
  if (Array.isArray(c)) return c.map(markedText).filter((s) => s).join('\n\n');
  return markedText(c).trim();
}

export interface Location {
  uri: string;
  range: Range;
}

// The locations of a definition, references or implementation result: a
// Location, a list of them, or a list of LocationLinks.
export function parseLocations(json: string): Location[] {
  const v = parse(json);
  const items = Array.isArray(v) ? v : v ? [v] : [];
  const out: Location[] = [];
  for (const item of items) {
    const l = asRecord(item);
    if (!l) continue;
    const uri = typeof l.uri === 'string' ? l.uri : typeof l.targetUri === 'string' ? l.targetUri : null;
    const range = rangeOf(l.range ?? l.targetSelectionRange ?? l.targetRange);
    if (uri && range) out.push({ uri, range });
  }
  return out;
}

export interface TextEdit {
  range: Range;
  newText: string;
}

function editsOf(v: unknown): TextEdit[] {
  if (!Array.isArray(v)) return [];
  const out: TextEdit[] = [];
  for (const item of v) {
    const e = asRecord(item);
    const range = e && rangeOf(e.range);
    if (e && range && typeof e.newText === 'string') out.push({ range, newText: e.newText });
  }
  return out;
}

// A formatting result: its text edits.
export function parseEdits(json: string): TextEdit[] {
  return editsOf(parse(json));
}

// A rename's workspace edit, file by file ("changes" or "documentChanges").
export function parseWorkspaceEdit(json: string): Map<string, TextEdit[]> {
  const out = new Map<string, TextEdit[]>();
  const w = asRecord(parse(json));
  if (!w) return out;
  const changes = asRecord(w.changes);
  if (changes) {
    for (const [uri, edits] of Object.entries(changes)) out.set(uri, editsOf(edits));
  }
  if (Array.isArray(w.documentChanges)) {
    for (const dc of w.documentChanges) {
      const d = asRecord(dc);
      const doc = d && asRecord(d.textDocument);
      if (!doc || typeof doc.uri !== 'string') continue;
      out.set(doc.uri, [...(out.get(doc.uri) ?? []), ...editsOf(d.edits)]);
    }
  }
  return out;
}

// The offset of a position in `text`, clamped to its line and to the text.
export function offsetAt(text: string, p: Position): number {
  let offset = 0;
  for (let line = 0; line < p.line; line++) {
    const nl = text.indexOf('\n', offset);
    if (nl < 0) return text.length;
    offset = nl + 1;
  }
  const end = text.indexOf('\n', offset);
  const lineEnd = end < 0 ? text.length : end;
  return Math.min(offset + p.character, lineEnd);
}

// The text with the edits applied (as the protocol says, all ranges refer
// to the text before any edit).
export function applyEdits(text: string, edits: TextEdit[]): string {
  const spans = edits
    .map((e) => ({ from: offsetAt(text, e.range.start), to: offsetAt(text, e.range.end), insert: e.newText }))
    .sort((a, b) => b.from - a.from || b.to - a.to);
  let out = text;
  for (const s of spans) out = out.slice(0, s.from) + s.insert + out.slice(s.to);
  return out;
}

// The content changes of a whole new text, as lsp.did_change takes them.
export function fullChange(text: string): string {
  return JSON.stringify([{ text }]);
}
