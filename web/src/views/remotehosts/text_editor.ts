// A remote text file in CodeMirror, editable. Loaded on first use, so the
// page's first bundle carries none of the editor.
import { EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { codeColors } from '../../ui/code_colors';

export interface TextEditor {
  text(): string;
  destroy(): void;
}

export function mountEditor(parent: HTMLElement, doc: string, onSave: () => void): TextEditor {
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        lineNumbers(),
        codeColors,
        EditorView.lineWrapping,
        keymap.of([
          {
            key: 'Mod-s',
            run: () => {
              onSave();
              return true;
            },
          },
        ]),
      ],
    }),
  });
  return { text: () => view.state.doc.toString(), destroy: () => view.destroy() };
}
