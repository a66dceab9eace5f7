// The problems panel's logic: listed and published diagnostics held newest
// first and once each, the filters and what they offer.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import {
  MAX_PROBLEMS,
  NO_FILTERS,
  choices,
  diagnosticOf,
  filtered,
  listOf,
  severityClass,
  withEvent,
  type Diagnostic,
  sourceLabel,
} from '../../src/views/problems/model';

const d = (id: string, severity: string, source: string, agent?: string): Diagnostic => ({
  Id: id,
  Severity: severity,
  Source: source,
  Message: `m-${id}`,
  Timestamp: '2027-05-01T10:00:00Z',
  ...(agent ? { AgentId: agent } : {}),
});

describe('problems model', () => {
  it('reads the list and leaves out entries without an id', () => {
    const list = listOf({ Items: [{ Id: 'b', Severity: 'error', Source: 's', Message: 'x', Timestamp: 't', HttpStatus: 502 }, { Message: 'no id' }] });
    expect(list).toEqual([{ Id: 'b', Severity: 'error', Source: 's', Message: 'x', Timestamp: 't', HttpStatus: 502 }]);
    expect(listOf({ Items: null })).toEqual([]);
    expect(diagnosticOf('text')).toBeNull();
  });

  it('puts a published diagnostic in front once and keeps the newest 200', () => {
    const list = [d('b', 'error', 's'), d('a', 'info', 's')];
    expect(withEvent(list, d('c', 'warn', 's')).map((x) => x.Id)).toEqual(['c', 'b', 'a']);
    expect(withEvent(list, d('b', 'error', 's'))).toBe(list);
    const full = Array.from({ length: MAX_PROBLEMS }, (_, i) => d(String(i), 'info', 's'));
    const next = withEvent(full, d('new', 'info', 's'));
    expect(next).toHaveLength(MAX_PROBLEMS);
    expect(next[0]!.Id).toBe('new');
    expect(next.at(-1)!.Id).toBe(String(MAX_PROBLEMS - 2));
  });

  it('names the services\' sources in each language, and keeps any other as written', () => {
    for (const locale of ['en', 'zh-CN'] as const) {
      const t = translator(locale);
      for (const s of ['tool_call', 'aiaggregator', 'compaction', 'forced_io', 'desktop.rawtransport', 'explore', 'events-store', 'process.crash', 'plan_submit']) {
        expect(sourceLabel(s, t)).not.toBe(s);
      }
      expect(sourceLabel('goroutine.reader', t)).toBe('goroutine.reader');
    }
    expect(sourceLabel('tool_call', translator('zh-CN'))).toBe('工具调用');
    expect(sourceLabel('plan_submit', translator('zh-CN'))).toBe('提出计划');
  });

  it('filters by severity class, source and agent', () => {
    const list = [d('1', 'ERROR', 'aiaggregator'), d('2', 'warn', 'compaction', 'a1'), d('3', 'warning', 'filesystem'), d('4', 'info', 'filesystem', 'a2')];
    const cases: [Partial<typeof NO_FILTERS>, string[]][] = [
      [{}, ['1', '2', '3', '4']],
      [{ severity: 'warning' }, ['2', '3']],
      [{ severity: 'error' }, ['1']],
      [{ source: 'filesystem' }, ['3', '4']],
      [{ agent: 'a1' }, ['2']],
      [{ source: 'filesystem', severity: 'info' }, ['4']],
    ];
    for (const [f, want] of cases) expect(filtered(list, { ...NO_FILTERS, ...f }).map((x) => x.Id)).toEqual(want);
    expect(choices(list)).toEqual({ sources: ['aiaggregator', 'compaction', 'filesystem'], agents: ['a1', 'a2'] });
    expect(severityClass('Fatal')).toBe('error');
  });
});
