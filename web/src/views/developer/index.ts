// The developer pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { Developer } from './Developer';

export const developerPane: PaneEntry = { id: 'developer', label: 'dev.tab', component: Developer };
