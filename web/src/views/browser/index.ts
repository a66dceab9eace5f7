// The Browser panel's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Browser } from './Browser';

export const browserView: ViewEntry = {
  route: 'browser',
  component: Browser,
  nav: { label: 'nav.browser', to: { view: 'browser' } },
};
