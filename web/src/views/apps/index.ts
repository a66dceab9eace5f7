// The apps view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Apps } from './Apps';

export const appsView: ViewEntry = {
  route: 'apps',
  component: Apps,
  nav: { label: 'nav.apps', to: { view: 'apps' } },
};
