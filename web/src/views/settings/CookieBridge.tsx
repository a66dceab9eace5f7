// Settings → Cookie bridge, for administrators: the loopback endpoints a
// paired browser extension and a tool-server row use, and the pairing
// token, hidden until revealed, copied on demand and renewed after a
// confirmation (the old one stops working at once).
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { isAdministrator } from './mcp_model';

export const BRIDGE_CALLS = {
  pairingInfo: 'cookiebridge.pairing_info',
  regenToken: 'cookiebridge.regen_token',
} as const;

interface Pairing {
  mcpUrl: string;
  pushUrl: string;
  pendingUrl: string;
  token: string;
  port: number;
}

function pairingOf(v: unknown): Pairing {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const s = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
  return {
    mcpUrl: s('McpUrl'),
    pushUrl: s('PushUrl'),
    pendingUrl: s('PendingUrl'),
    token: s('PairingToken'),
    port: typeof o['Port'] === 'number' ? (o['Port'] as number) : 0,
  };
}

function CookieBridge() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [info, setInfo] = useState<Pairing | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [shown, setShown] = useState(false);
  const [asking, setAsking] = useState(false);
  const [copied, setCopied] = useState(false);

  const load = useCallback(async () => {
    try {
      setInfo(pairingOf(await gw.call(BRIDGE_CALLS.pairingInfo, {})));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);
  useEffect(() => void load(), [load]);

  const regenerate = async () => {
    setAsking(false);
    try {
      await gw.call(BRIDGE_CALLS.regenToken, {});
      setCopied(false);
      await load();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section className="cookie-bridge" data-loaded={info !== null}>
      <h3>{t('bridge.title')}</h3>
      <p className="hint">{t('bridge.hint')}</p>
      {error !== null && <Notice error={presentError(error, t)} />}
      {info && (
        <dl>
          <dt>{t('bridge.port')}</dt>
          <dd data-field="port">{info.port > 0 ? info.port : t('bridge.notListening')}</dd>
          <dt>{t('bridge.mcpUrl')}</dt>
          <dd data-field="mcp-url">{info.mcpUrl}</dd>
          <dt>{t('bridge.pushUrl')}</dt>
          <dd data-field="push-url">{info.pushUrl}</dd>
          <dt>{t('bridge.pendingUrl')}</dt>
          <dd data-field="pending-url">{info.pendingUrl}</dd>
          <dt>{t('bridge.token')}</dt>
          <dd>
            <code data-field="token">{shown ? info.token : '•'.repeat(16)}</code>{' '}
            <button data-action="reveal-token" onClick={() => setShown(!shown)}>
              {shown ? t('bridge.hide') : t('bridge.reveal')}
            </button>
            <button
              data-action="copy-token"
              onClick={() =>
                void navigator.clipboard?.writeText(info.token).then(
                  () => setCopied(true),
                  () => setCopied(false),
                )
              }
            >
              {t('bridge.copy')}
            </button>
            {copied && <span className="copied">{t('bridge.copied')}</span>}
            <button className="danger" data-action="regen-token" onClick={() => setAsking(true)}>
              {t('bridge.regenerate')}
            </button>
          </dd>
        </dl>
      )}
      {asking && <Confirm text={t('bridge.regenerateConfirm')} onYes={() => void regenerate()} onNo={() => setAsking(false)} />}
    </section>
  );
}

// The section as Settings shows it: to administrators only.
export function CookieBridgeSection() {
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
  return admin ? <CookieBridge /> : null;
}
