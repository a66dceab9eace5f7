// A plug-in's panel, hosted in an inline frame at the plug-in's own origin,
// so that its scripts reach neither this page's session nor another
// plug-in. The frame's bootstrap asks for its context; the host answers
// only a frame it made, at the origin it expects, and then keeps it told of
// the theme, the language and of the page being hidden (its event streams
// pause). With a view session's cookie the frame loads through the origin's
// session path first, so that the panel's requests carry the cookie. The
// panel's console lines go to the plug-in's log as "frontend" lines, and
// its DOM, when the plug-in host asks for it, to the host.
import { useContext, useEffect, useRef, useState } from 'react';
import { CALLS, EVENTS } from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { normalised } from '../../ui/interface_control';
import { useTheme } from '../../ui/theme';
import { asksForDom, bootstrapMessage, consoleLineOf, domSnapshotOf, panelSessionURL, panelURL } from './model';

export function PanelHost({ pluginId, origin, cookie = '' }: { pluginId: string; origin: string; cookie?: string }) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const frame = useRef<HTMLIFrameElement>(null);
  const [booted, setBooted] = useState(false);
  const viewId = useRef(`panel-${pluginId}-${Math.random().toString(16).slice(2, 10)}`);
  // The language at the moment the panel asks; later changes are updates.
  const localeNow = useRef(locale);
  localeNow.current = locale;
  // Likewise the theme: the one in force when it asks, then each change.
  const themeMode = useTheme().mode;
  const themeNow = useRef(themeMode);
  themeNow.current = themeMode;

  useEffect(() => {
    const onMessage = (ev: MessageEvent) => {
      const win = frame.current?.contentWindow;
      if (!win || ev.source !== win || ev.origin !== origin) return;
      const data = ev.data as { type?: unknown } | null;
      if (data?.type === 'quillnest:ready-for-bootstrap') {
        win.postMessage(bootstrapMessage(origin, pluginId, viewId.current, localeNow.current, themeNow.current), origin);
        setBooted(true);
        return;
      }
      const snapshot = domSnapshotOf(ev.data);
      if (snapshot !== null) {
        void gw.call(CALLS.pluginDomPut, { PluginId: pluginId, Snapshot: snapshot, Ts: Date.now() }).catch(() => undefined);
        return;
      }
      const line = consoleLineOf(ev.data);
      if (line) {
        void gw
          .call(CALLS.pluginLogPut, { PluginId: pluginId, Level: line.level, Message: line.message, ViewId: viewId.current })
          .catch(() => undefined);
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [gw, origin, pluginId]);

  // A new origin is a new frame, which boots again.
  useEffect(() => setBooted(false), [origin]);

  useEffect(() => {
    if (!booted || !origin) return;
    frame.current?.contentWindow?.postMessage({ type: 'quillnest:locale-update', locale }, origin);
  }, [booted, locale, origin]);

  useEffect(() => {
    if (!booted || !origin) return;
    frame.current?.contentWindow?.postMessage({ type: 'quillnest:theme-update', themeMode }, origin);
  }, [booted, themeMode, origin]);

  // The plug-in host asks through the interface manager; only a booted
  // panel has a DOM worth sending.
  useEffect(() => {
    if (!booted || !origin) return;
    const sub = gw.onEvent(EVENTS.interfaceManager, (v: Value) => {
      if (!asksForDom(normalised(v) as { Action?: string; AppId?: string }, pluginId)) return;
      frame.current?.contentWindow?.postMessage({ type: 'quillnest:dom-snapshot-request' }, origin);
    });
    return () => sub.close();
  }, [booted, gw, origin, pluginId]);

  useEffect(() => {
    if (!origin) return;
    const onVisibility = () => {
      const type = document.hidden ? 'quillnest:event-suspend' : 'quillnest:event-resume';
      frame.current?.contentWindow?.postMessage({ type }, origin);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, [origin]);

  // A plug-in that stops serving its panel (it crashed, stopped or was
  // unloaded) loses its origin: the frame goes with it.
  if (!origin) {
    return (
      <div className="plugin-panel" data-plugin={pluginId} data-booted={false}>
        <p className="empty">{t('apps.panelGone')}</p>
      </div>
    );
  }
  return (
    <div className="plugin-panel" data-plugin={pluginId} data-booted={booted}>
      <iframe
        ref={frame}
        title={t('apps.panelTitle', { id: pluginId })}
        src={cookie ? panelSessionURL(origin, pluginId, cookie) : panelURL(origin, pluginId)}
        sandbox="allow-scripts allow-forms allow-same-origin allow-downloads"
      />
    </div>
  );
}
