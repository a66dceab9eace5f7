// The apps view. Its first tab is the launcher (the registered apps as
// tiles, and the icon picker for building); the tab "Audit", shown to
// administrators only, follows the registry's audit trail. The tab
// "Plug-ins" lists the native plug-ins the plug-in
// host knows, live from its published descriptors: id, name, version,
// status (an error with its text), the ABI, isolation, trust, the
// capabilities the ABI declares and, folded, the callables. The host's
// listing is read with each change for the error states of plug-ins whose
// last call failed. A plug-in's row opens its panel (at the panel's own
// origin) and its logs.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS, PLUGINS_COMPONENT } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { Audit } from './Audit';
import { isAdmin } from './launcher';
import { Launcher } from './Launcher';
import { PanelHost } from './PanelHost';
import { usePanelCookie } from './panel_session';
import { PluginLogs } from './PluginLogs';
import { callableName, listedOf, pluginsOf, statusKind, withErrors, type Plugin, type StatusKind } from './model';

const STATUS_LABEL: Record<StatusKind, MessageKey> = {
  active: 'apps.statusActive',
  unloaded: 'apps.statusUnloaded',
  error: 'apps.statusError',
  other: 'apps.statusOther',
};

type Pane = { id: string; kind: 'panel' | 'logs' } | null;

function PluginRow({ p, onOpen }: { p: Plugin; onOpen: (pane: Pane) => void }) {
  const { t } = useContext(I18n);
  const kind = statusKind(p.Status);
  return (
    <tr data-plugin={p.ID} data-status={p.Status}>
      <td data-col="id">
        <code>{p.ID}</code>
      </td>
      <td data-col="name">{p.Name}</td>
      <td data-col="version">{p.Version}</td>
      <td data-col="status">
        <span className={`plugin-status plugin-status-${kind}`}>{kind === 'other' ? p.Status : t(STATUS_LABEL[kind])}</span>
        {kind === 'error' && p.Error && <span className="plugin-error">{p.Error}</span>}
      </td>
      <td data-col="abi">
        {p.AbiName ? (
          <>
            {p.AbiName} <span className="muted">{t('apps.abiVersion', { version: p.AbiVersion })}</span>
          </>
        ) : (
          <span className="muted">{t('apps.none')}</span>
        )}
        <div className="muted">{p.Encoding}</div>
      </td>
      <td data-col="isolation">{p.Isolation || <span className="muted">{t('apps.none')}</span>}</td>
      <td data-col="trust">
        {p.TrustClass || <span className="muted">{t('apps.none')}</span>}
        {p.Trusted && (
          <span className="plugin-trusted" title={t('apps.trusted')}>
            {' '}
            ✓ {t('apps.trusted')}
          </span>
        )}
        {p.Signer && <div className="muted">{t('apps.signedBy', { signer: p.Signer })}</div>}
      </td>
      <td data-col="capabilities">
        {p.Capabilities.length === 0 ? (
          <span className="muted">{t('apps.none')}</span>
        ) : (
          p.Capabilities.map((c) => (
            <code key={c} className="plugin-capability">
              {c}
            </code>
          ))
        )}
      </td>
      <td data-col="callables">
        <details>
          <summary>{t('apps.callableCount', { count: p.Callables.length })}</summary>
          <ul className="plugin-callables">
            {p.Callables.map((c) => (
              <li key={c} title={c}>
                <code>{callableName(p.ID, c)}</code>
              </li>
            ))}
          </ul>
        </details>
      </td>
      <td data-col="actions">
        {p.PanelOrigin && (
          <button type="button" data-action="open-panel" onClick={() => onOpen({ id: p.ID, kind: 'panel' })}>
            {t('apps.openPanel')}
          </button>
        )}
        <button type="button" data-action="open-logs" onClick={() => onOpen({ id: p.ID, kind: 'logs' })}>
          {t('apps.logs')}
        </button>
      </td>
    </tr>
  );
}

type Tab = 'apps' | 'plugins' | 'audit';

export function Apps() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [tab, setTab] = useState<Tab>('apps');
  const [admin, setAdmin] = useState(false);

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdmin(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);

  const tabs: [Tab, MessageKey][] = [
    ['apps', 'apps.tabApps'],
    ['plugins', 'apps.tabPlugins'],
  ];
  if (admin) tabs.push(['audit', 'apps.tabAudit']);
  return (
    <section className="apps" data-tab={tab}>
      <h2>{t('apps.title')}</h2>
      <div className="apps-tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} data-tab={id} onClick={() => setTab(id)}>
            {t(label)}
          </button>
        ))}
      </div>
      {tab === 'apps' && <Launcher admin={admin} />}
      {tab === 'plugins' && <Plugins />}
      {tab === 'audit' && admin && <Audit />}
    </section>
  );
}

// A plug-in's panel in the tab, behind a view session of its app when it
// has one; the frame loads once the session is known.
function PluginPanel({ pluginId, origin }: { pluginId: string; origin: string }) {
  const cookie = usePanelCookie(pluginId);
  return cookie === null ? null : <PanelHost pluginId={pluginId} origin={origin} cookie={cookie} />;
}

function Plugins() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [published, setPublished] = useState<Plugin[] | null>(null);
  const [listed, setListed] = useState<Plugin[]>([]);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [pane, setPane] = useState<Pane>(null);

  const readListing = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const resp = await gw.call(CALLS.listPlugins, {}, signal ? { signal } : {});
        if (signal?.aborted) return;
        setListed(listedOf(resp));
        setLoadError(null);
      } catch (error) {
        if (!signal?.aborted) setLoadError(error);
      }
    },
    [gw],
  );

  // The descriptors as they stand; the watch brings each change after.
  const readPublished = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const v = await gw.component(PLUGINS_COMPONENT, signal);
        if (signal?.aborted) return;
        setPublished(pluginsOf(v));
        setLoadError(null);
      } catch (error) {
        if (!signal?.aborted) setLoadError(error);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void readPublished(ctl.signal);
    void readListing(ctl.signal);
    const sub = gw.watchComponent(
      PLUGINS_COMPONENT,
      (v) => {
        setPublished(pluginsOf(v));
        void readListing(ctl.signal);
      },
      () => {
        void readPublished(ctl.signal);
        void readListing(ctl.signal);
      },
    );
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw, readListing, readPublished]);

  const rows = withErrors(published ?? [], listed);
  return (
    <div className="apps-plugins-tab" data-loaded={published !== null}>
      {loadError !== null && <Notice error={presentError(loadError, t)} />}
      {published !== null && rows.length === 0 && (
        <p className="empty" data-empty="plugins">
          {t('apps.noPlugins')}
        </p>
      )}
      {rows.length > 0 && (
        <div className="apps-table-wrap" role="tabpanel">
          <table className="apps-plugins">
            <thead>
              <tr>
                <th>{t('apps.colId')}</th>
                <th>{t('apps.colName')}</th>
                <th>{t('apps.colVersion')}</th>
                <th>{t('apps.colStatus')}</th>
                <th>{t('apps.colAbi')}</th>
                <th>{t('apps.colIsolation')}</th>
                <th>{t('apps.colTrust')}</th>
                <th>{t('apps.colCapabilities')}</th>
                <th>{t('apps.colCallables')}</th>
                <th>{t('apps.colActions')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => (
                <PluginRow key={p.ID} p={p} onOpen={setPane} />
              ))}
            </tbody>
          </table>
        </div>
      )}
      {pane && (
        <div className="apps-plugin-pane" data-pane={pane.kind}>
          <div className="apps-plugin-pane-head">
            <code>{pane.id}</code>
            <button type="button" data-action="close-pane" onClick={() => setPane(null)}>
              {t('apps.closePane')}
            </button>
          </div>
          {pane.kind === 'panel' && (
            <PluginPanel key={pane.id} pluginId={pane.id} origin={rows.find((r) => r.ID === pane.id)?.PanelOrigin ?? ''} />
          )}
          {pane.kind === 'logs' && <PluginLogs key={pane.id} pluginId={pane.id} />}
        </div>
      )}
    </div>
  );
}
