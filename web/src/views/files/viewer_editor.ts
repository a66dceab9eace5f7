// A file's text in CodeMirror, read only, coloured by its language, with
// one line marked and scrolled to (a search result's). Loaded on first
// use, and each language's grammar only when a file of it is opened, so
// the page's first bundle carries none of them.
import { defaultHighlightStyle, syntaxHighlighting, type LanguageSupport } from '@codemirror/language';
import { EditorState, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state';
import { Decoration, EditorView, lineNumbers, type DecorationSet } from '@codemirror/view';
import type { Language } from './model';

async function support(lang: Language | null): Promise<LanguageSupport | null> {
  switch (lang) {
    case 'javascript':
      return (await import('@codemirror/lang-javascript')).javascript();
    case 'jsx':
      return (await import('@codemirror/lang-javascript')).javascript({ jsx: true });
    case 'typescript':
      return (await import('@codemirror/lang-javascript')).javascript({ typescript: true });
    case 'tsx':
      return (await import('@codemirror/lang-javascript')).javascript({ typescript: true, jsx: true });
    case 'python':
      return (await import('@codemirror/lang-python')).python();
    case 'cpp':
      return (await import('@codemirror/lang-cpp')).cpp();
    case 'markdown':
      return (await import('@codemirror/lang-markdown')).markdown();
    case 'json':
      return (await import('@codemirror/lang-json')).json();
    default:
      return null;
  }
}

const setTarget = StateEffect.define<number>();
const targetLine = Decoration.line({ class: 'cm-target-line' });
// The marked line, by its number (0 for none), kept where it is as the
// document is replaced.
const target = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    for (const e of tr.effects) {
      if (!e.is(setTarget)) continue;
      const b = new RangeSetBuilder<Decoration>();
      if (e.value >= 1 && e.value <= tr.state.doc.lines) {
        const line = tr.state.doc.line(e.value);
        b.add(line.from, line.from, targetLine);
      }
      return b.finish();
    }
    return deco.map(tr.changes);
  },
  provide: (f) => EditorView.decorations.from(f),
});

export interface Viewer {
  // Replaces the text and marks `line` (0: none), scrolled to with
  // `scroll`; otherwise the view stays where the user left it.
  show(text: string, line: number, scroll: boolean): void;
  destroy(): void;
}

export async function mountViewer(parent: HTMLElement, lang: Language | null): Promise<Viewer> {
  const language = await support(lang);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: '',
      extensions: [
        lineNumbers(),
        EditorView.editable.of(false),
        EditorState.readOnly.of(true),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        target,
        ...(language ? [language] : []),
      ],
    }),
  });
  return {
    show(text, line, scroll) {
      if (text !== view.state.doc.toString()) view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
      const doc = view.state.doc;
      const effects: StateEffect<unknown>[] = [setTarget.of(line)];
      if (scroll && line >= 1 && line <= doc.lines) effects.push(EditorView.scrollIntoView(doc.line(line).from, { y: 'center' }));
      view.dispatch({ effects });
    },
    destroy: () => view.destroy(),
  };
}
