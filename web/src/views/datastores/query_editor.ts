// The query editor: CodeMirror in the language of the profile's kind (SQL
// in the dialect of the store, JSON for documents, plain text for command
// lines). Loaded on first use, with the grammar of the one kind shown, so
// the page's first bundle carries none of it. Ctrl-Enter runs the query.
import type { LanguageSupport } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import type { QueryMode } from './model';
import { codeColors } from '../../ui/code_colors';

export interface QueryEditor {
  text(): string;
  destroy(): void;
}

async function support(mode: QueryMode, kind: string): Promise<LanguageSupport | null> {
  switch (mode) {
    case 'sql': {
      const m = await import('@codemirror/lang-sql');
      return m.sql({ dialect: kind === 'mysql' ? m.MySQL : m.PostgreSQL });
    }
    case 'json':
      return (await import('@codemirror/lang-json')).json();
    default:
      return null;
  }
}

export async function mountQueryEditor(parent: HTMLElement, mode: QueryMode, kind: string, doc: string, onRun: () => void): Promise<QueryEditor> {
  const lang = await support(mode, kind);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        lineNumbers(),
        EditorView.lineWrapping,
        codeColors,
        keymap.of([
          {
            key: 'Mod-Enter',
            run: () => {
              onRun();
              return true;
            },
          },
        ]),
        ...(lang ? [lang] : []),
      ],
    }),
  });
  parent.dataset['mode'] = mode;
  return { text: () => view.state.doc.toString(), destroy: () => view.destroy() };
}
