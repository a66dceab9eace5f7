// The glasses' debug panel: a live preview of the frame the glasses show
// (its columns at their boxes, the HUD strip above), the inbox kept current
// by its events, the delivery log, the link's counters and timeline, and
// the simulator that drives every display, speech, HUD, inbox and input
// path without a pair of glasses.
import { useCallback, useContext, useEffect, useState } from 'react';
import { GLASS_CALLS, GLASS_EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n } from '../../i18n';
import type { MessageKey } from '../../i18n/en';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  DISPLAY_HEIGHT,
  DISPLAY_WIDTH,
  SIMULATE_COMMANDS,
  debugOf,
  lifeLeft,
  renderedFrame,
  shownTime,
  simulateRequest,
  withInboxEvent,
  type DebugView,
  type Frame,
  type Hud,
  type SimulateCommand,
  type SimulateInput,
} from './model';

const PRIORITIES = ['', 'high', 'normal', 'low'];

function Preview({ frame, hud }: { frame: Frame; hud: Hud }) {
  const { t } = useContext(I18n);
  const pct = (v: number, of: number) => `${(100 * v) / of}%`;
  return (
    <div className="glass-preview-wrap" data-card="preview">
      <div className="glass-preview-hud" data-field="preview-hud">
        {hud.Connection === 'online' ? '●' : '○'} {hud.Battery === null ? '—' : `${hud.Battery}%`}{' '}
        {hud.AgentRunning ? t('glass.coordinatorRunning', { state: hud.AgentState || hud.AgentName }) : t('glass.coordinatorIdle')}
      </div>
      {/* The glasses' own screen, verbatim: data, not the page's words. */}
      <div className="glass-preview" data-field="preview" data-elements={frame.Elements.length} translate="no">
        {frame.Elements.length === 0 && frame.Text === '' && (
          <span className="glass-preview-empty">{t('glass.previewEmpty')}</span>
        )}
        {frame.Text !== '' && frame.Elements.length === 0 && <pre className="glass-preview-text">{frame.Text}</pre>}
        {frame.Elements.map((e) => (
          <pre
            key={e.Id}
            className="glass-preview-el"
            data-element={e.Id}
            style={{
              left: pct(e.X, DISPLAY_WIDTH),
              top: pct(e.Y, DISPLAY_HEIGHT),
              width: pct(e.W, DISPLAY_WIDTH),
              height: pct(e.H, DISPLAY_HEIGHT),
            }}
          >
            {e.Text}
          </pre>
        ))}
      </div>
    </div>
  );
}

export function GlassDebug({ hud }: { hud: Hud }) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const [view, setView] = useState<DebugView | null>(null);
  const [frame, setFrame] = useState<Frame | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [detail, setDetail] = useState('');
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [input, setInput] = useState<SimulateInput>({
    title: '',
    body: '',
    options: 'yes, no, later',
    priority: '',
    battery: 80,
  });

  const reload = useCallback(async () => {
    try {
      const v = debugOf(await gw.call(GLASS_CALLS.debugState, {}));
      setView(v);
      setFrame(v.Frame);
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);

  useEffect(() => {
    void reload();
    const timer = setInterval(() => setNow(Date.now()), 1000);
    const inbox = (v: Value) => {
      setView((cur) => (cur ? { ...cur, Inbox: withInboxEvent(cur.Inbox, v) } : cur));
      void reload();
    };
    const subs = [
      gw.onEvent(GLASS_EVENTS.render, (v: Value) => setFrame(renderedFrame(v))),
      gw.onEvent(GLASS_EVENTS.eventEnqueued, inbox),
      gw.onEvent(GLASS_EVENTS.eventDelivered, inbox),
      gw.onEvent(GLASS_EVENTS.eventCompleted, inbox),
    ];
    return () => {
      clearInterval(timer);
      for (const s of subs) s.close();
    };
  }, [gw, reload]);

  const run = async (command: SimulateCommand) => {
    setBusy(true);
    try {
      const resp = (await gw.call(GLASS_CALLS.debugSimulate, simulateRequest(command, input))) as { Detail?: string } | null;
      setDetail(resp?.Detail ?? '');
      setError(null);
      await reload();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const stats = view?.Stats;
  return (
    <section className="glass-card glass-debug" data-card="debug">
      <h3>{t('glass.debugTitle')}</h3>
      <p className="hint">{t('glass.debugHint')}</p>
      {error !== null && <Notice error={presentError(error, t)} />}
      <Preview frame={frame ?? { Text: '', Elements: [] }} hud={hud} />
      <div className="glass-sim" data-form="simulate">
        <label>
          {t('glass.simTitle')}
          <input name="title" value={input.title} onChange={(e) => setInput({ ...input, title: e.target.value })} />
        </label>
        <label>
          {t('glass.simBody')}
          <input name="body" value={input.body} onChange={(e) => setInput({ ...input, body: e.target.value })} />
        </label>
        <label>
          {t('glass.simOptions')}
          <input name="options" value={input.options} onChange={(e) => setInput({ ...input, options: e.target.value })} />
        </label>
        <label>
          {t('glass.simPriority')}
          <select name="priority" value={input.priority} onChange={(e) => setInput({ ...input, priority: e.target.value })}>
            {PRIORITIES.map((p) => (
              <option key={p} value={p}>
                {p === '' ? t('glass.simPriorityDefault') : p}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('glass.simBattery', { level: input.battery })}
          <input
            name="battery"
            type="range"
            min={0}
            max={100}
            value={input.battery}
            onChange={(e) => setInput({ ...input, battery: Number(e.target.value) })}
          />
        </label>
        <div className="glass-sim-buttons">
          {SIMULATE_COMMANDS.map((c) => (
            <button key={c} type="button" data-simulate={c} disabled={busy} onClick={() => void run(c)}>
              {t(`glass.sim.${c}` as MessageKey)}
            </button>
          ))}
        </div>
        {detail && (
          <p className="hint" data-field="simulate-detail">
            {detail}
          </p>
        )}
      </div>
      <h4>{t('glass.inboxTitle')}</h4>
      {view && view.Inbox.length === 0 && (
        <p className="empty" data-empty="inbox">
          {t('glass.inboxEmpty')}
        </p>
      )}
      {view && view.Inbox.length > 0 && (
        <div className="glass-table-wrap">
          <table className="glass-inbox" data-table="inbox">
            <thead>
              <tr>
                <th>{t('glass.colId')}</th>
                <th>{t('glass.colKind')}</th>
                <th>{t('glass.colPriority')}</th>
                <th>{t('glass.colState')}</th>
                <th>{t('glass.colRetries')}</th>
                <th>{t('glass.colLife')}</th>
              </tr>
            </thead>
            <tbody>
              {view.Inbox.map((r) => (
                <tr key={r.EventId} data-event={r.EventId} data-state={r.State}>
                  <td>{r.EventId}</td>
                  <td>{r.Kind}</td>
                  <td>{r.Priority}</td>
                  <td data-field="event-state">{t(`glass.state.${r.State}` as MessageKey)}</td>
                  <td>{r.Retries}</td>
                  <td>{r.State === 'pending' || r.State === 'in_flight' ? lifeLeft(r.TTLAt, now) || '—' : '—'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <h4>{t('glass.deliveriesTitle')}</h4>
      {view && view.Deliveries.length === 0 && <p className="empty">{t('glass.deliveriesEmpty')}</p>}
      <ul className="glass-deliveries">
        {view?.Deliveries.map((d, i) => (
          <li key={`${d.EventId}-${i}`} data-delivery={d.EventId} data-success={d.Success}>
            {shownTime(d.Timestamp, locale)} {d.EventId} {d.Success ? t('glass.delivered') : t('glass.deliveryFailed', { detail: d.Detail })}
          </li>
        ))}
      </ul>
      <h4>{t('glass.countersTitle')}</h4>
      {stats && (
        <dl className="glass-counters" data-field="counters">
          {(['Utterances', 'Transcripts', 'Renders', 'Speaks', 'SpeakDeduped', 'Errors'] as const).map((k) => (
            <div key={k}>
              <dt>{t(`glass.stat.${k}` as MessageKey)}</dt>
              <dd data-stat={k}>{stats[k]}</dd>
            </div>
          ))}
        </dl>
      )}
      <h4>{t('glass.timelineTitle')}</h4>
      <ul className="glass-timeline" data-field="timeline">
        {view?.Timeline.map((e, i) => (
          <li key={`${e.Timestamp}-${i}`} data-kind={e.Kind}>
            <span className="glass-transcript-time">{shownTime(e.Timestamp, locale)}</span> <code>{e.Kind}</code> {e.Detail}
          </li>
        ))}
      </ul>
    </section>
  );
}
