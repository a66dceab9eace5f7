// The model settings' entry in the route table.
import type { ViewEntry } from '../../ui/router';
import { Settings } from './Settings';

export const settingsView: ViewEntry = {
  route: 'settings',
  component: Settings,
  nav: { label: 'nav.settings', to: { view: 'settings' }, guideId: 'topbar.settings' },
};
