// The usage view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Usage } from './Usage';

export const usageView: ViewEntry = {
  route: 'usage',
  component: Usage,
  nav: { label: 'nav.usage', to: { view: 'usage' } },
};
