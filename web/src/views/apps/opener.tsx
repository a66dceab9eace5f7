// The shell's part in an agent's "appmanager.open_view": the interface
// manager publishes "open_app_view" and the page mounts that app in the
// right panel exactly as a click on its tile does.
import { useEffect } from 'react';
import { EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { normalised } from '../../ui/interface_control';
import { openPanel } from '../../ui/right_panel_state';
import { APP_PANEL_TAB, appViewToOpen, showAppInPanel } from './app_panel';

export function AppViewOpener() {
  const gw = useGateway();
  useEffect(() => {
    const sub = gw.onEvent(EVENTS.interfaceManager, (v: Value) => {
      const id = appViewToOpen(normalised(v));
      if (!id) return;
      showAppInPanel(id);
      openPanel(APP_PANEL_TAB);
    });
    return () => sub.close();
  }, [gw]);
  return null;
}
