// The Markdown editor of a card's body: CodeMirror with the Markdown
// language, lines wrapped to the pane. Loaded on first use, so the page's
// first bundle does not carry it.
import { markdown } from '@codemirror/lang-markdown';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { codeColors } from '../../ui/code_colors';

export interface MountedEditor {
  destroy(): void;
}

export function mountMarkdownEditor(
  parent: HTMLElement,
  doc: string,
  onChange: (text: string) => void,
  label: string,
): MountedEditor {
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc,
      extensions: [
        markdown(),
        codeColors,
        EditorView.lineWrapping,
        EditorView.contentAttributes.of({ 'aria-label': label }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) onChange(u.state.doc.toString());
        }),
      ],
    }),
  });
  return { destroy: () => view.destroy() };
}
