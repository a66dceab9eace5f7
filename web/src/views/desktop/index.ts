// The Desktop view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Desktop } from './Desktop';

export const desktopView: ViewEntry = {
  route: 'desktop',
  component: Desktop,
  nav: { label: 'nav.desktop', to: { view: 'desktop' } },
};
