// Two pieces of a native app's tile and drawer: "Load again" for a plug-in
// whose process crashed or could not be restored, and the developer's
// "Panel topology" tab: the gateway base, the panel URL, the plug-in's own
// listener, what the status codes on those hops mean, with copy buttons.
import { useContext, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { TOPOLOGY_CALL, topologyOf, type PanelTopology } from './topology';

// Loads the plug-in again; the tile follows the lifecycle event the load
// sends.
export function LoadAgain({ appId }: { appId: string }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const load = () => {
    setBusy(true);
    setFailure(null);
    gw.call(CALLS.appsPluginLoad, { Id: appId }).then(
      () => setBusy(false),
      (error) => {
        setBusy(false);
        setFailure(error);
      },
    );
  };
  return (
    <div className="app-tile-load-again">
      <button type="button" data-action="load-again" disabled={busy} onClick={load}>
        {t('apps.loadAgain')}
      </button>
      {failure !== null && <Notice error={presentError(failure, t)} />}
    </div>
  );
}

function Copyable({ name, value }: { name: string; value: string }) {
  const { t } = useContext(I18n);
  const [copied, setCopied] = useState(false);
  if (!value) return <span className="muted">{t('apps.none')}</span>;
  return (
    <>
      <code data-topology={name}>{value}</code>{' '}
      <button
        type="button"
        data-action={`copy-${name}`}
        onClick={() => void navigator.clipboard?.writeText(value).then(() => setCopied(true), () => setCopied(false))}
      >
        {copied ? t('apps.topologyCopied') : t('apps.topologyCopy')}
      </button>
    </>
  );
}

export function PanelTopologyTab({ appId }: { appId: string }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [topology, setTopology] = useState<PanelTopology | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const read = () => {
    setBusy(true);
    setFailure(null);
    gw.call(TOPOLOGY_CALL, { Id: appId }).then(
      (v) => {
        setBusy(false);
        setTopology(topologyOf(v));
      },
      (error) => {
        setBusy(false);
        setFailure(error);
      },
    );
  };
  return (
    <section className="app-topology" data-section="topology" data-loaded={topology !== null}>
      <h4>{t('apps.topologyTab')}</h4>
      <button type="button" data-action="read-topology" disabled={busy} onClick={read}>
        {topology ? t('apps.topologyRefresh') : t('apps.topologyRead')}
      </button>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {topology && (
        <>
          <dl className="app-topology-fields">
            <dt>{t('apps.topologyGateway')}</dt>
            <dd>
              <Copyable name="gateway" value={topology.GatewayBase} />
            </dd>
            <dt>{t('apps.topologyPanelUrl')}</dt>
            <dd>
              <Copyable name="panel-url" value={topology.PanelUrl} />
            </dd>
            <dt>{t('apps.topologyListener')}</dt>
            <dd>
              <Copyable name="listener" value={topology.PluginListener} />
            </dd>
          </dl>
          <h5>{t('apps.topologyNotes')}</h5>
          <ul data-topology="notes">
            {topology.AuthNotes.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
          <h5>{t('apps.topologyCodes')}</h5>
          <ul data-topology="codes">
            {topology.ExpectedCodes.map((c) => (
              <li key={c}>
                <code>{c}</code>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
