// The Glasses page's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Glasses } from './Glasses';

export const glassesView: ViewEntry = {
  route: 'glasses',
  component: Glasses,
  nav: { label: 'nav.glasses', to: { view: 'glasses' } },
};
