// The usage view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const Usage = lazyView(() => import('./Usage').then((m) => m.Usage));

export const usageView: ViewEntry = {
  route: 'usage',
  component: Usage,
  nav: { label: 'nav.usage', to: { view: 'usage' } },
};
