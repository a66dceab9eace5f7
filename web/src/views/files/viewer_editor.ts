// A file's text in CodeMirror, read only, coloured by its language, with
// one line marked and scrolled to (a search result's). Loaded on first
// use, and each language's grammar only when a file of it is opened, so
// the page's first bundle carries none of them. With a language server
// behind it, the viewer underlines its diagnostics, shows hover cards and
// jumps to a definition (F12 or Ctrl-click).
import type { LanguageSupport } from '@codemirror/language';
import { EditorState, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state';
import { Decoration, EditorView, hoverTooltip, keymap, lineNumbers, type DecorationSet } from '@codemirror/view';
import { offsetAt, type Diagnostic, type Position } from './lsp_model';
import type { Language } from './model';
import { codeColors } from '../../ui/code_colors';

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

const setDiagnostics = StateEffect.define<Diagnostic[]>();
// The server's diagnostics as underlines, each with its message as title.
const diagnostics = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    for (const e of tr.effects) {
      if (!e.is(setDiagnostics)) continue;
      const text = tr.state.doc.toString();
      const marks = e.value
        .map((d) => {
          const from = offsetAt(text, d.start);
          let to = offsetAt(text, d.end);
          if (to <= from) to = Math.min(from + 1, text.length);
          return { from, to, d };
        })
        .filter((m) => m.to > m.from)
        .sort((a, b) => a.from - b.from || a.to - b.to);
      return Decoration.set(
        marks.map((m) =>
          Decoration.mark({
            class: `cm-lsp-diagnostic cm-lsp-${m.d.severity}`,
            attributes: { title: m.d.message, 'data-severity': m.d.severity },
          }).range(m.from, m.to),
        ),
      );
    }
    return deco.map(tr.changes);
  },
  provide: (f) => EditorView.decorations.from(f),
});

// What the viewer asks of the language server; absent without one.
export interface CodeFeatures {
  // Plain text for a hover card at a position, or "" for none.
  hover(at: Position): Promise<string>;
  // Goes to the definition of what stands at a position.
  definition(at: Position): void;
}

function positionOf(view: EditorView, offset: number): Position {
  const line = view.state.doc.lineAt(offset);
  return { line: line.number - 1, character: offset - line.from };
}

function codeFeatures(features: CodeFeatures) {
  return [
    diagnostics,
    hoverTooltip(async (view, pos) => {
      const text = await features.hover(positionOf(view, pos));
      if (!text) return null;
      return {
        pos,
        above: true,
        create: () => {
          const dom = document.createElement('div');
          dom.className = 'cm-lsp-hover';
          dom.textContent = text;
          return { dom };
        },
      };
    }),
    keymap.of([
      {
        key: 'F12',
        run: (view) => {
          features.definition(positionOf(view, view.state.selection.main.head));
          return true;
        },
      },
    ]),
    EditorView.domEventHandlers({
      mousedown: (event, view) => {
        if (!(event.ctrlKey || event.metaKey)) return false;
        const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
        if (pos === null) return false;
        event.preventDefault();
        features.definition(positionOf(view, pos));
        return true;
      },
    }),
  ];
}

export interface Viewer {
  // Replaces the text and marks `line` (0: none), scrolled to with
  // `scroll`; otherwise the view stays where the user left it.
  show(text: string, line: number, scroll: boolean): void;
  // Underlines the server's diagnostics of the shown text.
  diagnose(list: Diagnostic[]): void;
  // The cursor's position.
  cursor(): Position;
  // Puts the cursor at a position and scrolls to it.
  reveal(at: Position): void;
  destroy(): void;
}

export async function mountViewer(parent: HTMLElement, lang: Language | null, features?: CodeFeatures): Promise<Viewer> {
  const language = await support(lang);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: '',
      extensions: [
        lineNumbers(),
        // Read only, yet focusable, so that the cursor can be placed for
        // the code features.
        EditorView.editable.of(!!features),
        EditorState.readOnly.of(true),
        codeColors,
        target,
        ...(language ? [language] : []),
        ...(features ? codeFeatures(features) : []),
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
    diagnose(list) {
      if (features) view.dispatch({ effects: setDiagnostics.of(list) });
    },
    cursor: () => positionOf(view, view.state.selection.main.head),
    reveal(at) {
      const offset = offsetAt(view.state.doc.toString(), at);
      view.dispatch({ selection: { anchor: offset }, effects: EditorView.scrollIntoView(offset, { y: 'center' }) });
      view.focus();
      // Where the cursor went, for whoever watches the page (1-based).
      parent.dataset.cursorLine = String(at.line + 1);
    },
    destroy: () => view.destroy(),
  };
}
