// The Data stores view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { DataStores } from './DataStores';

export const dataStoresView: ViewEntry = {
  route: 'datastores',
  component: DataStores,
  nav: { label: 'nav.datastores', to: { view: 'datastores' } },
};
