// The Crawls panel's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Crawls = lazy(() => import('./Crawls').then((m) => ({ default: m.Crawls })));

function LazyCrawls() {
  return (
    <Suspense fallback={null}>
      <Crawls />
    </Suspense>
  );
}

export const crawlsView: ViewEntry = {
  route: 'crawls',
  component: LazyCrawls,
  nav: { label: 'nav.crawls', to: { view: 'crawls' } },
};
