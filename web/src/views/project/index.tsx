// The project view's entry in the route table; reached from a project's
// card. Another project's route starts the view afresh.
import type { RouteOf, ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';

const ProjectView = lazyView(() => import('./Project').then((m) => m.ProjectView));

function Project({ route }: { route: RouteOf<'project'> }) {
  return <ProjectView key={route.projectId} projectId={route.projectId} pane={route.pane} />;
}

export const projectView: ViewEntry = { route: 'project', component: Project };
