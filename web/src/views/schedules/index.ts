// The schedules pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { lazyView } from '../../ui/lazy_view';

const SchedulesView = lazyView(() => import('./Schedules').then((m) => m.SchedulesView));

export const schedulesPane: PaneEntry = { id: 'schedules', label: 'sched.tab', component: SchedulesView };
