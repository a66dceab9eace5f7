// The knowledge pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { lazyView } from '../../ui/lazy_view';

const KnowledgeView = lazyView(() => import('./Knowledge').then((m) => m.KnowledgeView));

export const knowledgePane: PaneEntry = { id: 'knowledge', label: 'kn.pane', component: KnowledgeView };
