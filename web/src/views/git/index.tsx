// The git pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { GitView } from './GitView';

export const gitPane: PaneEntry = { id: 'git', label: 'ws.git', component: GitView };
