// The route table: every view of the signed-in page, in the order the top
// bar offers those that have a link. The shell reads only this table; a new
// view is a folder under views/ and one line here.
import type { Route, ViewEntry } from '../ui/router';
import { appsView } from './apps';
import { boardView } from './board';
import { browserView } from './browser';
import { conversationView } from './conversation';
import { crawlsView } from './crawls';
import { dataStoresView } from './datastores';
import { desktopView } from './desktop';
import { extensionsView } from './extensions';
import { glassesView } from './glasses';
import { memoryView } from './memory';
import { problemsView } from './problems';
import { projectView } from './project';
import { puppetView } from './puppet';
import { remoteHostsView } from './remotehosts';
import { modelsView, settingsView } from './settings';
import { usageView } from './usage';
import { workspaceView } from './workspace';

export const ROUTES: readonly ViewEntry[] = [
  boardView,
  workspaceView,
  conversationView,
  memoryView,
  projectView,
  problemsView,
  usageView,
  appsView,
  browserView,
  crawlsView,
  remoteHostsView,
  dataStoresView,
  desktopView,
  glassesView,
  puppetView,
  extensionsView,
  modelsView,
  settingsView,
];

// The view a route shows: its own, or the home view for a route no view
// answers (the sign-in route once signed in, on its way home).
export function viewFor(route: Route): ViewEntry {
  return ROUTES.find((e) => e.route === route.view) ?? boardView;
}
