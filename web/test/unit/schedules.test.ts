// The schedules pane's logic: rows from the timer list and the scheduler's
// fire times, the text of a new scheduled card, card ids, times in a zone,
// and the scheduler's refusals said in plain words.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { presentError } from '../../src/ui/errors';
import { cardIdOf, cardText, cardZone, rowsOf, scheduleOf, timeIn } from '../../src/views/schedules/model';

describe('rowsOf', () => {
  it('joins each listed card with its schedule and fire times, by id', () => {
    const rows = rowsOf(
      [
        { Id: 'scheduler:b', Enabled: false, LastRunAt: '', LastStatus: 'idle' },
        { Id: 'scheduler:a', Enabled: true, LastRunAt: '2027-03-14T12:00:00Z', LastStatus: 'running' },
        { Id: 'tagged' },
        { Id: '' },
      ],
      [
        { CardID: 'scheduler:a', Schedule: { Expression: 'every 1 minutes', Enabled: true }, NextFireTimes: ['t1', 't2'] },
        { CardID: 'scheduler:b', Schedule: { Cron: '0 9 * * *', Timezone: 'Asia/Tokyo', Enabled: false }, NextFireTimes: null },
        { CardID: 'scheduler:elsewhere', Schedule: { Cron: '* * * * *' } },
      ],
    );
    expect(rows).toEqual([
      {
        id: 'scheduler:a',
        name: 'a',
        kind: 'expression',
        expression: 'every 1 minutes',
        timezone: '',
        enabled: true,
        lastRunAt: '2027-03-14T12:00:00Z',
        lastStatus: 'running',
        next: ['t1', 't2'],
      },
      {
        id: 'scheduler:b',
        name: 'b',
        kind: 'cron',
        expression: '0 9 * * *',
        timezone: 'Asia/Tokyo',
        enabled: false,
        lastRunAt: '',
        lastStatus: 'idle',
        next: [],
      },
      { id: 'tagged', name: 'tagged', kind: null, expression: '', timezone: '', enabled: false, lastRunAt: '', lastStatus: '', next: [] },
    ]);
  });
});

describe('a new card', () => {
  it('names itself from the name, unique among the taken ids', () => {
    const taken = new Set(['scheduler:daily-report', 'scheduler:daily-report-2']);
    expect(cardIdOf('Daily report', taken)).toBe('scheduler:daily-report-3');
    expect(cardIdOf('  Café  à 9h! ', new Set())).toBe('scheduler:cafe-a-9h');
    expect(cardIdOf('日报', new Set())).toBe('scheduler:schedule');
  });

  it('holds its schedule, zone and executor in the data block and the prompt as its body', () => {
    const text = cardText({
      id: 'scheduler:r',
      title: 'Report "weekly"',
      executor: 'agent:a1',
      schedule: scheduleOf('expression', 'every 1 minutes', ' Europe/Berlin '),
      prompt: ' Write the report.\n',
    });
    expect(text).toBe(
      [
        '---',
        'id: "scheduler:r"',
        'type: scheduler',
        'title: "Report \\"weekly\\""',
        'data:',
        '  executor: "agent:a1"',
        '  schedule:',
        '    expression: "every 1 minutes"',
        '    timezone: "Europe/Berlin"',
        '    enabled: true',
        '---',
        '',
        'Write the report.',
        '',
      ].join('\n'),
    );
    expect(scheduleOf('cron', '0 9 * * *', '')).toEqual({ Cron: '0 9 * * *', Timezone: '', Enabled: true });
  });
});

describe('times', () => {
  it('are shown in a zone, and not in one the browser does not know', () => {
    expect(timeIn('2027-03-14T13:00:00Z', 'UTC', 'en')).toContain('1:00');
    expect(timeIn('2027-03-14T13:00:00Z', 'Asia/Tokyo', 'en')).toContain('10:00');
    expect(timeIn('2027-03-14T13:00:00Z', 'Mars/Olympus', 'en')).toBe('');
    expect(timeIn('', 'UTC', 'en')).toBe('');
  });

  it('show the card zone beside the user zone only when it differs and is known by name', () => {
    expect(cardZone('Asia/Tokyo', 'Europe/Berlin')).toBe('Asia/Tokyo');
    expect(cardZone(' Europe/Berlin ', 'Europe/Berlin')).toBeNull();
    expect(cardZone('', 'UTC')).toBeNull();
    expect(cardZone('Local', 'UTC')).toBeNull();
  });
});

describe('the scheduler refusals', () => {
  const en = translator('en');
  const zh = translator('zh-CN');
  const cases: { error: string; kind: string }[] = [
    {
      error: 'wendrel.handler.error: scheduler: expression "every 1 fortnight": scheduler: unsupported expression: "every 1 fortnight"',
      kind: 'scheduleExpression',
    },
    { error: 'scheduler: expression "soon": scheduler: unrecognised expression: "soon"', kind: 'scheduleExpression' },
    { error: 'scheduler: expression "every 0 minutes": non-positive interval', kind: 'scheduleInterval' },
    { error: 'scheduler: expression "at 2020-01-01 00:00:00": scheduler: time 2020-01-01 00:00:00 is in the past', kind: 'schedulePast' },
    { error: 'scheduler: bad timezone "Mars/Olympus": unknown time zone', kind: 'scheduleZone' },
    { error: 'scheduler: cron "0 9 * *": cron: expected 5 fields, got 4', kind: 'scheduleCron' },
  ];
  for (const c of cases) {
    it(`say ${c.kind} in both languages with the scheduler text as the detail`, () => {
      const p = presentError(new Error(c.error), en);
      expect(p.kind).toBe(c.kind);
      expect(p.detail).toBe(c.error);
      expect(p.sentence).not.toContain('scheduler:');
      expect(presentError(new Error(c.error), zh).sentence).not.toBe(p.sentence);
    });
  }
  it('name the zone it does not know', () => {
    expect(presentError(new Error('scheduler: bad timezone "Mars/Olympus": x'), en).sentence).toContain('Mars/Olympus');
  });
});
