// The Data stores view's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const DataStores = lazy(() => import('./DataStores').then((m) => ({ default: m.DataStores })));

function LazyDataStores() {
  return (
    <Suspense fallback={null}>
      <DataStores />
    </Suspense>
  );
}

export const dataStoresView: ViewEntry = {
  route: 'datastores',
  component: LazyDataStores,
  nav: { label: 'nav.datastores', to: { view: 'datastores' } },
};
