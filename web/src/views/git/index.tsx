// The git pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { lazyView } from '../../ui/lazy_view';

const GitView = lazyView(() => import('./GitView').then((m) => m.GitView));

export const gitPane: PaneEntry = { id: 'git', label: 'ws.git', component: GitView };
