// The knowledge pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { KnowledgeView } from './Knowledge';

export const knowledgePane: PaneEntry = { id: 'knowledge', label: 'kn.pane', component: KnowledgeView };
