// The workspace's entry in the route table: the projects and their agents.
import type { ViewEntry } from '../../ui/router';
import { Workspace } from './Workspace';

export const workspaceView: ViewEntry = {
  route: 'workspace',
  component: Workspace,
  nav: { label: 'nav.workspace', to: { view: 'workspace' } },
};
