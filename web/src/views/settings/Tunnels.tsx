// Reverse tunnels, for administrators: the instances that publish local
// ports and this page through relay servers, each with its relay, whether
// it runs and is connected, the detected client version, every proxy's
// phase and remote address, the last error and when it started; start,
// stop, edit and remove (after a confirmation). A dialog adds or edits one
// with a write-only token and private key; "Detect relay" probes the relay
// named in it and says whether it needs legacy mode.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS, FRP_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import type { Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import { isAdministrator } from './mcp_model';
import {
  PHASES,
  detectOutcome,
  draftOf,
  newDraft,
  newProxy,
  presentTunnelError,
  proxyRows,
  requestOfDraft,
  tunnelsOf,
  type ProxyDraft,
  type Tunnel,
  type TunnelDraft,
} from './tunnels_model';

// Status changes on the client's own time (a relay accepting a proxy, a
// lost session), so the list is read again while the section is shown.
const REFRESH_MS = 2000;
const PROXY_KINDS = ['tcp', 'udp'] as const;
const WEB_MODES = ['tcp', 'https'] as const;

type Detected = { legacy: boolean } | { error: Presented } | null;

function TunnelDialog({
  draft,
  setDraft,
  onSaved,
  onCancel,
}: {
  draft: TunnelDraft;
  setDraft: (d: TunnelDraft) => void;
  onSaved: () => void;
  onCancel: () => void;
}) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<Presented | null>(null);
  const [detected, setDetected] = useState<Detected>(null);
  const [detecting, setDetecting] = useState(false);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    const made = requestOfDraft(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      await gw.call(made.create ? FRP_CALLS.create : FRP_CALLS.update, made.payload);
      toast(t('tunnels.saved'), 'info');
      onSaved();
    } catch (err) {
      if (errorText(err)) setFailure(presentTunnelError(err, t));
    }
  };

  const detect = async () => {
    if (!draft.serverAddr.trim()) {
      setProblem('tunnels.problemServer');
      return;
    }
    setProblem(null);
    setDetecting(true);
    try {
      const payload: Record<string, Value> = { ServerAddr: draft.serverAddr.trim() };
      if (draft.token) payload['Token'] = draft.token;
      const got = detectOutcome(await gw.call(FRP_CALLS.detect, payload));
      if (got.error) setDetected({ error: presentTunnelError(got.error, t) });
      else {
        setDetected({ legacy: got.legacy });
        setDraft({ ...draft, legacy: got.legacy });
      }
    } catch (err) {
      setDetected({ error: presentTunnelError(err, t) });
    } finally {
      setDetecting(false);
    }
  };

  const setProxy = (i: number, p: Partial<ProxyDraft>) =>
    setDraft({ ...draft, proxies: draft.proxies.map((q, j) => (j === i ? { ...q, ...p } : q)) });

  return (
    <form className="card tunnel-form" data-form="tunnel" onSubmit={(e) => void save(e)}>
      <h3>{t(draft.id ? 'tunnels.editTitle' : 'tunnels.newTitle')}</h3>
      {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
      {failure && <Notice error={failure} />}
      <label>
        {t('tunnels.name')}
        <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      </label>
      <label>
        {t('tunnels.server')}
        <input
          name="serverAddr"
          placeholder={t('tunnels.serverExample')}
          value={draft.serverAddr}
          onChange={(e) => setDraft({ ...draft, serverAddr: e.target.value })}
        />
      </label>
      <label>
        {t('tunnels.token')}
        <input
          name="token"
          type="password"
          autoComplete="off"
          placeholder={draft.id ? t('tunnels.tokenKept') : ''}
          value={draft.token}
          onChange={(e) => setDraft({ ...draft, token: e.target.value })}
        />
      </label>
      <div className="row tunnel-switches">
        <label className="check">
          <input type="checkbox" name="tls" checked={draft.tls} onChange={(e) => setDraft({ ...draft, tls: e.target.checked })} />
          {t('tunnels.tls')}
        </label>
        <label className="check">
          <input
            type="checkbox"
            name="legacy"
            checked={draft.legacy}
            onChange={(e) => setDraft({ ...draft, legacy: e.target.checked })}
          />
          {t('tunnels.legacy')}
        </label>
        <button type="button" data-action="detect-relay" disabled={detecting} onClick={() => void detect()}>
          {t('tunnels.detect')}
        </button>
      </div>
      {detected && (
        <div className="tunnel-detected" data-detected={'error' in detected ? 'error' : detected.legacy ? 'legacy' : 'current'}>
          {'error' in detected ? (
            <Notice error={detected.error} />
          ) : (
            <p className="hint">{t(detected.legacy ? 'tunnels.detectedLegacy' : 'tunnels.detectedCurrent')}</p>
          )}
        </div>
      )}

      <h4>{t('tunnels.proxies')}</h4>
      <div className="tunnel-proxies">
        {draft.proxies.map((p, i) => (
          <div key={i} className="tunnel-proxy-row" data-proxy-row={i}>
            <input
              name="proxyName"
              aria-label={t('tunnels.proxyName')}
              placeholder={t('tunnels.proxyName')}
              value={p.name}
              onChange={(e) => setProxy(i, { name: e.target.value })}
            />
            <select
              name="proxyKind"
              aria-label={t('tunnels.proxyKind')}
              value={p.kind}
              onChange={(e) => setProxy(i, { kind: e.target.value === 'udp' ? 'udp' : 'tcp' })}
            >
              {PROXY_KINDS.map((k) => (
                <option key={k} value={k}>
                  {k}
                </option>
              ))}
            </select>
            <input
              name="localIP"
              aria-label={t('tunnels.localIP')}
              placeholder={t('tunnels.localIP')}
              value={p.localIP}
              onChange={(e) => setProxy(i, { localIP: e.target.value })}
            />
            <input
              name="localPort"
              inputMode="numeric"
              aria-label={t('tunnels.localPort')}
              placeholder={t('tunnels.localPort')}
              value={p.localPort}
              onChange={(e) => setProxy(i, { localPort: e.target.value })}
            />
            <input
              name="remotePort"
              inputMode="numeric"
              aria-label={t('tunnels.remotePort')}
              placeholder={t('tunnels.remotePort')}
              value={p.remotePort}
              onChange={(e) => setProxy(i, { remotePort: e.target.value })}
            />
            <button
              type="button"
              data-action="remove-proxy-row"
              onClick={() => setDraft({ ...draft, proxies: draft.proxies.filter((_, j) => j !== i) })}
            >
              {t('tunnels.removeProxy')}
            </button>
          </div>
        ))}
        <button type="button" data-action="add-proxy-row" onClick={() => setDraft({ ...draft, proxies: [...draft.proxies, newProxy()] })}>
          {t('tunnels.addProxy')}
        </button>
      </div>

      <h4>{t('tunnels.web')}</h4>
      <label className="check">
        <input type="checkbox" name="web" checked={draft.web} onChange={(e) => setDraft({ ...draft, web: e.target.checked })} />
        {t('tunnels.webEnabled')}
      </label>
      {draft.web && (
        <div className="tunnel-web">
          <label>
            {t('tunnels.webName')}
            <input name="webName" value={draft.webName} onChange={(e) => setDraft({ ...draft, webName: e.target.value })} />
          </label>
          <label>
            {t('tunnels.webMode')}
            <select
              name="webMode"
              value={draft.webMode}
              onChange={(e) => setDraft({ ...draft, webMode: e.target.value === 'https' ? 'https' : 'tcp' })}
            >
              {WEB_MODES.map((k) => (
                <option key={k} value={k}>
                  {k}
                </option>
              ))}
            </select>
          </label>
          {draft.webMode === 'tcp' ? (
            <label>
              {t('tunnels.remotePort')}
              <input
                name="webRemotePort"
                inputMode="numeric"
                value={draft.webRemotePort}
                onChange={(e) => setDraft({ ...draft, webRemotePort: e.target.value })}
              />
            </label>
          ) : (
            <>
              <label>
                {t('tunnels.domains')}
                <textarea name="domains" rows={2} value={draft.domains} onChange={(e) => setDraft({ ...draft, domains: e.target.value })} />
              </label>
              <label>
                {t('tunnels.cert')}
                <textarea name="certPem" rows={3} value={draft.certPem} onChange={(e) => setDraft({ ...draft, certPem: e.target.value })} />
              </label>
              <label>
                {t('tunnels.key')}
                <textarea
                  name="keyPem"
                  rows={3}
                  autoComplete="off"
                  spellCheck={false}
                  placeholder={draft.hasKey ? t('tunnels.keyKept') : ''}
                  value={draft.keyPem}
                  onChange={(e) => setDraft({ ...draft, keyPem: e.target.value })}
                />
              </label>
              <label>
                {t('tunnels.hostRewrite')}
                <input
                  name="hostRewrite"
                  value={draft.hostRewrite}
                  onChange={(e) => setDraft({ ...draft, hostRewrite: e.target.value })}
                />
              </label>
            </>
          )}
        </div>
      )}
      <div className="row">
        <button type="submit" data-action="save-tunnel">
          {t('tunnels.save')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

function TunnelCard({ tunnel, act }: { tunnel: Tunnel; act: (call: string, id: string) => void; }) {
  const { t, locale } = useContext(I18n);
  const [removing, setRemoving] = useState(false);
  const [editing, setEditing] = useState<TunnelDraft | null>(null);
  const state = tunnel.Running ? (tunnel.Connected ? 'connected' : 'running') : 'stopped';
  const started = tunnel.StartedAt ? new Date(tunnel.StartedAt) : null;
  return (
    <li className="card tunnel" data-tunnel={tunnel.Id} data-name={tunnel.Name} data-state={state}>
      <div className="row">
        <strong className="tunnel-name">{tunnel.Name}</strong>
        <code className="tunnel-server">{tunnel.ServerAddr}</code>
        <span className={`tag tunnel-state ${state}`}>{t(`tunnels.state.${state}`)}</span>
        {tunnel.Tls && <span className="tag">{t('tunnels.tlsTag')}</span>}
        {tunnel.LegacyMode && <span className="tag">{t('tunnels.legacyTag')}</span>}
        {tunnel.DetectedVersion && <span className="tag tunnel-version">{tunnel.DetectedVersion}</span>}
      </div>
      {started && !Number.isNaN(started.getTime()) && (
        <div className="hint tunnel-started">{t('tunnels.startedAt', { when: started.toLocaleString(locale) })}</div>
      )}
      {tunnel.Error && <Notice error={presentTunnelError(tunnel.Error, t)} />}
      <ul className="tunnel-proxy-status">
        {proxyRows(tunnel).map((r) => (
          <li key={r.name} data-proxy={r.name} data-phase={r.status.Status}>
            <span className="tunnel-proxy-name">{r.name}</span> <span className="kind">{r.kind}</span>{' '}
            {r.local && <code>{r.local}</code>} <span className="tag tunnel-phase">{PHASES[r.status.Status] ? t(PHASES[r.status.Status]!) : r.status.Status}</span>{' '}
            {r.status.RemoteAddr && <code className="tunnel-remote">{r.status.RemoteAddr}</code>}
            {r.status.Err && <span className="tunnel-proxy-err"> {r.status.Err}</span>}
          </li>
        ))}
      </ul>
      <div className="row tunnel-actions">
        {tunnel.Disabled ? (
          <button data-action="start-tunnel" onClick={() => act(FRP_CALLS.start, tunnel.Id)}>
            {t('tunnels.start')}
          </button>
        ) : (
          <>
            <button data-action="stop-tunnel" onClick={() => act(FRP_CALLS.stop, tunnel.Id)}>
              {t('tunnels.stop')}
            </button>
            {!tunnel.Running && (
              <button data-action="start-tunnel" onClick={() => act(FRP_CALLS.start, tunnel.Id)}>
                {t('tunnels.restart')}
              </button>
            )}
          </>
        )}
        <button data-action="edit-tunnel" onClick={() => setEditing(draftOf(tunnel))}>
          {t('tunnels.edit')}
        </button>
        <button className="danger" data-action="remove-tunnel" onClick={() => setRemoving(true)}>
          {t('tunnels.remove')}
        </button>
      </div>
      {removing && (
        <Confirm
          text={t('tunnels.removeConfirm', { name: tunnel.Name })}
          onYes={() => {
            setRemoving(false);
            act(FRP_CALLS.remove, tunnel.Id);
          }}
          onNo={() => setRemoving(false)}
        />
      )}
      {editing && (
        <TunnelDialog
          draft={editing}
          setDraft={setEditing}
          onSaved={() => {
            setEditing(null);
            act('', tunnel.Id);
          }}
          onCancel={() => setEditing(null)}
        />
      )}
    </li>
  );
}

function Tunnels() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [listing, setListing] = useState<{ items: Tunnel[]; gatewayPort: number } | null>(null);
  const [draft, setDraft] = useState<TunnelDraft | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [readFailure, setReadFailure] = useState<unknown>(null);

  const reload = useCallback(async () => {
    try {
      setListing(tunnelsOf(await gw.call(FRP_CALLS.list, {})));
      setReadFailure(null);
    } catch (e) {
      if (errorText(e)) setReadFailure(e);
    }
  }, [gw]);
  useEffect(() => {
    void reload();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void reload();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [reload]);

  // A start, stop or remove by call id; an empty call only reads again.
  const act = (call: string, id: string) => {
    void (async () => {
      if (call) {
        try {
          await gw.call(call, { Id: id });
          setFailure(null);
        } catch (err) {
          if (errorText(err)) setFailure(err);
        }
      }
      await reload();
    })();
  };

  const problem = failure ?? readFailure;
  return (
    <section className="tunnels" data-section="tunnels" data-loaded={listing !== null}>
      <div className="row">
        <h2>{t('tunnels.title')}</h2>
        <span className="spacer" />
        <button data-action="new-tunnel" onClick={() => setDraft(newDraft())}>
          {t('tunnels.new')}
        </button>
      </div>
      <p className="hint">{t('tunnels.hint')}</p>
      {listing !== null && listing.gatewayPort > 0 && (
        <p className="hint tunnel-gateway" data-gateway-port={listing.gatewayPort}>
          {t('tunnels.gatewayPort', { port: listing.gatewayPort })}
        </p>
      )}
      {problem !== null && <Notice error={presentTunnelError(problem, t)} />}
      {draft && (
        <TunnelDialog
          draft={draft}
          setDraft={setDraft}
          onSaved={() => {
            setDraft(null);
            setFailure(null);
            void reload();
          }}
          onCancel={() => setDraft(null)}
        />
      )}
      {listing?.items.length === 0 && (
        <p className="empty" data-empty="tunnels">
          {t('tunnels.none')}
        </p>
      )}
      <ul className="tunnel-list">
        {(listing?.items ?? []).map((tn) => (
          <TunnelCard key={tn.Id} tunnel={tn} act={act} />
        ))}
      </ul>
    </section>
  );
}

// The section as Settings shows it: to administrators only, whom alone the
// service answers.
export function TunnelsSection() {
  const gw = useGateway();
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdministrator(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);
  return admin ? <Tunnels /> : null;
}
