// The schedules pane of a project's view.
import type { PaneEntry } from '../project/pane';
import { SchedulesView } from './Schedules';

export const schedulesPane: PaneEntry = { id: 'schedules', label: 'sched.tab', component: SchedulesView };
