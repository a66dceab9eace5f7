// The Extensions page's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Extensions = lazy(() => import('./Extensions').then((m) => ({ default: m.Extensions })));

function LazyExtensions() {
  return (
    <Suspense fallback={null}>
      <Extensions />
    </Suspense>
  );
}

export const extensionsView: ViewEntry = {
  route: 'extensions',
  component: LazyExtensions,
  nav: { label: 'nav.extensions', to: { view: 'extensions' } },
};
