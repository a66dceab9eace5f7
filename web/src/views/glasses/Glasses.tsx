// The Glasses page: pairing a pair of smart glasses (the administrator's
// password buys a session id and a short-lived token, shown as text and as
// a QR code with the time it still holds), the live session kept current by
// the glasses link's lifecycle events, a HUD strip as the glasses show it,
// what the wearer said most recently, with recognition errors, and the
// debug panel with its simulator.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { toString as qrSvg } from 'qrcode';
import { CALLS, GLASS_CALLS, GLASS_EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { GlassDebug } from './Debug';
import {
  OFFLINE_HUD,
  countdown,
  hudOf,
  hudOfSession,
  pairingCode,
  pairingOf,
  secondsLeft,
  sessionOf,
  shownTime,
  transcriptOf,
  withLifecycle,
  withTranscript,
  type GlassSession,
  type Hud,
  type Pairing,
  type Transcript,
} from './model';

function PairingCard() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [asking, setAsking] = useState(false);
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [qr, setQr] = useState('');
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (!pairing) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [pairing]);

  useEffect(() => {
    if (!pairing) return;
    let live = true;
    qrSvg(pairingCode(pairing), { type: 'svg', margin: 1, errorCorrectionLevel: 'M' }).then(
      (svg) => live && setQr(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
      (e: unknown) => live && setError(e),
    );
    return () => {
      live = false;
    };
  }, [pairing]);

  const pair = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const me = (await gw.call(CALLS.me, {})) as { Username?: string } | null;
      const answer = await gw.call(GLASS_CALLS.bootstrap, { Username: me?.Username ?? '', Password: password });
      const p = pairingOf(answer);
      if (!p) throw new Error('glass_interact.bootstrap: no session id or token in the answer');
      setQr('');
      setPairing(p);
      setNow(Date.now());
      setAsking(false);
    } catch (err) {
      setError(err);
    } finally {
      // The password is asked for each pairing and never kept.
      setPassword('');
      setBusy(false);
    }
  };

  const left = pairing ? secondsLeft(pairing.ExpiresAt, now) : 0;
  return (
    <section className="glass-card glass-pairing" data-card="pairing">
      <h3>{t('glass.pairTitle')}</h3>
      <p className="hint">{t('glass.pairHint')}</p>
      <p className="hint" data-hint="key">
        {t('glass.keyHint', { name: 'QUILLNEST_GLASS_KEY' })}
      </p>
      {!asking && (
        <button data-action="pair" onClick={() => setAsking(true)}>
          {t('glass.pair')}
        </button>
      )}
      {asking && (
        <form data-form="pair" onSubmit={(e) => void pair(e)}>
          <label>
            {t('glass.password')}
            <input
              name="password"
              type="password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              required
            />
          </label>
          <div className="glass-actions">
            <button type="submit" disabled={busy || !password}>
              {t('glass.pair')}
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              {t('glass.cancel')}
            </button>
          </div>
        </form>
      )}
      {error !== null && <Notice error={presentError(error, t)} />}
      {pairing && (
        <div className="glass-paired" data-paired={pairing.SessionId} data-expired={left === 0}>
          <dl>
            <div>
              <dt>{t('glass.sessionId')}</dt>
              <dd data-field="pair-session">{pairing.SessionId}</dd>
            </div>
            <div>
              <dt>{t('glass.token')}</dt>
              <dd>
                <code className="glass-token" data-field="pair-token">
                  {pairing.Token}
                </code>
              </dd>
            </div>
            <div>
              <dt>{t('glass.expires')}</dt>
              <dd data-field="pair-countdown" data-seconds={left}>
                {left > 0 ? t('glass.expiresIn', { time: countdown(left) }) : t('glass.expired')}
              </dd>
            </div>
          </dl>
          {qr && <img className="glass-qr" data-qr src={qr} alt={t('glass.qrAlt')} width={180} height={180} />}
        </div>
      )}
    </section>
  );
}

function HudStrip({ hud }: { hud: Hud }) {
  const { t } = useContext(I18n);
  const online = hud.Connection === 'online';
  return (
    <section className="glass-hud" data-card="hud" data-connection={hud.Connection}>
      <span className={`glass-dot ${online ? 'glass-dot-on' : ''}`} aria-hidden="true" />
      <span data-field="hud-connection">{online ? t('glass.online') : t('glass.offline')}</span>
      <span className="glass-battery" data-field="hud-battery" data-level={hud.Battery ?? ''}>
        {t('glass.battery')}{' '}
        {hud.Battery === null ? (
          t('glass.batteryUnknown')
        ) : (
          <>
            <meter min={0} max={100} low={20} value={hud.Battery} />
            {` ${hud.Battery}%${hud.Charging ? ` ${t('glass.charging')}` : ''}`}
          </>
        )}
      </span>
      <span data-field="hud-coordinator">
        {t('glass.coordinator')}{' '}
        {hud.AgentRunning ? t('glass.coordinatorRunning', { state: hud.AgentState || hud.AgentName }) : t('glass.coordinatorIdle')}
      </span>
    </section>
  );
}

function SessionCard({ session, locale }: { session: GlassSession | null; locale: string }) {
  const { t } = useContext(I18n);
  if (!session) {
    return (
      <section className="glass-card" data-card="session">
        <h3>{t('glass.sessionTitle')}</h3>
        <p className="empty" data-empty="session">
          {t('glass.noSession')}
        </p>
      </section>
    );
  }
  return (
    <section className="glass-card" data-card="session" data-session={session.SessionId} data-online={session.Online}>
      <h3>{t('glass.sessionTitle')}</h3>
      <dl>
        <div>
          <dt>{t('glass.sessionId')}</dt>
          <dd data-field="session-id">{session.SessionId}</dd>
        </div>
        <div>
          <dt>{t('glass.device')}</dt>
          <dd data-field="device">{session.DeviceId}</dd>
        </div>
        <div>
          <dt>{t('glass.generation')}</dt>
          <dd data-field="generation">{session.Generation}</dd>
        </div>
        <div>
          <dt>{t('glass.state')}</dt>
          <dd data-field="online">{session.Online ? t('glass.online') : t('glass.offline')}</dd>
        </div>
        <div>
          <dt>{t('glass.lastSeen')}</dt>
          <dd data-field="last-seen">{session.LastSeen ? shownTime(session.LastSeen, locale) : '—'}</dd>
        </div>
        <div>
          <dt>{t('glass.capabilities')}</dt>
          <dd data-field="capabilities">
            {session.Capabilities.length === 0
              ? t('glass.noCapabilities')
              : session.Capabilities.map((c) => (c.Version ? `${c.Name} ${c.Version}` : c.Name)).join(', ')}
          </dd>
        </div>
      </dl>
    </section>
  );
}

function Transcripts({ list, locale }: { list: Transcript[]; locale: string }) {
  const { t } = useContext(I18n);
  return (
    <section className="glass-card" data-card="transcripts">
      <h3>{t('glass.transcriptsTitle')}</h3>
      {list.length === 0 && (
        <p className="empty" data-empty="transcripts">
          {t('glass.noTranscripts')}
        </p>
      )}
      <ul className="glass-transcripts">
        {list.map((x) => (
          <li key={x.UtteranceId} data-utterance={x.UtteranceId} data-failed={x.Error !== ''}>
            <span className="glass-transcript-time">{shownTime(x.Timestamp, locale)}</span>
            <span className="glass-transcript-device">{x.DeviceId}</span>
            {x.Error ? (
              <div className="glass-transcript-error" data-field="transcript-error">
                {t('glass.transcriptFailed')}
                <Notice error={presentError(x.Error, t)} />
              </div>
            ) : (
              <span className="glass-transcript-text" data-field="transcript-text">
                {x.Text || t('glass.transcriptEmpty')}
              </span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function Glasses() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const [session, setSession] = useState<GlassSession | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [hud, setHud] = useState<Hud>(OFFLINE_HUD);
  const [transcripts, setTranscripts] = useState<Transcript[]>([]);
  // A HUD update seen: from then on the strip follows the updates alone.
  const hudHeard = useRef(false);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const resp = await gw.call(GLASS_CALLS.sessionGetState, {}, signal ? { signal } : {});
        if (signal?.aborted) return;
        setSession(sessionOf(resp));
        setLoadError(null);
        setLoaded(true);
      } catch (error) {
        if (!signal?.aborted) setLoadError(error);
      }
    },
    [gw],
  );

  // Until the glasses link has published a HUD change, the strip shows the
  // session's own connection.
  useEffect(() => {
    if (!hudHeard.current) setHud((h) => hudOfSession(session, h));
  }, [session]);

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    const lifecycle = (v: Value) => {
      setSession((s) => withLifecycle(s, v));
      // The state read brings what an event leaves out (capabilities).
      void reload();
    };
    const subs = [
      gw.onEvent(GLASS_EVENTS.online, lifecycle, () => void reload()),
      gw.onEvent(GLASS_EVENTS.reconnected, lifecycle),
      gw.onEvent(GLASS_EVENTS.offline, lifecycle),
      gw.onEvent(GLASS_EVENTS.replaced, lifecycle),
      gw.onEvent(GLASS_EVENTS.hudUpdate, (v: Value) => {
        hudHeard.current = true;
        setHud(hudOf(v));
      }),
      gw.onEvent(GLASS_EVENTS.transcript, (v: Value) => {
        const x = transcriptOf(v);
        if (x) setTranscripts((list) => withTranscript(list, x));
      }),
    ];
    return () => {
      ctl.abort();
      for (const s of subs) s.close();
    };
  }, [gw, reload]);

  return (
    <section className="glasses" data-view="glasses" data-loaded={loaded}>
      <h2>{t('glass.title')}</h2>
      {loadError !== null && <Notice error={presentError(loadError, t)} />}
      <HudStrip hud={hud} />
      <div className="glass-grid">
        <PairingCard />
        <SessionCard session={session} locale={locale} />
      </div>
      <Transcripts list={transcripts} locale={locale} />
      <GlassDebug hud={hud} />
    </section>
  );
}
