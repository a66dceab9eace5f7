// The memory view's entry in the route table: reached from the
// conversation of an agent whose memory is mounted.
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const Memory = lazyView(() => import('./Memory').then((m) => m.Memory));

export const memoryView: ViewEntry = { route: 'memory', component: Memory };
