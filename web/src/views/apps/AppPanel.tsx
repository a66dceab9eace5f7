// The app panel in the right panel: the app a tile opened, behind a view
// session that every call it makes carries, so the registry confines those
// calls to that app. A native app shows its own panel at the plug-in's own
// panel origin, hosted as the Plug-ins tab hosts it; a script app shows a
// form per callable (a field per field of its request schema, sent as that
// record in the binary format, else its JSON payload; called once or as a
// stream; a reply in the binary format shown as JSON), the app's events as
// they arrive, and a form to cast one of them. The session is revoked when
// the panel lets the app go.
import { useContext, useEffect, useState } from 'react';
import { PLUGINS_COMPONENT } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  APP_CALLS,
  APP_EVENT,
  formPayload,
  onPanelApp,
  panelApp,
  panelAppOf,
  panelEventOf,
  payloadOf,
  payloadProblem,
  replyText,
  type FormField,
  type FormValues,
  type PanelApp,
  type PanelCallable,
} from './app_panel';
import { pluginsOf } from './model';
import { PanelHost } from './PanelHost';

// The view session's token, its id, and for a native app with a backend
// the cookie its panel carries.
type Session = { token: string; sessionId: string; cookie: string };

// One field of a callable's form, typed by its schema.
function FieldInput({ c, f, value, set }: { c: PanelCallable; f: FormField; value: string | boolean | undefined; set: (v: string | boolean) => void }) {
  const { t } = useContext(I18n);
  const label = t('apps.panelField', { callable: c.ID, field: f.Name });
  const text = typeof value === 'string' ? value : '';
  let input;
  if (f.Kind === 'bool') {
    input = <input type="checkbox" aria-label={label} checked={value === true} onChange={(e) => set(e.currentTarget.checked)} />;
  } else if (f.Kind === 'json') {
    input = <textarea aria-label={label} rows={2} value={text} onChange={(e) => set(e.currentTarget.value)} />;
  } else {
    input = (
      <input
        type="text"
        aria-label={label}
        inputMode={f.Kind === 'integer' ? 'numeric' : f.Kind === 'number' ? 'decimal' : undefined}
        value={text}
        onChange={(e) => set(e.currentTarget.value)}
      />
    );
  }
  return (
    <label className="app-panel-field" data-form-field={f.Name} data-kind={f.Kind}>
      <span>
        <code>{f.Name}</code>
        {!f.Optional && f.Kind !== 'bool' && f.Kind !== 'text' && f.Kind !== 'bytes' && <span aria-hidden="true"> *</span>}
        {f.Description && <span className="muted"> {f.Description}</span>}
      </span>
      {input}
    </label>
  );
}

function CallableForm({ app, c, session }: { app: PanelApp; c: PanelCallable; session: Session }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [payload, setPayload] = useState(c.Template);
  const [values, setValues] = useState<FormValues>({});
  const [result, setResult] = useState<string[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const built = c.Fields ? formPayload(c.Fields, values) : null;
  const badField = built && 'problem' in built ? built.problem : null;
  const problem = c.Fields ? badField : payloadProblem(payload);
  const request = () => ({
    Id: app.ID,
    Callable: c.ID,
    Payload: built && 'payload' in built ? built.payload : payloadOf(payload.trim() === '' ? '{}' : payload),
    SessionToken: session.token,
    SessionId: session.sessionId,
  });
  const call = () => {
    setBusy(true);
    setFailure(null);
    gw.call(APP_CALLS.invoke, request()).then(
      (v) => {
        setResult([replyText((v as { Payload?: unknown } | null)?.Payload, c.ResponseFields)]);
        setBusy(false);
      },
      (e) => {
        setFailure(e);
        setBusy(false);
      },
    );
  };
  const stream = () => {
    setBusy(true);
    setFailure(null);
    const chunks: string[] = [];
    setResult(chunks.slice());
    const sub = gw.session.subscribe(APP_CALLS.invokeStream, request(), {
      onItem: (v) => {
        chunks.push(replyText((v as { Payload?: unknown } | null)?.Payload, c.ResponseFields));
        setResult(chunks.slice());
      },
      onEnd: () => {
        sub.close();
        setBusy(false);
      },
      onError: (e) => {
        sub.close();
        setFailure(e);
        setBusy(false);
      },
    });
  };
  return (
    <li className="app-panel-callable" data-callable={c.ID}>
      <div className="app-panel-callable-head">
        <code>{c.ID}</code>
        {c.Description && <span className="muted">{c.Description}</span>}
      </div>
      {c.Fields ? (
        <fieldset className="app-panel-form" data-form={c.ID}>
          {c.Fields.map((f) => (
            <FieldInput key={f.Name} c={c} f={f} value={values[f.Name]} set={(v) => setValues((o) => ({ ...o, [f.Name]: v }))} />
          ))}
        </fieldset>
      ) : (
        <textarea
          aria-label={t('apps.panelPayload', { callable: c.ID })}
          data-field="payload"
          value={payload}
          rows={2}
          onChange={(e) => setPayload(e.currentTarget.value)}
        />
      )}
      {problem !== null && (
        <p className="notice" role="alert" data-error="payload">
          {badField !== null ? t('apps.panelBadField', { field: badField }) : t('apps.panelBadJSON')}
        </p>
      )}
      <div className="app-panel-actions">
        <button type="button" data-action="call" disabled={busy || problem !== null} onClick={call}>
          {t('apps.panelCall')}
        </button>
        <button type="button" data-action="stream" disabled={busy || problem !== null} onClick={stream}>
          {t('apps.panelStream')}
        </button>
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {result !== null && (
        <ol className="app-panel-result" data-result={c.ID}>
          {result.map((r, i) => (
            <li key={i}>
              <pre>{r}</pre>
            </li>
          ))}
        </ol>
      )}
    </li>
  );
}

function Events({ app, session }: { app: PanelApp; session: Session }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [seen, setSeen] = useState<{ event: string; sender: string; payload: string }[]>([]);
  const [event, setEvent] = useState(app.Events[0] ?? '');
  const [payload, setPayload] = useState('{}');
  const [failure, setFailure] = useState<unknown>(null);

  useEffect(() => {
    const sub = gw.onEvent(APP_EVENT, (v) => {
      const e = panelEventOf(v, app.ID);
      if (e) setSeen((s) => [e, ...s].slice(0, 50));
    });
    return () => sub.close();
  }, [gw, app.ID]);

  const cast = () => {
    setFailure(null);
    gw.call(APP_CALLS.cast, { Id: app.ID, Event: event, Payload: payloadOf(payload), SessionToken: session.token }).catch(
      (e) => setFailure(e),
    );
  };
  return (
    <section className="app-panel-events" data-ui="app-panel.events">
      <h4>{t('apps.panelEvents')}</h4>
      {app.Events.length > 0 && (
        <div className="app-panel-cast">
          <select aria-label={t('apps.panelEvent')} data-field="event" value={event} onChange={(e) => setEvent(e.currentTarget.value)}>
            {app.Events.map((e) => (
              <option key={e} value={e}>
                {e}
              </option>
            ))}
          </select>
          <input
            aria-label={t('apps.panelEventPayload')}
            data-field="event-payload"
            value={payload}
            onChange={(e) => setPayload(e.currentTarget.value)}
          />
          <button type="button" data-action="cast" disabled={payloadProblem(payload) !== null} onClick={cast}>
            {t('apps.panelCast')}
          </button>
        </div>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {seen.length === 0 ? (
        <p className="muted" data-empty="events">
          {t('apps.panelNoEvents')}
        </p>
      ) : (
        <ul className="app-panel-event-list">
          {seen.map((e, i) => (
            <li key={i} data-event={e.event}>
              <code>{e.event}</code> {e.sender && <span className="muted">{e.sender}</span>} <pre>{e.payload}</pre>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The origin the plug-in host serves a native app's panels at, kept current
// as the host publishes its plug-ins ("" while it serves none: the panel
// host then says the panel is gone).
function usePanelOrigin(pluginId: string, enabled: boolean): string {
  const gw = useGateway();
  const [origin, setOrigin] = useState('');
  useEffect(() => {
    setOrigin('');
    if (!enabled) return;
    const ctl = new AbortController();
    const take = (v: unknown) => {
      if (!ctl.signal.aborted) setOrigin(pluginsOf(v).find((p) => p.ID === pluginId)?.PanelOrigin ?? '');
    };
    const read = () => {
      gw.component(PLUGINS_COMPONENT, ctl.signal).then(take, () => undefined);
    };
    read();
    const sub = gw.watchComponent(PLUGINS_COMPONENT, take, read);
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw, pluginId, enabled]);
  return origin;
}

export function AppPanel() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [appId, setAppId] = useState(panelApp());
  const [app, setApp] = useState<PanelApp | null>(null);
  const [session, setSession] = useState<Session | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  const origin = usePanelOrigin(app?.ID ?? '', app?.Runtime === 'native');

  useEffect(() => onPanelApp(setAppId), []);

  useEffect(() => {
    setApp(null);
    setSession(null);
    setFailure(null);
    if (!appId) return;
    const ctl = new AbortController();
    let token = '';
    void (async () => {
      try {
        const got = panelAppOf(await gw.call(APP_CALLS.get, { Id: appId }, { signal: ctl.signal }));
        if (ctl.signal.aborted || !got) return;
        setApp(got);
        if (!got.ViewID) return;
        const s = (await gw.call(APP_CALLS.sessionCreate, { AppId: got.ID, ViewId: got.ViewID }, { signal: ctl.signal })) as {
          Token?: string;
          SessionId?: string;
          CookieToken?: string;
        } | null;
        token = s?.Token ?? '';
        if (ctl.signal.aborted) return;
        setSession({ token, sessionId: s?.SessionId ?? '', cookie: s?.CookieToken ?? '' });
      } catch (e) {
        if (!ctl.signal.aborted) setFailure(e);
      }
    })();
    return () => {
      ctl.abort();
      if (token) void gw.call(APP_CALLS.sessionRevoke, { Token: token }).catch(() => undefined);
    };
  }, [gw, appId]);

  if (!appId) {
    return (
      <p className="empty" data-empty="app-panel">
        {t('apps.panelNone')}
      </p>
    );
  }
  return (
    <div className="app-panel" data-app={appId} data-ready={session !== null}>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {app && (
        <>
          <h3>{app.Name}</h3>
          {!app.ViewID && <p className="muted">{t('apps.panelNoView')}</p>}
          {session && app.Runtime === 'native' && (
            <PanelHost key={app.ID} pluginId={app.ID} origin={origin} cookie={session.cookie} />
          )}
          {session && app.Runtime !== 'native' && (
            <>
              <ul className="app-panel-callables">
                {app.Callables.map((c) => (
                  <CallableForm key={c.ID} app={app} c={c} session={session} />
                ))}
              </ul>
              <Events app={app} session={session} />
            </>
          )}
        </>
      )}
    </div>
  );
}
