// The terminal pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { lazyView } from '../../ui/lazy_view';

const TerminalPane = lazyView(() => import('./TerminalPane').then((m) => m.TerminalPane));

export const terminalPane: PaneEntry = { id: 'terminal', label: 'terminal.pane', component: TerminalPane };
