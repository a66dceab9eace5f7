// Every text of the page is in both catalogues, and no view writes one
// itself: a key missing from either catalogue fails, and so does a word a
// view's markup shows (a text between tags, or a placeholder, title, label
// or alt given as a literal) instead of taking it from the catalogue.
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { zhCN } from '../../src/i18n/zh-CN';

const SRC = path.resolve(__dirname, '..', '..', 'src');
// The views, the shared pieces they show and the page's frame.
const SHOWN = [path.join(SRC, 'views'), path.join(SRC, 'ui'), path.join(SRC, 'App.tsx')];
// The attributes whose text a user reads.
const SHOWN_ATTRIBUTES = new Set(['placeholder', 'title', 'aria-label', 'alt', 'label']);
// A word: a letter of any script.
const WORD = /\p{L}/u;

function sources(dir: string): string[] {
  if (!fs.statSync(dir).isDirectory()) return [dir];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return e.name.endsWith('.tsx') ? [p] : [];
  });
}

// Each literal the file's markup shows, as "file:line: text".
function literalTexts(file: string, text: string): string[] {
  const src = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found: string[] = [];
  const report = (node: ts.Node, shown: string) => {
    const line = src.getLineAndCharacterOfPosition(node.getStart(src)).line + 1;
    found.push(`${path.basename(file)}:${line}: ${shown.trim()}`);
  };
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node) && WORD.test(node.text)) report(node, node.text);
    // A literal put between tags as an expression: <p>{'Hello'}</p>.
    if (
      ts.isJsxExpression(node) &&
      node.expression &&
      ts.isStringLiteralLike(node.expression) &&
      (ts.isJsxElement(node.parent) || ts.isJsxFragment(node.parent)) &&
      WORD.test(node.expression.text)
    ) {
      report(node, node.expression.text);
    }
    if (ts.isJsxAttribute(node) && SHOWN_ATTRIBUTES.has(node.name.getText(src))) {
      const init = node.initializer;
      const literal =
        init && ts.isStringLiteral(init)
          ? init
          : init && ts.isJsxExpression(init) && init.expression && ts.isStringLiteralLike(init.expression)
            ? init.expression
            : null;
      if (literal && WORD.test(literal.text)) report(node, literal.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(src);
  return found;
}

describe('catalogues', () => {
  it('hold the same keys, each with a text', () => {
    const keys = (c: Record<string, string>) => Object.keys(c).sort();
    expect(keys(zhCN)).toEqual(keys(en));
    for (const c of [en, zhCN] as Record<string, string>[]) {
      expect(Object.entries(c).filter(([, v]) => !v.trim())).toEqual([]);
    }
  });

  // Parsing every view takes half a second alone but several on a machine
  // busy with a parallel build, past the default five-second limit.
  it('are where every view and the frame take their texts from', () => {
    const found = SHOWN.flatMap(sources).flatMap((f) => literalTexts(f, fs.readFileSync(f, 'utf8')));
    expect(found).toEqual([]);
  }, 60_000);

  it.each([
    ['<p>Hello</p>', 1],
    ['<input placeholder="Name" />', 1],
    ['<input aria-label={"Name"} />', 1],
    ['<p>{t("x")} · </p>', 0],
    ["<p>{'Hello'}</p>", 1],
    ["<p>{' '}</p>", 0],
    ['<input name="path" placeholder={t("x")} />', 0],
  ])('finds the literals in %s', (markup, n) => {
    expect(literalTexts('x.tsx', `const v = ${markup};`)).toHaveLength(n);
  });
});
