// The model settings' entry in the route table.
// Loaded when first opened, so that the sign-in form and the board need not
// wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Settings = lazy(() => import('./Settings').then((m) => ({ default: m.Settings })));

function LazySettings() {
  return (
    <Suspense fallback={null}>
      <Settings />
    </Suspense>
  );
}

export const settingsView: ViewEntry = {
  route: 'settings',
  component: LazySettings,
  nav: { label: 'nav.settings', to: { view: 'settings' }, guideId: 'topbar.settings' },
};
