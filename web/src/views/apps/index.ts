// The apps view's entry in the route table, and the app panel's tab in
// the right panel.
import type { PanelTab } from '../../ui/right_panel_state';
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';
import { APP_PANEL_TAB } from './app_panel';

const Apps = lazyView(() => import('./Apps').then((m) => m.Apps));
const AppPanel = lazyView(() => import('./AppPanel').then((m) => m.AppPanel));

export const appsView: ViewEntry = {
  route: 'apps',
  component: Apps,
  nav: { label: 'nav.apps', to: { view: 'apps' } },
};

export const appPanelTab: PanelTab = { id: APP_PANEL_TAB, label: 'rightPanel.tab.app', component: AppPanel };

// Mounted once by the shell: an agent's open_view opens the app's panel.
export { AppViewOpener } from './opener';
