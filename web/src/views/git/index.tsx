// The git view's entry in the route table; reached from a project's card.
import type { RouteOf, ViewEntry } from '../../ui/router';
import { GitView } from './GitView';

function ProjectGit({ route }: { route: RouteOf<'git'> }) {
  return <GitView key={route.projectId} projectId={route.projectId} />;
}

export const gitView: ViewEntry = { route: 'git', component: ProjectGit };
