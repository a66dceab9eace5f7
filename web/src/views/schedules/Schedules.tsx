// A project's schedules pane: its scheduled cards with their schedule,
// zone, switch, last run and next five fire times (in the user's zone and
// the card's), a run at once and each card's run history, and a form for a
// new one whose schedule the scheduler checks as it is typed. What the
// services refuse is shown as they said it, in the user's language.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useContext, useEffect, useRef, useState } from 'react';
import { CALLS, PROJECT_CALLS, type AgentRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, useT, type MessageKey } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  SCHEDULE_KINDS,
  cardIdOf,
  cardText,
  cardZone,
  rowsOf,
  scheduleOf,
  timeIn,
  userZone,
  type ScheduleKind,
  type ScheduleRow,
  type TimerItem,
  type TimerRun,
  type UpcomingEntry,
} from './model';

// How long the form waits after a key before it asks the scheduler.
const CHECK_DELAY_MS = 250;

const KIND_LABEL: Record<ScheduleKind, MessageKey> = { expression: 'sched.kindExpression', cron: 'sched.kindCron' };
const STATUS_LABEL: Record<string, MessageKey> = {
  idle: 'sched.statusIdle',
  running: 'sched.statusRunning',
  pending_review: 'sched.statusReview',
  failed: 'sched.statusFailed',
};
const TRIGGER_LABEL: Record<string, MessageKey> = { schedule: 'sched.bySchedule', manual: 'sched.byHand' };


export function SchedulesView({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  // The rows last read stay while a later read fails, and so does the card
  // whose details are open.
  const [rows, setRows] = useState<ScheduleRow[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [agents, setAgents] = useState<AgentRef[]>([]);
  const [actionError, setActionError] = useState<Presented | null>(null);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const opts = { target: projectId, ...(signal ? { signal } : {}) };
        const [timers, upcoming] = await Promise.all([
          gw.call<{ Timers?: TimerItem[] | null }>(PROJECT_CALLS.listTimers, {}, opts),
          gw.call<{ Entries?: UpcomingEntry[] | null }>(
            CALLS.scheduleUpcoming,
            { ProjectID: projectId },
            signal ? { signal } : {},
          ),
        ]);
        if (!signal?.aborted) {
          setRows(rowsOf(timers?.Timers ?? [], upcoming?.Entries ?? []));
          setLoadError(null);
        }
      } catch (error) {
        if (!signal?.aborted) setLoadError(error);
      }
    },
    [gw, projectId],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    gw.agents(projectId, ctl.signal).then(
      (as) => setAgents(as),
      () => setAgents([]),
    );
    return () => ctl.abort();
  }, [gw, projectId, reload]);

  // A change's refusal stays on the pane; a change that went through
  // brings the list up to date.
  const act = useCallback(
    async (run: () => Promise<unknown>) => {
      setActionError(null);
      try {
        await run();
      } catch (e) {
        setActionError(presentError(e, t));
      }
      await reload();
    },
    [reload, t],
  );

  const loaded = rows !== null || loadError !== null;
  return (
    <div className="schedules" data-view="schedules" data-loaded={loaded} data-count={rows?.length ?? 0}>
      <div className="row">
        <h2>{t('sched.title')}</h2>
        <span className="spacer" />
        <button data-action="reload-schedules" onClick={() => void reload()}>
          {t('sched.reload')}
        </button>
      </div>
      <NewSchedule projectId={projectId} agents={agents} taken={new Set(rows?.map((r) => r.id) ?? [])} onSaved={act} />
      {actionError && <Notice error={actionError} />}
      {!loaded && <p>{t('common.loading')}</p>}
      {loadError !== null && <Notice error={presentError(loadError, t)} />}
      {rows && rows.length === 0 && <p className="empty">{t('sched.none')}</p>}
      {rows && rows.length > 0 && (
        <ScheduleList
          projectId={projectId}
          rows={rows}
          open={open}
          onToggleOpen={(id) => setOpen(open === id ? null : id)}
          act={act}
        />
      )}
    </div>
  );
}

// Long lists are virtualised: only the rows in view are in the page.
function ScheduleList({
  projectId,
  rows,
  open,
  onToggleOpen,
  act,
}: {
  projectId: string;
  rows: ScheduleRow[];
  open: string | null;
  onToggleOpen: (id: string) => void;
  act: (run: () => Promise<unknown>) => Promise<void>;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 64,
    overscan: 8,
    getItemKey: (i) => rows[i]!.id,
  });
  return (
    <div className="schedule-list" ref={scroller} data-rows={rows.length}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={v.measureElement}
              className="schedule-slot"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <ScheduleCard
                projectId={projectId}
                row={row}
                open={open === row.id}
                onToggleOpen={() => onToggleOpen(row.id)}
                act={act}
              />
            </div>
          );
        })}
      </div>
    </div>
  );
}

// A time in the user's zone, and in the card's when it names another.
function When({ iso, zone }: { iso: string; zone: string }) {
  const t = useT();
  const { locale } = useContext(I18n);
  const user = userZone();
  const own = cardZone(zone, user);
  const mine = timeIn(iso, user, locale);
  if (!mine) return <span className="empty">{t('sched.never')}</span>;
  const theirs = own ? timeIn(iso, own, locale) : '';
  return (
    <span className="schedule-when" data-time={iso}>
      <span data-zone="user">{t('sched.inZone', { time: mine, zone: user })}</span>
      {theirs && <span data-zone="card">{t('sched.inZone', { time: theirs, zone: own! })}</span>}
    </span>
  );
}

const ScheduleCard = memo(function ScheduleCard({
  projectId,
  row,
  open,
  onToggleOpen,
  act,
}: {
  projectId: string;
  row: ScheduleRow;
  open: boolean;
  onToggleOpen: () => void;
  act: (run: () => Promise<unknown>) => Promise<void>;
}) {
  const gw = useGateway();
  const t = useT();
  const [runs, setRuns] = useState<TimerRun[] | null>(null);
  const [runsError, setRunsError] = useState<unknown>(null);

  const readRuns = useCallback(async () => {
    try {
      const v = await gw.call<{ Runs?: TimerRun[] | null }>(PROJECT_CALLS.timerRuns, { Id: row.id }, { target: projectId });
      setRuns(v?.Runs ?? []);
      setRunsError(null);
    } catch (e) {
      setRunsError(e);
    }
  }, [gw, projectId, row.id]);

  useEffect(() => {
    if (open) void readRuns();
  }, [open, readRuns, row]);

  const status = STATUS_LABEL[row.lastStatus];
  return (
    <div className="card schedule" data-schedule={row.id} data-enabled={row.enabled}>
      <div className="row schedule-head">
        <strong className="schedule-name">{row.name}</strong>
        <code data-expression>{row.expression}</code>
        <span className="hint">{row.timezone || t('sched.programZone')}</span>
        <span className="spacer" />
        <label>
          <input
            type="checkbox"
            data-action="toggle"
            checked={row.enabled}
            onChange={(e) => {
              const enabled = e.target.checked;
              void act(() => gw.call(PROJECT_CALLS.toggleTimer, { Id: row.id, Enabled: enabled }, { target: projectId }));
            }}
          />{' '}
          {t(row.enabled ? 'sched.enabled' : 'sched.disabled')}
        </label>
      </div>
      <div className="row schedule-facts">
        <span>
          {t('sched.lastRun')} <When iso={row.lastRunAt} zone={row.timezone} />
          {status && <span data-status={row.lastStatus}> · {t(status)}</span>}
        </span>
        <span>
          {t('sched.nextRun')} <When iso={row.next[0] ?? ''} zone={row.timezone} />
        </span>
      </div>
      <div className="row">
        <button
          data-action="run-now"
          onClick={() =>
            void act(async () => {
              await gw.call(PROJECT_CALLS.triggerTimer, { Id: row.id }, { target: projectId });
              if (open) await readRuns();
            })
          }
        >
          {t('sched.runNow')}
        </button>
        <button data-action="details" aria-expanded={open} onClick={onToggleOpen}>
          {t(open ? 'sched.hideDetails' : 'sched.showDetails')}
        </button>
      </div>
      {open && (
        <div className="schedule-details">
          <h4>{t('sched.nextRuns')}</h4>
          {row.next.length === 0 ? (
            <p className="empty">{t('sched.noNext')}</p>
          ) : (
            <ol data-next>
              {row.next.map((iso) => (
                <li key={iso}>
                  <When iso={iso} zone={row.timezone} />
                </li>
              ))}
            </ol>
          )}
          <h4>{t('sched.history')}</h4>
          {runsError !== null && <Notice error={presentError(runsError, t)} />}
          {runs === null && runsError === null && <p>{t('common.loading')}</p>}
          {runs && runs.length === 0 && <p className="empty">{t('sched.noRuns')}</p>}
          {runs && runs.length > 0 && (
            <ul data-runs className="schedule-runs">
              {runs.map((r, i) => (
                <li key={`${r.At}-${i}`} data-run-trigger={r.Trigger} data-run-outcome={r.Outcome}>
                  <When iso={r.At} zone={row.timezone} /> · {t(TRIGGER_LABEL[r.Trigger] ?? 'sched.bySchedule')} ·{' '}
                  {t(r.Outcome === 'failed' ? 'sched.runFailed' : 'sched.runStarted')}
                  {r.Error && <Notice error={presentError(new Error(r.Error), t)} />}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
});

type Check = { state: 'empty' } | { state: 'pending' } | { state: 'ok'; next: string[] } | { state: 'error'; error: Presented };

// The form of a new scheduled card. Its schedule is checked by the
// scheduler a moment after each key; it is saved only once the check
// passed, and the card's save checks it once more.
function NewSchedule({
  projectId,
  agents,
  taken,
  onSaved,
}: {
  projectId: string;
  agents: AgentRef[];
  taken: ReadonlySet<string>;
  onSaved: (run: () => Promise<unknown>) => Promise<void>;
}) {
  const gw = useGateway();
  const t = useT();
  const [name, setName] = useState('');
  const [kind, setKind] = useState<ScheduleKind>('expression');
  const [text, setText] = useState('');
  const [zone, setZone] = useState(userZone);
  const [executor, setExecutor] = useState('');
  const [prompt, setPrompt] = useState('');
  const [check, setCheck] = useState<Check>({ state: 'empty' });

  useEffect(() => {
    if (!text.trim()) {
      setCheck({ state: 'empty' });
      return;
    }
    setCheck({ state: 'pending' });
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      gw.call<{ NextFireTimes?: string[] | null }>(
        CALLS.scheduleCheck,
        { Schedule: scheduleOf(kind, text, zone) as unknown as Value },
        { signal: ctl.signal },
      ).then(
        (v) => {
          if (!ctl.signal.aborted) setCheck({ state: 'ok', next: v?.NextFireTimes ?? [] });
        },
        (e) => {
          if (!ctl.signal.aborted) setCheck({ state: 'error', error: presentError(e, t) });
        },
      );
    }, CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [gw, kind, text, zone, t]);

  const chosen = agents.some((a) => a.Id === executor) ? executor : (agents[0]?.Id ?? '');
  const ready = check.state === 'ok' && name.trim() !== '' && prompt.trim() !== '' && chosen !== '';
  const save = () =>
    void onSaved(async () => {
      const id = cardIdOf(name, taken);
      const raw = cardText({
        id,
        title: name.trim(),
        executor: `agent:${chosen}`,
        schedule: scheduleOf(kind, text, zone),
        prompt,
      });
      await gw.call(PROJECT_CALLS.wikiCreateCard, { Id: id, Raw: raw }, { target: projectId });
      setName('');
      setText('');
      setPrompt('');
    });

  return (
    <form
      className="card schedule-form"
      data-form="new-schedule"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) save();
      }}
    >
      <h3>{t('sched.new')}</h3>
      <label>
        {t('sched.name')}
        <input name="schedule-name" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        {t('sched.kind')}
        <select name="schedule-kind" value={kind} onChange={(e) => setKind(e.target.value as ScheduleKind)}>
          {SCHEDULE_KINDS.map((k) => (
            <option key={k} value={k}>
              {t(KIND_LABEL[k])}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('sched.expression')}
        <input
          name="schedule-text"
          value={text}
          placeholder={t(kind === 'cron' ? 'sched.cronHint' : 'sched.expressionHint')}
          aria-invalid={check.state === 'error'}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <div className="schedule-check" data-check={check.state}>
        {check.state === 'pending' && <span className="hint">{t('sched.checking')}</span>}
        {check.state === 'error' && (
          <div data-field-error>
            <Notice error={check.error} />
          </div>
        )}
        {check.state === 'ok' && check.next.length > 0 && (
          <div data-preview>
            <span className="hint">{t('sched.preview')}</span>
            <ol>
              {check.next.map((iso) => (
                <li key={iso}>
                  <When iso={iso} zone={zone} />
                </li>
              ))}
            </ol>
          </div>
        )}
      </div>
      <label>
        {t('sched.zone')}
        <input name="schedule-zone" value={zone} onChange={(e) => setZone(e.target.value)} />
      </label>
      <label>
        {t('sched.executor')}
        <select name="schedule-executor" value={chosen} onChange={(e) => setExecutor(e.target.value)}>
          {agents.length === 0 && <option value="">{t('sched.noAgents')}</option>}
          {agents.map((a) => (
            <option key={a.Id} value={a.Id}>
              {a.DisplayName || a.Id}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('sched.prompt')}
        <textarea name="schedule-prompt" rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <div className="row">
        <button type="submit" data-action="save-schedule" disabled={!ready}>
          {t('sched.save')}
        </button>
      </div>
    </form>
  );
}
