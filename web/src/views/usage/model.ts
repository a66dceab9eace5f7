// The usage view's state logic, apart from its components so that unit
// tests read it: the filters and the requests they make, the cards and the
// per-model table from the aggregates, the chart's columns from the series
// buckets, and the names of the downloads.
import type { MessageKey } from '../../i18n';

export interface Counters {
  RequestCount: number;
  ErrorCount: number;
  LatencySumMs: number;
  InputTokens: number;
  OutputTokens: number;
  TotalTokens: number;
  CostTotal: number;
}

export interface ModelRow {
  provider: string;
  model: string;
  counters: Counters;
}

export interface Bucket {
  Start: number;
  End: number;
  Requests: number;
  Errors: number;
  InputTokens: number;
  OutputTokens: number;
  Cost: number;
  LatencyP50: number;
  LatencyP95: number;
  ErrorCodes: Record<string, number>;
  Rollup: boolean;
}

export const SCOPES = ['', 'workspace', 'project', 'agent', 'session', 'provider', 'model'] as const;
export type Scope = (typeof SCOPES)[number];
export const RANGES = ['24h', '7d', '30d', '90d'] as const;
export type Range = (typeof RANGES)[number];

export interface Filters {
  scope: Scope;
  scopeId: string;
  model: string;
  range: Range;
}
export const DEFAULT_FILTERS: Filters = { scope: '', scopeId: '', model: '', range: '7d' };

const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
const RANGE_MS: Record<Range, number> = { '24h': DAY_MS, '7d': 7 * DAY_MS, '30d': 30 * DAY_MS, '90d': 90 * DAY_MS };

function num(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  return 0;
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

export function countersOf(v: unknown): Counters {
  const o = obj(v);
  return {
    RequestCount: num(o['RequestCount']),
    ErrorCount: num(o['ErrorCount']),
    LatencySumMs: num(o['LatencySumMs']),
    InputTokens: num(o['InputTokens']),
    OutputTokens: num(o['OutputTokens']),
    TotalTokens: num(o['TotalTokens']),
    CostTotal: num(o['CostTotal']),
  };
}

// The four cards: calls, failed calls, tokens (the total, or input and
// output when no total was reported) and cost.
export function cardsOf(c: Counters): { requests: number; errors: number; tokens: number; cost: number } {
  return {
    requests: c.RequestCount,
    errors: c.ErrorCount,
    tokens: c.TotalTokens || c.InputTokens + c.OutputTokens,
    cost: c.CostTotal,
  };
}

// The per-model rows in the service's order (by cost, then calls).
export function modelRowsOf(resp: unknown): ModelRow[] {
  const models = obj(resp)['Models'];
  if (!Array.isArray(models)) return [];
  return models.map((m) => {
    const o = obj(m);
    return { provider: str(o['Provider']), model: str(o['Model']), counters: countersOf(o['Counters']) };
  });
}

// The rows whose provider or model holds the filter, ignoring case and the
// blanks around it, as the service filters the series.
export function filteredRows(rows: ModelRow[], filter: string): ModelRow[] {
  const f = filter.trim().toLowerCase();
  if (!f) return rows;
  return rows.filter((r) => r.provider.toLowerCase().includes(f) || r.model.toLowerCase().includes(f));
}

export function bucketsOf(resp: unknown): Bucket[] {
  const list = obj(resp)['Buckets'];
  if (!Array.isArray(list)) return [];
  return list.map((b) => {
    const o = obj(b);
    const codes: Record<string, number> = {};
    for (const [k, v] of Object.entries(obj(o['ErrorCodes']))) codes[k] = num(v);
    return {
      Start: num(o['Start']),
      End: num(o['End']),
      Requests: num(o['Requests']),
      Errors: num(o['Errors']),
      InputTokens: num(o['InputTokens']),
      OutputTokens: num(o['OutputTokens']),
      Cost: num(o['Cost']),
      LatencyP50: num(o['LatencyP50']),
      LatencyP95: num(o['LatencyP95']),
      ErrorCodes: codes,
      Rollup: o['Rollup'] === true,
    };
  });
}

// Hour buckets for the last day, day buckets for longer ranges.
export function bucketMsOf(range: Range): number {
  return range === '24h' ? HOUR_MS : DAY_MS;
}

// The time range the filters select, ending now.
export function sinceOf(range: Range, now: number): string {
  return new Date(now - RANGE_MS[range]).toISOString();
}

// The scope part of a request; a scope without an id selects everything.
function scopeOf(f: Filters): { Scope: string; ScopeId: string } {
  const id = f.scopeId.trim();
  return f.scope && id ? { Scope: f.scope, ScopeId: id } : { Scope: '', ScopeId: '' };
}

export function seriesRequest(f: Filters, now: number): Record<string, string | number> {
  return { ...scopeOf(f), Since: sinceOf(f.range, now), ModelFilter: f.model.trim(), BucketMs: bucketMsOf(f.range) };
}

export function exportRequest(f: Filters, now: number, format: 'csv' | 'jsonl'): Record<string, string> {
  return { ...scopeOf(f), Since: sinceOf(f.range, now), Format: format };
}

// Every error code the buckets name, sorted, so each gets its own line.
export function errorCodesOf(buckets: Bucket[]): string[] {
  const codes = new Set<string>();
  for (const b of buckets) for (const k of Object.keys(b.ErrorCodes)) codes.add(k);
  return [...codes].sort();
}

// The chart's columns: the bucket starts in seconds, then calls, errors by
// code, tokens, cost and the two latency percentiles, one value a bucket.
export function chartColumns(buckets: Bucket[]): { codes: string[]; columns: number[][] } {
  const codes = errorCodesOf(buckets);
  const columns: number[][] = [
    buckets.map((b) => b.Start / 1000),
    buckets.map((b) => b.Requests),
    ...codes.map((c) => buckets.map((b) => b.ErrorCodes[c] ?? 0)),
    buckets.map((b) => b.InputTokens + b.OutputTokens),
    buckets.map((b) => b.Cost),
    buckets.map((b) => b.LatencyP50),
    buckets.map((b) => b.LatencyP95),
  ];
  return { codes, columns };
}

export function downloadName(format: 'csv' | 'jsonl', now: number): string {
  return `usage-${new Date(now).toISOString().slice(0, 10)}.${format}`;
}

export function downloadType(format: 'csv' | 'jsonl'): string {
  return format === 'csv' ? 'text/csv' : 'application/x-ndjson';
}

// The round's counts, in the order the dry run's answer lists them.
export const ROLLUP_COUNTS = [
  'daysExamined',
  'daysComputed',
  'daysExisting',
  'recordsDeleted',
  'monthMarkersCleared',
  'monthsExamined',
  'monthsComputed',
  'monthsExisting',
  'monthsIncomplete',
  'monthsNotEligible',
] as const;

export function rollupCountsOf(resp: unknown): { key: (typeof ROLLUP_COUNTS)[number]; value: number }[] {
  const o = obj(resp);
  return ROLLUP_COUNTS.map((key) => ({ key, value: num(o[key]) }));
}

export function cleanupOf(resp: unknown): { found: number; deleted: number; remaining: number } {
  const o = obj(resp);
  return { found: num(o['found']), deleted: num(o['deleted']), remaining: num(o['remaining']) };
}

export function isAdmin(me: unknown): boolean {
  const roles = obj(me)['Roles'];
  return Array.isArray(roles) && roles.includes('admin');
}

// The provider's error codes a usage record counts, said in the user's
// words; a code the page has no words for is shown as it is.
const ERROR_CODES: Record<string, MessageKey> = {
  auth: 'usage.code.auth',
  client_error: 'usage.code.clientError',
  connection_error: 'usage.code.connectionError',
  dispatch_error: 'usage.code.dispatchError',
  overloaded: 'usage.code.overloaded',
  rate_limit: 'usage.code.rateLimit',
  server_error: 'usage.code.serverError',
  timeout: 'usage.code.timeout',
  unknown: 'usage.code.unknown',
};

export function errorCodeKey(code: string): MessageKey | null {
  return ERROR_CODES[code] ?? null;
}

// A cost as the view shows it: null where tokens were spent and nothing
// was charged, which is a model without a price (said as such, not as 0).
export function costShown(cost: number, tokens: number): number | null {
  return cost === 0 && tokens > 0 ? null : cost;
}
