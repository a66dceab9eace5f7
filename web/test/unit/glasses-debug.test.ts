// The glasses' debug panel logic: frames as the preview draws them, the
// inbox rows kept current by the inbox events, the debug state read newest
// first, and the simulator's requests.
import { describe, expect, it } from 'vitest';
import {
  debugOf,
  frameOf,
  inboxOf,
  lifeLeft,
  renderedFrame,
  simulateRequest,
  withInboxEvent,
  type SimulateInput,
} from '../../src/views/glasses/model';

const input: SimulateInput = { title: ' Deploy? ', body: ' hi ', options: 'yes, ,no', priority: 'high', battery: 40 };

describe('glasses debug model', () => {
  it('reads a frame: its visible columns at their boxes', () => {
    const f = frameOf({
      Scene: {
        Tick: 0,
        Elements: [
          { Id: 'ask-left', Type: 'text', Box: { X: 8, Y: 0, W: 104, H: 288 }, Text: '10:00', Visible: true },
          { Id: 'hidden', Type: 'text', Box: { X: 1, Y: 1, W: 1, H: 1 }, Text: 'x', Visible: false },
        ],
      },
    });
    expect(f.Elements).toEqual([{ Id: 'ask-left', X: 8, Y: 0, W: 104, H: 288, Text: '10:00' }]);
    expect(renderedFrame({ SessionId: 'debug', Frame: { Text: 'plain' } })).toEqual({ Text: 'plain', Elements: [] });
    expect(frameOf(null)).toEqual({ Text: '', Elements: [] });
  });

  it('keeps the inbox rows current: a new event is added, a known one replaced keeping its times', () => {
    let rows = inboxOf({ Events: [{ EventId: 'ge_1', Kind: 'k', Priority: 'low', State: 'pending', Retries: 0, TTLAt: '2027-01-01T00:02:00Z' }] });
    rows = withInboxEvent(rows, { Event: { EventId: 'ge_2', Kind: 'simulate', Priority: 'normal', State: 'pending' } });
    rows = withInboxEvent(rows, { Event: { EventId: 'ge_1', State: 'in_flight', Retries: 1 } });
    expect(rows.map((r) => [r.EventId, r.State, r.Retries, r.TTLAt])).toEqual([
      ['ge_1', 'in_flight', 1, '2027-01-01T00:02:00Z'],
      ['ge_2', 'pending', 0, ''],
    ]);
    expect(withInboxEvent(rows, { Event: {} })).toBe(rows);
  });

  it('says the lifetime left, nothing once it is over', () => {
    const now = Date.parse('2027-01-01T00:00:00Z');
    expect(lifeLeft('2027-01-01T00:04:10Z', now)).toBe('4m 10s');
    expect(lifeLeft('2027-01-01T00:00:09Z', now)).toBe('9s');
    expect(lifeLeft('2026-12-31T23:59:59Z', now)).toBe('');
    expect(lifeLeft('', now)).toBe('');
  });

  it('reads the debug state with the timeline and the deliveries newest first', () => {
    const v = debugOf({
      State: {
        Stats: { Renders: 3, Errors: 1 },
        Timeline: [{ Kind: 'render', Detail: 'a' }, { Kind: 'error', Detail: 'b' }],
        Deliveries: [{ EventId: 'ge_1', Success: false, Detail: 'coordinator unavailable' }, { EventId: 'ge_1', Success: true }],
        Inbox: { Events: [{ EventId: 'ge_1', State: 'in_flight' }] },
      },
    });
    expect(v.Stats.Renders).toBe(3);
    expect(v.Stats.Speaks).toBe(0);
    expect(v.Timeline.map((e) => e.Kind)).toEqual(['error', 'render']);
    expect(v.Deliveries.map((d) => d.Success)).toEqual([true, false]);
    expect(v.Inbox[0]?.State).toBe('in_flight');
  });

  it('builds each command from only the fields it reads', () => {
    expect(simulateRequest('render_askuser', input)).toEqual({ Command: 'render_askuser', Title: 'Deploy?', Options: ['yes', 'no'], SelectedIdx: 0 });
    expect(simulateRequest('enqueue', input)).toEqual({ Command: 'enqueue', Title: 'Deploy?', Priority: 'high' });
    expect(simulateRequest('enqueue', { ...input, title: '', priority: '' })).toEqual({ Command: 'enqueue' });
    expect(simulateRequest('battery', input)).toEqual({ Command: 'battery', BatteryLevel: 40 });
    expect(simulateRequest('speak', { ...input, title: '' })).toEqual({ Command: 'speak', Body: 'hi' });
    expect(simulateRequest('button_tap', input)).toEqual({ Command: 'button_tap', Title: 'Deploy?' });
    expect(simulateRequest('clear', input)).toEqual({ Command: 'clear' });
  });
});
