// The shape in which a pane registers itself with the project's view: its
// part of the address ("/projects/<id>/<id>"), its tab's label, and the
// component that shows it for one project.
import type { ComponentType } from 'react';
import type { MessageKey } from '../../i18n';

export type PaneEntry = {
  id: string;
  label: MessageKey;
  component: ComponentType<{ projectId: string }>;
};
