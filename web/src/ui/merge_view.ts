// The side-by-side view of a file change in CodeMirror's merge view, read
// only. Loaded on first use, so the first view's bundle does not carry it.
import { MergeView } from '@codemirror/merge';
import { EditorState } from '@codemirror/state';
import { EditorView, lineNumbers } from '@codemirror/view';
import { codeColors } from './code_colors';

export function mountMerge(parent: HTMLElement, before: string, after: string): () => void {
  const ext = [lineNumbers(), codeColors, EditorView.editable.of(false), EditorState.readOnly.of(true)];
  const view = new MergeView({ a: { doc: before, extensions: ext }, b: { doc: after, extensions: ext }, parent });
  return () => view.destroy();
}
