// The workspace's entry in the route table: the projects and their agents.
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const Workspace = lazyView(() => import('./Workspace').then((m) => m.Workspace));

export const workspaceView: ViewEntry = {
  route: 'workspace',
  component: Workspace,
  nav: { label: 'nav.workspace', to: { view: 'workspace' } },
};
