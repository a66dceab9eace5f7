// The problems panel's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Problems } from './Problems';

export const problemsView: ViewEntry = {
  route: 'problems',
  component: Problems,
  nav: { label: 'nav.problems', to: { view: 'problems' } },
};
