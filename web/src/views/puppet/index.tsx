// The Puppet page's entry in the route table. Loaded when first opened, so
// that the sign-in form and the board need not wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Puppet = lazy(() => import('./Puppet').then((m) => ({ default: m.Puppet })));

function LazyPuppet() {
  return (
    <Suspense fallback={null}>
      <Puppet />
    </Suspense>
  );
}

export const puppetView: ViewEntry = {
  route: 'puppet',
  component: LazyPuppet,
  nav: { label: 'nav.puppet', to: { view: 'puppet' } },
};
