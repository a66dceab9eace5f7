// The file viewer's reading of language-server answers.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { presentError } from '../../src/ui/errors';
import {
  applyEdits,
  fileUri,
  fullChange,
  hoverText,
  lspLanguageOf,
  offsetAt,
  parseDiagnostics,
  parseEdits,
  parseLocations,
  parseWorkspaceEdit,
  relativeOf,
} from '../../src/views/files/lsp_model';

describe('lspLanguageOf', () => {
  it.each([
    ['src/main.cpp', 'cpp'],
    ['a/b.H', 'cpp'],
    ['x.go', 'go'],
    ['x.tsx', 'typescript'],
    ['x.mjs', 'javascript'],
    ['run.sh', 'bash'],
    ['page.htm', 'html'],
    ['README.md', null],
    ['.bashrc', null],
    ['Makefile', null],
  ])('%s is %s', (path, lang) => expect(lspLanguageOf(path)).toBe(lang));
});

describe('file URIs', () => {
  it('encodes each segment and reads it back', () => {
    const uri = fileUri('/w/My Repo/', 'src/a#1.cpp');
    expect(uri).toBe('file:///w/My%20Repo/src/a%231.cpp');
    expect(relativeOf('/w/My Repo', uri)).toBe('src/a#1.cpp');
    expect(fileUri('/w/r')).toBe('file:///w/r');
  });
  it('refuses what lies outside the root', () => {
    expect(relativeOf('/w/r', 'file:///w/r2/a.cpp')).toBeNull();
    expect(relativeOf('/w/r', 'file:///usr/include/stdio.h')).toBeNull();
    expect(relativeOf('/w/r', 'http://w/r/a')).toBeNull();
  });
});

describe('parseDiagnostics', () => {
  it('keeps the range, severity and message of each', () => {
    const got = parseDiagnostics(
      JSON.stringify([
        { range: { start: { line: 1, character: 2 }, end: { line: 1, character: 9 } }, severity: 1, message: "use of undeclared identifier 'missing'" },
        { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 1 } }, severity: 2, message: 'w' },
        { message: 'no range' },
      ]),
    );
    expect(got).toEqual([
      { start: { line: 1, character: 2 }, end: { line: 1, character: 9 }, severity: 'error', message: "use of undeclared identifier 'missing'" },
      { start: { line: 0, character: 0 }, end: { line: 0, character: 1 }, severity: 'warning', message: 'w' },
    ]);
    expect(parseDiagnostics('not json')).toEqual([]);
  });
});

describe('hoverText', () => {
  it.each([
    ['{"contents":{"kind":"markdown","value":"### function `add`"}}', '### function `add`'],
    ['{"contents":"plain"}', 'plain'],
    ['{"contents":[{"language":"cpp","value":"int add()"},"doc"]}', 'int add()\n\ndoc'],
    ['null', ''],
  ])('%s', (json, text) => expect(hoverText(json)).toBe(text));
});

describe('parseLocations', () => {
  const range = { start: { line: 0, character: 4 }, end: { line: 0, character: 7 } };
  it('reads a location, a list and links', () => {
    expect(parseLocations(JSON.stringify({ uri: 'file:///a', range }))).toEqual([{ uri: 'file:///a', range }]);
    expect(parseLocations(JSON.stringify([{ uri: 'file:///a', range }, { uri: 'file:///b', range }]))).toHaveLength(2);
    expect(parseLocations(JSON.stringify([{ targetUri: 'file:///c', targetRange: range, targetSelectionRange: range }]))).toEqual([
      { uri: 'file:///c', range },
    ]);
    expect(parseLocations('null')).toEqual([]);
  });
});

describe('edits', () => {
  it('applies edits against the original text', () => {
    const text = 'int add(int a,int b){\nreturn a+b;}\n';
    const edits = parseEdits(
      JSON.stringify([
        { range: { start: { line: 0, character: 14 }, end: { line: 0, character: 14 } }, newText: ' ' },
        { range: { start: { line: 1, character: 0 }, end: { line: 1, character: 0 } }, newText: '    ' },
      ]),
    );
    expect(applyEdits(text, edits)).toBe('int add(int a, int b){\n    return a+b;}\n');
  });
  it('clamps positions past a line or the text', () => {
    expect(offsetAt('ab\ncd', { line: 0, character: 99 })).toBe(2);
    expect(offsetAt('ab\ncd', { line: 9, character: 0 })).toBe(5);
  });
  it('reads both forms of a workspace edit', () => {
    const e = { range: { start: { line: 0, character: 4 }, end: { line: 0, character: 7 } }, newText: 'sum' };
    const changes = parseWorkspaceEdit(JSON.stringify({ changes: { 'file:///a': [e, e] } }));
    expect(changes.get('file:///a')).toHaveLength(2);
    const doc = parseWorkspaceEdit(JSON.stringify({ documentChanges: [{ textDocument: { uri: 'file:///b', version: 1 }, edits: [e] }] }));
    expect([...doc.keys()]).toEqual(['file:///b']);
  });
  it('sends the whole text as one change', () => {
    expect(JSON.parse(fullChange('a\n"b"'))).toEqual([{ text: 'a\n"b"' }]);
  });
});

describe('refusals of the language-server service', () => {
  it.each([
    ['wendrel.handler.error: lsp.initialize: service disabled for language "cpp"', 'lspDisabled', 'cpp'],
    [
      "wendrel.handler.error: lsp.initialize: create rust engine: lsp rust: rust-analyzer not found on PATH; install it via lsp.install or add it to PATH",
      'lspMissing',
      '',
    ],
    [
      "lsp.initialize: create bash engine: lsp bash-language-server: bash-language-server package not found; install it with 'npm install -g bash-language-server' (or use lsp.install)",
      'lspMissing',
      '',
    ],
  ])('%s', (text, kind, language) => {
    for (const locale of ['en', 'zh-CN'] as const) {
      const p = presentError(new Error(text), translator(locale));
      expect(p.kind).toBe(kind);
      expect(p.detail).toBe(text);
      if (language) expect(p.sentence).toContain(language);
    }
  });
});
