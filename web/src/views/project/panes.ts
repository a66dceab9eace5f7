// The project view's panes, in the order its tabs offer them; the first is
// the one a bare "/projects/<id>" opens. A new pane is a folder under
// views/ and one line here (and one import).
import { developerPane } from '../developer';
import { filesPane } from '../files';
import { gitPane } from '../git';
import { knowledgePane } from '../knowledge';
import { terminalPane } from '../terminal';
import { workflowsPane } from '../workflows';
import { schedulesPane } from '../schedules';
import type { PaneEntry } from './pane';
export type { PaneEntry } from './pane';

export const PANES: readonly [PaneEntry, ...PaneEntry[]] = [
  filesPane,
  gitPane,
  knowledgePane,
  terminalPane,
  workflowsPane,
  schedulesPane,
  developerPane,
];
