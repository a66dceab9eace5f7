// Notification sounds: the settings record the voice service keeps, the
// events the page sounds for, and the tones themselves, drawn with Web
// Audio so the page carries no sound files. The service only stores the
// settings; deciding when to sound and playing is the page's.
import type { AgentListItem } from '../gateway/api';
import type { Value } from '../gateway/tbc';

export type SoundEvent = 'complete' | 'error' | 'interaction' | 'allComplete';
export const SOUND_EVENTS: readonly SoundEvent[] = ['complete', 'error', 'interaction', 'allComplete'];

// The named sounds the settings offer; the service compares them with no
// list, so an unknown stored name plays as the default tone.
export const SOUND_NAMES = ['chime', 'bell', 'pop', 'ding', 'soft', 'marimba', 'celesta', 'guitar', 'crystal', 'koto'] as const;

export interface NotifyConfig {
  Enabled: boolean;
  Volume: number;
  Sound: string;
  OnComplete: boolean;
  OnError: boolean;
  OnInteraction: boolean;
  OnAllComplete: boolean;
  SoundError: string;
  SoundInteraction: string;
  SoundAllComplete: string;
  VolumeComplete: number;
  VolumeError: number;
  VolumeInteraction: number;
  VolumeAllComplete: number;
  CustomSoundComplete: string;
  CustomSoundError: string;
  CustomSoundInteraction: string;
  CustomSoundAllComplete: string;
}

// Per event: the switch, the named sound, the volume and the custom source
// fields of the record. Completion's sound is the general `Sound`.
export const EVENT_FIELDS: Record<
  SoundEvent,
  { on: keyof NotifyConfig; sound: keyof NotifyConfig; volume: keyof NotifyConfig; custom: keyof NotifyConfig }
> = {
  complete: { on: 'OnComplete', sound: 'Sound', volume: 'VolumeComplete', custom: 'CustomSoundComplete' },
  error: { on: 'OnError', sound: 'SoundError', volume: 'VolumeError', custom: 'CustomSoundError' },
  interaction: { on: 'OnInteraction', sound: 'SoundInteraction', volume: 'VolumeInteraction', custom: 'CustomSoundInteraction' },
  allComplete: { on: 'OnAllComplete', sound: 'SoundAllComplete', volume: 'VolumeAllComplete', custom: 'CustomSoundAllComplete' },
};

// The record of a "voice.get_notify_config" or set answer; a missing or
// mistyped field is false, 0 or empty, as the service would read it.
export function notifyConfigOf(v: unknown): NotifyConfig {
  const o = ((v ?? {}) as Record<string, unknown>)['Config'] as Record<string, unknown> | undefined;
  const c = o ?? {};
  const b = (k: string) => c[k] === true;
  const n = (k: string) => (typeof c[k] === 'number' ? Math.trunc(c[k] as number) : 0);
  const s = (k: string) => (typeof c[k] === 'string' ? (c[k] as string) : '');
  return {
    Enabled: b('Enabled'),
    Volume: n('Volume'),
    Sound: s('Sound'),
    OnComplete: b('OnComplete'),
    OnError: b('OnError'),
    OnInteraction: b('OnInteraction'),
    OnAllComplete: b('OnAllComplete'),
    SoundError: s('SoundError'),
    SoundInteraction: s('SoundInteraction'),
    SoundAllComplete: s('SoundAllComplete'),
    VolumeComplete: n('VolumeComplete'),
    VolumeError: n('VolumeError'),
    VolumeInteraction: n('VolumeInteraction'),
    VolumeAllComplete: n('VolumeAllComplete'),
    CustomSoundComplete: s('CustomSoundComplete'),
    CustomSoundError: s('CustomSoundError'),
    CustomSoundInteraction: s('CustomSoundInteraction'),
    CustomSoundAllComplete: s('CustomSoundAllComplete'),
  };
}

// The whole record as the set call takes it: every field is sent, since
// the service replaces the record and reads an absent field as off.
export function notifyPayload(c: NotifyConfig): Record<string, Value> {
  return { ...c, Volume: Math.max(0, Math.min(100, Math.round(c.Volume))) };
}

// What an event sounds like under the settings, or null when it is silent:
// the named sound (empty: the page's own tone for the event), the custom
// source if one is set, and the volume in per cent (an event's 0 means the
// general volume).
export function soundFor(c: NotifyConfig, e: SoundEvent): { name: string; custom: string; volume: number } | null {
  const f = EVENT_FIELDS[e];
  if (!c.Enabled || !c[f.on]) return null;
  const own = c[f.volume] as number;
  const volume = own > 0 ? own : c.Volume;
  if (volume <= 0) return null;
  return { name: c[f.sound] as string, custom: c[f.custom] as string, volume: Math.min(100, volume) };
}

// What each agent of the live list is doing, as far as sounds care.
export type AgentPhase = 'busy' | 'asking' | 'failed' | 'done';

export function phaseOf(item: AgentListItem): AgentPhase {
  const rt = (item['Runtime'] ?? {}) as Record<string, unknown>;
  if (rt['AskUserPending'] || rt['ApprovalPending'] || rt['PlanApprovalPending'] || rt['GoalSubmitPending']) return 'asking';
  const state = typeof rt['State'] === 'string' ? rt['State'] : '';
  if (state === 'failed' || state === 'error') return 'failed';
  if (state === 'running') return 'busy';
  return 'done';
}

// The events of a change of phases: an agent that stops working sounds
// completion, one that fails sounds an error, one that starts asking
// sounds an interaction. When the last working agent finishes, "all
// complete" sounds in place of completion (if it is switched on).
export function eventsOf(
  before: ReadonlyMap<string, AgentPhase>,
  after: ReadonlyMap<string, AgentPhase>,
  allCompleteOn: boolean,
): SoundEvent[] {
  const out = new Set<SoundEvent>();
  for (const [id, now] of after) {
    const was = before.get(id);
    if (was === undefined || was === now) continue;
    if (now === 'failed') out.add('error');
    else if (now === 'asking') out.add('interaction');
    else if (now === 'done' && was === 'busy') out.add('complete');
  }
  if (out.has('complete') && allCompleteOn && ![...after.values()].some((p) => p === 'busy')) {
    out.delete('complete');
    out.add('allComplete');
  }
  return SOUND_EVENTS.filter((e) => out.has(e));
}

// The notes of each named sound and of the page's own tones: frequency in
// Hz, start and length in seconds; the wave shape gives each its colour.
const TONES: Record<string, { wave: OscillatorType; notes: [number, number, number][] }> = {
  chime: { wave: 'sine', notes: [[880, 0, 0.35], [1318.5, 0.12, 0.45]] },
  bell: { wave: 'sine', notes: [[659.3, 0, 0.8], [1318.5, 0, 0.5]] },
  pop: { wave: 'triangle', notes: [[520, 0, 0.08]] },
  ding: { wave: 'sine', notes: [[1046.5, 0, 0.4]] },
  soft: { wave: 'sine', notes: [[440, 0, 0.5], [554.4, 0.15, 0.5]] },
  marimba: { wave: 'triangle', notes: [[523.3, 0, 0.25], [784, 0.1, 0.3]] },
  celesta: { wave: 'sine', notes: [[1568, 0, 0.3], [2093, 0.08, 0.3]] },
  guitar: { wave: 'sawtooth', notes: [[329.6, 0, 0.5]] },
  crystal: { wave: 'sine', notes: [[2093, 0, 0.25], [2637, 0.1, 0.3], [3136, 0.2, 0.35]] },
  koto: { wave: 'triangle', notes: [[587.3, 0, 0.4], [440, 0.15, 0.45]] },
  error: { wave: 'square', notes: [[330, 0, 0.18], [247, 0.2, 0.3]] },
  interaction: { wave: 'sine', notes: [[660, 0, 0.15], [660, 0.2, 0.15]] },
  allComplete: { wave: 'sine', notes: [[523.3, 0, 0.2], [659.3, 0.15, 0.2], [784, 0.3, 0.4]] },
};

// The tone a sound plays: its named sound, or the event's own tone when it
// names none (completion's own tone is the chime).
export function toneName(e: SoundEvent, name: string): string {
  if (name && TONES[name]) return name;
  return e === 'complete' ? 'chime' : e;
}

let shared: AudioContext | null = null;

// Plays an event's sound at a volume in per cent. A custom source is
// played as audio; otherwise the tone is drawn. Failures to play are
// silent: a sound is a courtesy, never an error to show.
export function playSound(e: SoundEvent, sound: { name: string; custom: string; volume: number }): void {
  const gain = Math.max(0, Math.min(1, sound.volume / 100));
  if (sound.custom && /^(https?:|data:audio\/)/i.test(sound.custom)) {
    const a = new Audio(sound.custom);
    a.volume = gain;
    void a.play().catch(() => undefined);
    return;
  }
  try {
    shared ??= new AudioContext();
    const ctx = shared;
    const tone = TONES[toneName(e, sound.name)]!;
    const t0 = ctx.currentTime + 0.01;
    for (const [freq, start, length] of tone.notes) {
      const osc = ctx.createOscillator();
      const env = ctx.createGain();
      osc.type = tone.wave;
      osc.frequency.value = freq;
      env.gain.setValueAtTime(0.0001, t0 + start);
      env.gain.exponentialRampToValueAtTime(Math.max(0.0002, gain * 0.4), t0 + start + 0.01);
      env.gain.exponentialRampToValueAtTime(0.0001, t0 + start + length);
      osc.connect(env).connect(ctx.destination);
      osc.start(t0 + start);
      osc.stop(t0 + start + length + 0.05);
    }
  } catch {
    // No audio output here.
  }
}

// The phases of the live agent list as the sounds follow it: the version
// last applied and each agent's phase by actor id. An older state, or a
// change list of the version already held, is ignored; a full state
// replaces the phases, a change list updates them.
export interface Phases {
  version: number;
  byAgent: ReadonlyMap<string, AgentPhase>;
}

export const NO_PHASES: Phases = { version: -1, byAgent: new Map() };

export function applyPhases(prev: Phases, state: { Version?: number; Full?: boolean; Items?: AgentListItem[] | null }): Phases {
  const version = state.Version ?? 0;
  if (version < prev.version || (!state.Full && version === prev.version)) return prev;
  const byAgent = state.Full ? new Map<string, AgentPhase>() : new Map(prev.byAgent);
  for (const it of state.Items ?? []) {
    const id = (it['ActorId'] as string | undefined) || (it['ActorID'] as string | undefined) || (it['ID'] as string | undefined);
    if (id) byAgent.set(id, phaseOf(it));
  }
  return { version, byAgent };
}
