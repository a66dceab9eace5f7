// The Browser panel's entry in the route table, and its tab in the right
// panel.
import type { PanelTab } from '../../ui/right_panel_state';
import type { ViewEntry } from '../../ui/router';
import { lazyView } from '../../ui/lazy_view';
import { BROWSER_TAB } from './embedded';

const Browser = lazyView(() => import('./Browser').then((m) => m.Browser));
const BrowseTab = lazyView(() => import('./Browse').then((m) => m.BrowseTab));

export const browserView: ViewEntry = {
  route: 'browser',
  component: Browser,
  nav: { label: 'nav.browser', to: { view: 'browser' } },
};

export const browserTab: PanelTab = { id: BROWSER_TAB, label: 'rightPanel.tab.browser', component: BrowseTab };
