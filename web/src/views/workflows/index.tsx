// The Workflows pane of a project's view, loaded when first opened: its
// graph layout library need not hold up the rest of the page.
import { lazy, Suspense } from 'react';
import type { PaneEntry } from '../project/pane';

const Workflows = lazy(() => import('./Workflows').then((m) => ({ default: m.Workflows })));

function WorkflowsPane({ projectId }: { projectId: string }) {
  return (
    <Suspense fallback={null}>
      <Workflows projectId={projectId} />
    </Suspense>
  );
}

export const workflowsPane: PaneEntry = { id: 'workflows', label: 'wf.tab', component: WorkflowsPane };
