// The entries in the route table of the program's settings and of the
// models (providers, pools and prices). Each is loaded when first opened,
// so that the sign-in form and the board need not wait for it.
import { lazy, Suspense } from 'react';
import type { ViewEntry } from '../../ui/router';

const Settings = lazy(() => import('./ProgramSettings').then((m) => ({ default: m.Settings })));
const Models = lazy(() => import('./Settings').then((m) => ({ default: m.Models })));

function LazySettings() {
  return (
    <Suspense fallback={null}>
      <Settings />
    </Suspense>
  );
}

function LazyModels() {
  return (
    <Suspense fallback={null}>
      <Models />
    </Suspense>
  );
}

export const modelsView: ViewEntry = {
  route: 'models',
  component: LazyModels,
  nav: { label: 'nav.models', to: { view: 'models' }, guideId: 'topbar.models' },
};

export const settingsView: ViewEntry = {
  route: 'settings',
  component: LazySettings,
  nav: { label: 'nav.settings', to: { view: 'settings' }, guideId: 'topbar.settings' },
};
