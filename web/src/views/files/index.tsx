// The files pane of a project's view, the one a bare "/projects/<id>"
// opens. It is loaded when first shown, so that the sign-in form and the
// board need not wait for it.
import { lazy, Suspense } from 'react';
import type { PaneEntry } from '../project/pane';

const FilesView = lazy(() => import('./FilesView').then((m) => ({ default: m.FilesView })));

function Files({ projectId }: { projectId: string }) {
  return (
    <Suspense fallback={null}>
      <FilesView projectId={projectId} />
    </Suspense>
  );
}

export const filesPane: PaneEntry = { id: 'files', label: 'files.tab', component: Files };
