// The Remote hosts view's entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const RemoteHosts = lazy(() => import('./RemoteHosts').then((m) => ({ default: m.RemoteHosts })));

function LazyRemoteHosts() {
  return (
    <Suspense fallback={null}>
      <RemoteHosts />
    </Suspense>
  );
}

export const remoteHostsView: ViewEntry = {
  route: 'ssh',
  component: LazyRemoteHosts,
  nav: { label: 'nav.ssh', to: { view: 'ssh' } },
};
