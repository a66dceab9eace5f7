// The right panel's tabs, in the order its tab strip shows them. The shell
// reads only this list; a new tab is a view's export and one line here.
import type { PanelTab } from '../ui/right_panel_state';
import { appPanelTab } from './apps';
import { browserTab } from './browser';

export const PANEL_TABS: readonly PanelTab[] = [browserTab, appPanelTab];
