// The problems panel's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const Problems = lazyView(() => import('./Problems').then((m) => m.Problems));

export const problemsView: ViewEntry = {
  route: 'problems',
  component: Problems,
  nav: { label: 'nav.problems', to: { view: 'problems' } },
};
