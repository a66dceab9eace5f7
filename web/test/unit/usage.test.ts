// The usage view's logic: the requests the filters make, the cards and the
// per-model rows from the aggregates, the chart's columns from the buckets.
import { describe, expect, it } from 'vitest';
import {
  DEFAULT_FILTERS,
  bucketsOf,
  cardsOf,
  chartColumns,
  cleanupOf,
  costShown,
  countersOf,
  exportRequest,
  filteredRows,
  isAdmin,
  modelRowsOf,
  rollupCountsOf,
  seriesRequest,
} from '../../src/views/usage/model';

const NOW = Date.parse('2027-03-10T12:00:00Z');

describe('usage model', () => {
  it('asks hour buckets for a day and day buckets for longer, a scope only with its id', () => {
    expect(seriesRequest({ ...DEFAULT_FILTERS, range: '24h', model: ' gpt ' }, NOW)).toEqual({
      Scope: '',
      ScopeId: '',
      Since: '2027-03-09T12:00:00.000Z',
      ModelFilter: 'gpt',
      BucketMs: 3_600_000,
    });
    expect(seriesRequest({ scope: 'model', scopeId: 'p/m', model: '', range: '30d' }, NOW)).toMatchObject({
      Scope: 'model',
      ScopeId: 'p/m',
      Since: '2027-02-08T12:00:00.000Z',
      BucketMs: 86_400_000,
    });
    expect(exportRequest({ scope: 'agent', scopeId: '  ', model: '', range: '7d' }, NOW, 'csv')).toEqual({
      Scope: '',
      ScopeId: '',
      Since: '2027-03-03T12:00:00.000Z',
      Format: 'csv',
    });
  });

  it('reads the cards and the rows, and narrows the rows by model', () => {
    const agg = {
      Workspace: { RequestCount: 3, ErrorCount: 1, InputTokens: 10n, OutputTokens: 5, TotalTokens: 0, CostTotal: 0.5 },
      Models: [
        { Provider: 'hub', Model: 'org/GPT-x', Counters: { RequestCount: 2, CostTotal: 0.4 } },
        { Provider: 'local', Model: 'llama', Counters: { RequestCount: 1 } },
      ],
    };
    expect(cardsOf(countersOf(agg.Workspace))).toEqual({ requests: 3, errors: 1, tokens: 15, cost: 0.5 });
    const rows = modelRowsOf(agg);
    expect(rows.map((r) => r.model)).toEqual(['org/GPT-x', 'llama']);
    expect(filteredRows(rows, ' gpt').map((r) => r.provider)).toEqual(['hub']);
    expect(filteredRows(rows, 'LOCAL').map((r) => r.model)).toEqual(['llama']);
    expect(filteredRows(rows, 'none')).toEqual([]);
    expect(modelRowsOf(null)).toEqual([]);
  });

  it('gives each error code its own column', () => {
    const buckets = bucketsOf({
      Buckets: [
        { Start: 86_400_000, End: 172_800_000, Requests: 4, Errors: 2, ErrorCodes: { http_500: 1, unknown: 1 }, InputTokens: 3, OutputTokens: 4, Cost: 0.25, LatencyP50: 6, LatencyP95: 10 },
        { Start: 172_800_000, End: 259_200_000, Requests: 1, Rollup: true, Grain: 'day' },
      ],
    });
    expect(buckets[1]!.Rollup).toBe(true);
    const { codes, columns } = chartColumns(buckets);
    expect(codes).toEqual(['http_500', 'unknown']);
    expect(columns).toEqual([[86_400, 172_800], [4, 1], [1, 0], [1, 0], [7, 0], [0.25, 0], [6, 0], [10, 0]]);
  });

  it('reads the administrator answers', () => {
    expect(rollupCountsOf({ dryRun: true, daysExamined: 3, daysComputed: 2 }).slice(0, 3)).toEqual([
      { key: 'daysExamined', value: 3 },
      { key: 'daysComputed', value: 2 },
      { key: 'daysExisting', value: 0 },
    ]);
    expect(cleanupOf({ found: 250, deleted: 100, remaining: 150 })).toEqual({ found: 250, deleted: 100, remaining: 150 });
    expect(isAdmin({ Roles: ['viewer', 'admin'] })).toBe(true);
    expect(isAdmin({ Roles: ['developer'] })).toBe(false);
    expect(isAdmin(null)).toBe(false);
  });
});

describe('a cost', () => {
  it.each([
    ['a priced model', 0.25, 100, 0.25],
    ['a model without a price', 0, 100, null],
    ['no use at all', 0, 0, 0],
  ])('%s shows %s', (_, cost, tokens, shown) => {
    expect(costShown(cost, tokens)).toBe(shown);
  });
});
