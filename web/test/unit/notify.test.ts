// Notification sounds: the settings record as the page reads and sends it,
// what each event sounds like, and which events a change of the live agent
// list sounds.
import { describe, expect, it } from 'vitest';
import {
  applyPhases,
  eventsOf,
  NO_PHASES,
  notifyConfigOf,
  notifyPayload,
  soundFor,
  toneName,
  type AgentPhase,
} from '../../src/ui/notify';

const DEFAULTS = { Enabled: true, Volume: 70, Sound: 'chime', OnComplete: true, OnError: true, OnInteraction: true, OnAllComplete: true };

describe('notification settings', () => {
  it('reads the record, a mistyped field as the service would read it absent', () => {
    const c = notifyConfigOf({ Config: { ...DEFAULTS, Volume: 55.9, SoundError: 7, VolumeError: 30 } });
    expect([c.Enabled, c.Volume, c.Sound, c.SoundError, c.VolumeError, c.OnAllComplete]).toEqual([true, 55, 'chime', '', 30, true]);
    expect(notifyConfigOf(null).Enabled).toBe(false);
  });

  it('sends every field, the general volume within 0 to 100', () => {
    const sent = notifyPayload({ ...notifyConfigOf({ Config: DEFAULTS }), Volume: 140 });
    expect(Object.keys(sent)).toHaveLength(18);
    expect(sent['Volume']).toBe(100);
    expect(sent['OnError']).toBe(true);
  });

  const cases: [string, Record<string, unknown>, string, { name: string; volume: number } | null][] = [
    ['a finished turn at the general volume', {}, 'complete', { name: 'chime', volume: 70 }],
    ['an error with its own sound and volume', { SoundError: 'bell', VolumeError: 30 }, 'error', { name: 'bell', volume: 30 }],
    ['an event switched off', { OnInteraction: false }, 'interaction', null],
    ['everything switched off', { Enabled: false }, 'complete', null],
    ['a general volume of 0', { Volume: 0 }, 'error', null],
  ];
  for (const [name, patch, event, want] of cases) {
    it(name, () => {
      const got = soundFor(notifyConfigOf({ Config: { ...DEFAULTS, ...patch } }), event as 'complete');
      expect(got && { name: got.name, volume: got.volume }).toEqual(want);
    });
  }

  it('plays an unnamed or unknown sound as the event\'s own tone', () => {
    expect([toneName('error', ''), toneName('complete', ''), toneName('error', 'nonesuch'), toneName('error', 'koto')]).toEqual([
      'error',
      'chime',
      'error',
      'koto',
    ]);
  });
});

describe('events of the live agent list', () => {
  const m = (o: Record<string, AgentPhase>) => new Map(Object.entries(o));
  const cases: [string, Record<string, AgentPhase>, Record<string, AgentPhase>, boolean, string[]][] = [
    ['one of two agents finishes', { a: 'busy', b: 'busy' }, { a: 'done', b: 'busy' }, true, ['complete']],
    ['the last working agent finishes', { a: 'busy', b: 'done' }, { a: 'done', b: 'done' }, true, ['allComplete']],
    ['the last finishes with "all complete" off', { a: 'busy' }, { a: 'done' }, false, ['complete']],
    ['an agent fails', { a: 'busy' }, { a: 'failed' }, true, ['error']],
    ['an agent asks the user', { a: 'busy' }, { a: 'asking' }, true, ['interaction']],
    ['an answered question lets the agent work on', { a: 'asking' }, { a: 'busy' }, true, []],
    ['a new agent appears finished', {}, { a: 'done' }, true, []],
    ['nothing changes', { a: 'done' }, { a: 'done' }, true, []],
  ];
  for (const [name, before, after, allOn, want] of cases) {
    it(name, () => expect(eventsOf(m(before), m(after), allOn)).toEqual(want));
  }

  it('follows versions: a change list updates, an older state is ignored', () => {
    const running = { ActorId: 'a', Runtime: { State: 'running' } };
    const first = applyPhases(NO_PHASES, { Version: 3, Full: true, Items: [running] });
    expect(first.byAgent.get('a')).toBe('busy');
    const asked = applyPhases(first, { Version: 4, Items: [{ ActorId: 'a', Runtime: { State: 'running', ApprovalPending: true } }] });
    expect(asked.byAgent.get('a')).toBe('asking');
    expect(applyPhases(asked, { Version: 2, Full: true, Items: [] })).toBe(asked);
  });
});
