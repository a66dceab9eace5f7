// The usage view: what model calls cost and how they went. Cards (calls,
// errors, tokens, cost) from the all-time aggregates, a chart of hour or day
// buckets for the chosen range, the per-model table, filters by scope,
// model and range, CSV and JSON Lines downloads, and for administrators a
// dry run of the roll-up round and the removal of stray aggregator records
// (the service checks the role again).
import { useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { UsageChart, type ChartLabels } from './Chart';
import {
  DEFAULT_FILTERS,
  RANGES,
  SCOPES,
  bucketsOf,
  cardsOf,
  cleanupOf,
  countersOf,
  downloadName,
  costShown,
  downloadType,
  errorCodeKey,
  exportRequest,
  filteredRows,
  isAdmin,
  modelRowsOf,
  rollupCountsOf,
  seriesRequest,
  sinceOf,
  type Bucket,
  type Filters,
  type ModelRow,
  type Range,
  type Scope,
} from './model';

const SCOPE_LABEL: Record<Scope, MessageKey> = {
  '': 'usage.scopeAll',
  workspace: 'usage.scopeWorkspace',
  project: 'usage.scopeProject',
  agent: 'usage.scopeAgent',
  session: 'usage.scopeSession',
  provider: 'usage.scopeProvider',
  model: 'usage.scopeModel',
};
const RANGE_LABEL: Record<Range, MessageKey> = {
  '24h': 'usage.range24h',
  '7d': 'usage.range7d',
  '30d': 'usage.range30d',
  '90d': 'usage.range90d',
};

export function Usage() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const [filters, setFilters] = useState<Filters>(DEFAULT_FILTERS);
  const [rows, setRows] = useState<ModelRow[]>([]);
  const [cards, setCards] = useState<ReturnType<typeof cardsOf> | null>(null);
  const [buckets, setBuckets] = useState<Bucket[] | null>(null);
  const [span, setSpan] = useState<{ from: number; to: number }>({ from: 0, to: 0 });
  const [failure, setFailure] = useState<unknown>(null);
  const [admin, setAdmin] = useState(false);
  const [adminResult, setAdminResult] = useState<{ title: MessageKey; lines: [MessageKey, number][] } | null>(null);

  const load = useCallback(
    async (f: Filters, signal?: AbortSignal) => {
      const opts = signal ? { signal } : {};
      const now = Date.now();
      try {
        const [agg, series] = await Promise.all([
          gw.call(CALLS.usageAggregates, {}, opts),
          gw.call(CALLS.usageSeries, seriesRequest(f, now), opts),
        ]);
        if (signal?.aborted) return;
        setSpan({ from: Date.parse(sinceOf(f.range, now)), to: now });
        setCards(cardsOf(countersOf((agg as Record<string, unknown> | null)?.['Workspace'])));
        setRows(modelRowsOf(agg));
        setBuckets(bucketsOf(series));
        setFailure(null);
      } catch (e) {
        if (!signal?.aborted) setFailure(e);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void load(filters, ctl.signal);
    return () => ctl.abort();
  }, [load, filters]);

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdmin(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);

  const download = async (format: 'csv' | 'jsonl') => {
    try {
      const now = Date.now();
      const resp = (await gw.call(CALLS.usageExport, exportRequest(filters, now, format))) as { Data?: string } | null;
      const url = URL.createObjectURL(new Blob([resp?.Data ?? ''], { type: downloadType(format) }));
      const a = document.createElement('a');
      a.href = url;
      a.download = downloadName(format, now);
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 0);
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
  };

  const rollupDryRun = async () => {
    try {
      const resp = await gw.call(CALLS.usageRollup, { dryRun: true });
      setAdminResult({
        title: 'usage.rollupResult',
        lines: rollupCountsOf(resp).map(({ key, value }) => [`usage.rollup.${key}` as MessageKey, value]),
      });
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
  };

  const cleanup = async () => {
    try {
      const c = cleanupOf(await gw.call(CALLS.usageCleanup, { dryRun: false }));
      setAdminResult({
        title: 'usage.cleanupResult',
        lines: [
          ['usage.cleanupFound', c.found],
          ['usage.cleanupDeleted', c.deleted],
          ['usage.cleanupRemaining', c.remaining],
        ],
      });
      setFailure(null);
      await load(filters);
    } catch (e) {
      setFailure(e);
    }
  };

  const shownRows = useMemo(() => filteredRows(rows, filters.model), [rows, filters.model]);
  const labels = useMemo<ChartLabels>(
    () => ({
      requests: t('usage.requests'),
      errors: (code: string) => {
        const key = errorCodeKey(code);
        return t('usage.errorsOf', { code: key ? t(key) : code });
      },
      tokens: t('usage.tokens'),
      cost: t('usage.cost'),
      p50: t('usage.p50'),
      p95: t('usage.p95'),
    }),
    [t],
  );
  const number = (n: number) => n.toLocaleString(locale);
  const money = (n: number | null) => (n === null ? t('conv.costUnknown') : n.toLocaleString(locale, { maximumFractionDigits: 6 }));
  const set = <K extends keyof Filters>(k: K, v: Filters[K]) => setFilters((f) => ({ ...f, [k]: v }));

  return (
    <section className="usage" data-view="usage" data-loaded={buckets !== null}>
      <h2>{t('usage.title')}</h2>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <div className="usage-cards">
        {(
          [
            ['requests', 'usage.requests', cards ? number(cards.requests) : '–'],
            ['errors', 'usage.errors', cards ? number(cards.errors) : '–'],
            ['tokens', 'usage.tokens', cards ? number(cards.tokens) : '–'],
            ['cost', 'usage.cost', cards ? money(costShown(cards.cost, cards.tokens)) : '–'],
          ] as const
        ).map(([key, label, value]) => (
          <div className="usage-card" key={key} data-card={key} data-value={cards ? cards[key] : ''}>
            <span className="usage-card-label">{t(label)}</span>
            <span className="usage-card-value">{value}</span>
          </div>
        ))}
      </div>
      <form className="usage-filters" onSubmit={(e) => e.preventDefault()}>
        <label>
          {t('usage.scope')}
          <select name="scope" value={filters.scope} onChange={(e) => set('scope', e.target.value as Scope)}>
            {SCOPES.map((s) => (
              <option key={s} value={s}>
                {t(SCOPE_LABEL[s])}
              </option>
            ))}
          </select>
        </label>
        {filters.scope !== '' && (
          <label>
            {t('usage.scopeId')}
            <input name="scope-id" value={filters.scopeId} onChange={(e) => set('scopeId', e.target.value)} />
          </label>
        )}
        <label>
          {t('usage.modelFilter')}
          <input name="model" value={filters.model} onChange={(e) => set('model', e.target.value)} />
        </label>
        <label>
          {t('usage.range')}
          <select name="range" value={filters.range} onChange={(e) => set('range', e.target.value as Range)}>
            {RANGES.map((r) => (
              <option key={r} value={r}>
                {t(RANGE_LABEL[r])}
              </option>
            ))}
          </select>
        </label>
        <div className="usage-downloads">
          <button type="button" data-action="download-csv" onClick={() => void download('csv')}>
            {t('usage.downloadCsv')}
          </button>
          <button type="button" data-action="download-jsonl" onClick={() => void download('jsonl')}>
            {t('usage.downloadJsonl')}
          </button>
        </div>
      </form>
      {buckets !== null && buckets.length === 0 ? (
        <p className="usage-empty">{t('usage.noBuckets')}</p>
      ) : (
        <UsageChart buckets={buckets ?? []} labels={labels} from={span.from} to={span.to} />
      )}
      <h3>{t('usage.models')}</h3>
      <div className="usage-table-wrap">
        <table className="usage-models" data-rows={shownRows.length}>
          <thead>
            <tr>
              <th>{t('usage.provider')}</th>
              <th>{t('usage.model')}</th>
              <th>{t('usage.requests')}</th>
              <th>{t('usage.errors')}</th>
              <th>{t('usage.tokens')}</th>
              <th>{t('usage.cost')}</th>
            </tr>
          </thead>
          <tbody>
            {shownRows.map((r) => (
              <tr key={`${r.provider}/${r.model}`} data-model={`${r.provider}/${r.model}`}>
                {/* Each cell names its column: at a phone's width a row is a block of labelled lines. */}
                <td data-label={t('usage.provider')}>{r.provider}</td>
                <td data-label={t('usage.model')}>{r.model}</td>
                <td data-label={t('usage.requests')}>{number(r.counters.RequestCount)}</td>
                <td data-label={t('usage.errors')}>{number(r.counters.ErrorCount)}</td>
                <td data-label={t('usage.tokens')} data-col="tokens">{number(tokensOf(r.counters))}</td>
                <td data-label={t('usage.cost')} data-col="cost">{money(costShown(r.counters.CostTotal, tokensOf(r.counters)))}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {shownRows.length === 0 && <p className="usage-empty">{t('usage.noModels')}</p>}
      </div>
      {admin && (
        <div className="usage-admin" data-section="usage-admin">
          <h3>{t('usage.admin')}</h3>
          <div className="row">
            <button type="button" data-action="rollup-dry-run" onClick={() => void rollupDryRun()}>
              {t('usage.rollupDryRun')}
            </button>
            <button type="button" data-action="cleanup" onClick={() => void cleanup()}>
              {t('usage.cleanup')}
            </button>
          </div>
          {adminResult && (
            <dl className="usage-admin-result" data-result={adminResult.title}>
              <dt className="usage-admin-title">{t(adminResult.title)}</dt>
              {adminResult.lines.map(([label, value]) => (
                <div key={label} className="usage-admin-line">
                  <dt>{t(label)}</dt>
                  <dd>{number(value)}</dd>
                </div>
              ))}
            </dl>
          )}
        </div>
      )}
    </section>
  );
}

function tokensOf(c: { TotalTokens: number; InputTokens: number; OutputTokens: number }): number {
  return c.TotalTokens || c.InputTokens + c.OutputTokens;
}
