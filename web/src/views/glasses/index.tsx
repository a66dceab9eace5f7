// The Glasses page's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Glasses = lazy(() => import('./Glasses').then((m) => ({ default: m.Glasses })));

function LazyGlasses() {
  return (
    <Suspense fallback={null}>
      <Glasses />
    </Suspense>
  );
}

export const glassesView: ViewEntry = {
  route: 'glasses',
  component: LazyGlasses,
  nav: { label: 'nav.glasses', to: { view: 'glasses' } },
};
