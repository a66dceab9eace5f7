// The terminal pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { TerminalPane } from './TerminalPane';

export const terminalPane: PaneEntry = { id: 'terminal', label: 'terminal.pane', component: TerminalPane };
