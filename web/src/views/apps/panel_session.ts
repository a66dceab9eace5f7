// A view session for a plug-in's panel opened outside its app panel (the
// Plug-ins tab): the session of the app's first view, whose cookie the
// panel's frame carries, revoked when the panel goes.
import { useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { APP_CALLS, panelAppOf } from './app_panel';

// The cookie, "" for none (the plug-in is no app with a view, or its
// backend holds no secret), null while it is asked for.
export function usePanelCookie(pluginId: string): string | null {
  const gw = useGateway();
  const [cookie, setCookie] = useState<string | null>(null);
  useEffect(() => {
    setCookie(null);
    const ctl = new AbortController();
    let token = '';
    void (async () => {
      let got = '';
      try {
        const app = panelAppOf(await gw.call(APP_CALLS.get, { Id: pluginId }, { signal: ctl.signal }));
        if (app?.ViewID) {
          const s = (await gw.call(APP_CALLS.sessionCreate, { AppId: app.ID, ViewId: app.ViewID }, { signal: ctl.signal })) as {
            Token?: string;
            CookieToken?: string;
          } | null;
          token = s?.Token ?? '';
          got = s?.CookieToken ?? '';
        }
      } catch {
        // A plug-in without an app or a view opens without a session.
      }
      if (!ctl.signal.aborted) setCookie(got);
    })();
    return () => {
      ctl.abort();
      if (token) void gw.call(APP_CALLS.sessionRevoke, { Token: token }).catch(() => undefined);
    };
  }, [gw, pluginId]);
  return cookie;
}
