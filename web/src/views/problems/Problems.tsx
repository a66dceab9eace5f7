// The problems panel: every component's problem reports in one list, newest
// first, live from the event "diagnostic": a count, filters by severity,
// source and agent, and a drawer with every field and the raw data.
import { useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { CALLS, EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey, type Translate } from '../../i18n';
import { presentError, withoutRuntime } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  MAX_PROBLEMS,
  NO_FILTERS,
  choices,
  diagnosticOf,
  filtered,
  listOf,
  severityClass,
  sourceLabel,
  shownTime,
  withEvent,
  type Diagnostic,
  type Filters,
} from './model';

const SEVERITY_LABEL: Record<'error' | 'warning' | 'info', MessageKey> = {
  error: 'problems.severityError',
  warning: 'problems.severityWarning',
  info: 'problems.severityInfo',
};

// The drawer's fields, in the order a reader wants them.
const FIELDS: { key: keyof Diagnostic; label: MessageKey }[] = [
  { key: 'Severity', label: 'problems.fieldSeverity' },
  { key: 'Source', label: 'problems.fieldSource' },
  { key: 'Message', label: 'problems.fieldMessage' },
  { key: 'Timestamp', label: 'problems.fieldTime' },
  { key: 'Id', label: 'problems.fieldId' },
  { key: 'AgentId', label: 'problems.fieldAgent' },
  { key: 'TurnId', label: 'problems.fieldTurn' },
  { key: 'StepId', label: 'problems.fieldStep' },
  { key: 'CallableId', label: 'problems.fieldCallable' },
  { key: 'TargetService', label: 'problems.fieldService' },
  { key: 'ToolUseId', label: 'problems.fieldToolUse' },
  { key: 'HttpStatus', label: 'problems.fieldHttpStatus' },
  { key: 'Input', label: 'problems.fieldInput' },
  { key: 'Output', label: 'problems.fieldOutput' },
];

// A report's message as the list shows it: a failure the presenter knows as
// its sentence, any other without the runtime's marks; the drawer keeps
// the text as it came.
function shownMessage(message: string, t: Translate): string {
  const p = presentError(message, t);
  return p.kind === 'other' ? withoutRuntime(message) : p.sentence;
}

export function Problems() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const [list, setList] = useState<Diagnostic[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [open, setOpen] = useState<string | null>(null);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const resp = await gw.call(CALLS.listDiagnostics, { Limit: MAX_PROBLEMS }, signal ? { signal } : {});
        if (signal?.aborted) return;
        // Events that came while the list was read stay in front.
        setList((prev) => (prev ?? []).reduceRight((acc, d) => withEvent(acc, d), listOf(resp)));
        setLoadError(null);
      } catch (error) {
        if (!signal?.aborted) setLoadError(error);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    const sub = gw.onEvent(
      EVENTS.diagnostic,
      (v: Value) => {
        const d = diagnosticOf(v);
        if (d) setList((prev) => withEvent(prev ?? [], d));
      },
      () => void reload(),
    );
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw, reload]);

  const all = list ?? [];
  const shown = useMemo(() => filtered(all, filters), [all, filters]);
  const offered = useMemo(() => choices(all), [all]);
  const opened = open ? all.find((d) => d.Id === open) ?? null : null;
  const set = (k: keyof Filters) => (e: React.ChangeEvent<HTMLSelectElement>) =>
    setFilters((f) => ({ ...f, [k]: e.target.value }));

  return (
    <section className="problems" data-loaded={list !== null}>
      <h2>
        {t('problems.title')}{' '}
        <span className="count-badge" data-count={all.length}>
          {all.length}
        </span>
      </h2>
      {loadError !== null && <Notice error={presentError(loadError, t)} />}
      <div className="problems-filters">
        <label>
          {t('problems.filterSeverity')}
          <select data-filter="severity" value={filters.severity} onChange={set('severity')}>
            <option value="">{t('problems.any')}</option>
            {(['error', 'warning', 'info'] as const).map((s) => (
              <option key={s} value={s}>
                {t(SEVERITY_LABEL[s])}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('problems.filterSource')}
          <select data-filter="source" value={filters.source} onChange={set('source')}>
            <option value="">{t('problems.any')}</option>
            {offered.sources.map((s) => (
              <option key={s} value={s}>
                {sourceLabel(s, t)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('problems.filterAgent')}
          <select data-filter="agent" value={filters.agent} onChange={set('agent')}>
            <option value="">{t('problems.any')}</option>
            {offered.agents.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>
      </div>
      {list !== null && shown.length === 0 && (
        <p className="empty" data-empty="problems">
          {all.length === 0 ? t('problems.none') : t('problems.noneFiltered')}
        </p>
      )}
      <ul className="problems-list">
        {shown.map((d) => {
          const cls = severityClass(d.Severity);
          return (
            <li key={d.Id}>
              <button
                className={`problem problem-${cls}`}
                data-problem-id={d.Id}
                data-severity={cls}
                data-source={d.Source}
                aria-expanded={open === d.Id}
                onClick={() => setOpen(open === d.Id ? null : d.Id)}
              >
                <span className="problem-severity">{t(SEVERITY_LABEL[cls])}</span>
                <span className="problem-source">{sourceLabel(d.Source, t)}</span>
                {d.AgentId && <span className="problem-agent">{d.AgentId}</span>}
                <span className="problem-time">{shownTime(d.Timestamp, locale)}</span>
                <span className="problem-message">{shownMessage(d.Message, t)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {opened && (
        <aside className="problem-drawer" data-drawer={opened.Id} aria-label={t('problems.details')}>
          <header>
            <strong>{t('problems.details')}</strong>
            <button data-action="close-drawer" onClick={() => setOpen(null)}>
              {t('problems.close')}
            </button>
          </header>
          <dl>
            {FIELDS.map(({ key, label }) => {
              const v = opened[key];
              if (v === undefined || v === '' || v === null) return null;
              return (
                <div key={key} data-field={key}>
                  <dt>{t(label)}</dt>
                  <dd>{key === 'Timestamp' ? shownTime(String(v), locale) : String(v)}</dd>
                </div>
              );
            })}
            {opened.Unit && (opened.Unit.provider || opened.Unit.model) && (
              <div data-field="Unit">
                <dt>{t('problems.fieldUnit')}</dt>
                <dd>{[opened.Unit.provider, opened.Unit.model].filter(Boolean).join(' / ')}</dd>
              </div>
            )}
          </dl>
          {opened.RawData && (
            <>
              <strong>{t('problems.rawData')}</strong>
              <pre className="problem-raw" data-raw>
                {opened.RawData}
              </pre>
            </>
          )}
        </aside>
      )}
    </section>
  );
}
