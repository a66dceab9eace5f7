// The Desktop view's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Desktop = lazy(() => import('./Desktop').then((m) => ({ default: m.Desktop })));

function LazyDesktop() {
  return (
    <Suspense fallback={null}>
      <Desktop />
    </Suspense>
  );
}

export const desktopView: ViewEntry = {
  route: 'desktop',
  component: LazyDesktop,
  nav: { label: 'nav.desktop', to: { view: 'desktop' } },
};
