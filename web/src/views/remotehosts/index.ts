// The Remote hosts view's entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { RemoteHosts } from './RemoteHosts';

export const remoteHostsView: ViewEntry = {
  route: 'ssh',
  component: RemoteHosts,
  nav: { label: 'nav.ssh', to: { view: 'ssh' } },
};
