// The developer pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { lazyView } from '../../ui/lazy_view';

const Developer = lazyView(() => import('./Developer').then((m) => m.Developer));

export const developerPane: PaneEntry = { id: 'developer', label: 'dev.tab', component: Developer };
