// The Glasses page's state logic, apart from its components so that unit
// tests read it: the live session as the glasses link reports it and as its
// lifecycle events change it, the HUD strip's status, the latest
// transcripts, and the pairing token's count-down.

export interface Capability {
  Name: string;
  Version?: string;
  Features?: string[];
}

// The one live session of a pair of glasses.
export interface GlassSession {
  SessionId: string;
  DeviceId: string;
  Generation: number;
  Online: boolean;
  LastSeen: string;
  Capabilities: Capability[];
}

// What a bootstrap gives the glasses: a session id and a short-lived token.
export interface Pairing {
  SessionId: string;
  DeviceId: string;
  Token: string;
  ExpiresAt: string;
}

export interface Hud {
  Connection: string;
  // 0 to 100; null while the glasses have not reported it.
  Battery: number | null;
  Charging: boolean;
  AgentRunning: boolean;
  AgentName: string;
  AgentState: string;
}

export interface Transcript {
  UtteranceId: string;
  SessionId: string;
  DeviceId: string;
  Text: string;
  Error: string;
  Timestamp: string;
}

// The page keeps this many transcripts, newest first.
export const MAX_TRANSCRIPTS = 20;

export const OFFLINE_HUD: Hud = {
  Connection: 'offline',
  Battery: null,
  Charging: false,
  AgentRunning: false,
  AgentName: '',
  AgentState: '',
};

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v && typeof v === 'object' ? (v as Obj) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  return 0;
}

function capabilitiesOf(v: unknown): Capability[] {
  if (!Array.isArray(v)) return [];
  const out: Capability[] = [];
  for (const it of v) {
    const o = obj(it);
    const name = str(o['Name']);
    if (!name) continue;
    const c: Capability = { Name: name };
    const version = str(o['Version']);
    if (version) c.Version = version;
    if (Array.isArray(o['Features'])) c.Features = (o['Features'] as unknown[]).filter((f): f is string => typeof f === 'string');
    out.push(c);
  }
  return out;
}

// session_get_state's answer as the live session; null when none is active.
export function sessionOf(resp: unknown): GlassSession | null {
  const r = obj(resp);
  if (r['Active'] !== true) return null;
  const s = obj(r['Session']);
  const id = str(s['SessionId']);
  if (!id) return null;
  return {
    SessionId: id,
    DeviceId: str(s['DeviceId']),
    Generation: num(s['Generation']),
    Online: s['Online'] === true,
    LastSeen: str(s['LastSeen']),
    Capabilities: capabilitiesOf(s['Capabilities']),
  };
}

// A lifecycle event ("online", "reconnected", "offline", "replaced")
// applied to the session the page shows. A fresh session's capabilities
// come with the next read of the state; "replaced" names the old session,
// and the new one's "online" follows it.
export function withLifecycle(current: GlassSession | null, event: unknown): GlassSession | null {
  const e = obj(event);
  const kind = str(e['Kind']);
  const id = str(e['SessionId']);
  if (!id) return current;
  const at = str(e['Timestamp']);
  const same = current?.SessionId === id;
  switch (kind) {
    case 'online':
    case 'reconnected':
      return {
        SessionId: id,
        DeviceId: str(e['DeviceId']),
        Generation: num(e['Generation']),
        Online: true,
        LastSeen: at || current?.LastSeen || '',
        Capabilities: same ? current.Capabilities : [],
      };
    case 'offline':
      return same ? { ...current, Online: false } : current;
    default:
      return current;
  }
}

// A "glass.hud.update" payload as the strip shows it.
export function hudOf(v: unknown): Hud {
  const o = obj(v);
  const level = num(o['BatteryLevel']);
  return {
    Connection: str(o['Connection']) || 'offline',
    Battery: level > 0 ? Math.min(100, level) : null,
    Charging: o['Charging'] === true,
    AgentRunning: o['AgentRunning'] === true,
    AgentName: str(o['AgentName']),
    AgentState: str(o['AgentState']),
  };
}

// The strip before any update has come: the session's own connection.
export function hudOfSession(s: GlassSession | null, prev: Hud): Hud {
  return { ...prev, Connection: s?.Online ? 'online' : 'offline' };
}

// A "glass.transcript" payload; null without an utterance id.
export function transcriptOf(v: unknown): Transcript | null {
  const t = obj(obj(v)['Transcript']);
  const id = str(t['UtteranceId']);
  if (!id) return null;
  return {
    UtteranceId: id,
    SessionId: str(t['SessionId']),
    DeviceId: str(t['DeviceId']),
    Text: str(t['Text']),
    Error: str(t['Error']),
    Timestamp: str(t['Timestamp']),
  };
}

// A transcript put in front; an utterance already held is replaced, not
// shown twice.
export function withTranscript(list: Transcript[], t: Transcript): Transcript[] {
  return [t, ...list.filter((x) => x.UtteranceId !== t.UtteranceId)].slice(0, MAX_TRANSCRIPTS);
}

// A bootstrap's answer; null when it lacks the session id or the token.
export function pairingOf(v: unknown): Pairing | null {
  const o = obj(v);
  const id = str(o['SessionId']);
  const token = str(o['Token']);
  if (!id || !token) return null;
  return { SessionId: id, DeviceId: str(o['DeviceId']), Token: token, ExpiresAt: str(o['ExpiresAt']) };
}

// Whole seconds the token still holds at `nowMs`; 0 once it has expired or
// when its expiry is not a time.
export function secondsLeft(expiresAt: string, nowMs: number): number {
  const ms = Date.parse(expiresAt);
  if (Number.isNaN(ms)) return 0;
  return Math.max(0, Math.ceil((ms - nowMs) / 1000));
}

// "4:59" for 299 seconds.
export function countdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// What the QR code holds: the session id and the token, as the text shows
// them.
export function pairingCode(p: Pairing): string {
  return JSON.stringify({ SessionId: p.SessionId, Token: p.Token });
}

// A time stamp in the user's zone to the second; the text as it came when
// it is not a time.
export function shownTime(ts: string, locale: string): string {
  const ms = Date.parse(ts);
  if (Number.isNaN(ms)) return ts;
  return new Date(ms).toLocaleString(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

// The debug panel: the frame the glasses show, the inbox, the delivery
// log and the link's counters and timeline.

// One text column of a frame, at its box on the 576 x 288 display.
export interface FrameElement {
  Id: string;
  X: number;
  Y: number;
  W: number;
  H: number;
  Text: string;
}

export interface Frame {
  Text: string;
  Elements: FrameElement[];
}

// The glasses' display in pixels.
export const DISPLAY_WIDTH = 576;
export const DISPLAY_HEIGHT = 288;

// A GlassRenderFrame (or a "glass.render" event's frame) as the preview
// draws it; hidden elements are left out.
export function frameOf(v: unknown): Frame {
  const f = obj(v);
  const scene = obj(f['Scene']);
  const elements: FrameElement[] = [];
  if (Array.isArray(scene['Elements'])) {
    for (const it of scene['Elements'] as unknown[]) {
      const e = obj(it);
      if (e['Visible'] === false) continue;
      const box = obj(e['Box']);
      elements.push({
        Id: str(e['Id']),
        X: num(box['X']),
        Y: num(box['Y']),
        W: num(box['W']),
        H: num(box['H']),
        Text: str(e['Text']),
      });
    }
  }
  return { Text: str(f['Text']), Elements: elements };
}

// The frame a "glass.render" event carries.
export function renderedFrame(event: unknown): Frame {
  return frameOf(obj(event)['Frame']);
}

export interface InboxRow {
  EventId: string;
  Kind: string;
  Priority: string;
  State: string;
  Retries: number;
  CreatedAt: string;
  TTLAt: string;
}

function inboxRowOf(v: unknown): InboxRow | null {
  const e = obj(v);
  const id = str(e['EventId']);
  if (!id) return null;
  return {
    EventId: id,
    Kind: str(e['Kind']),
    Priority: str(e['Priority']),
    State: str(e['State']),
    Retries: num(e['Retries']),
    CreatedAt: str(e['CreatedAt']),
    TTLAt: str(e['TTLAt']),
  };
}

// An inbox snapshot's events in the order given (delivery order).
export function inboxOf(snapshot: unknown): InboxRow[] {
  const events = obj(snapshot)['Events'];
  if (!Array.isArray(events)) return [];
  return (events as unknown[]).map(inboxRowOf).filter((r): r is InboxRow => r !== null);
}

// An inbox event ("glass.event.enqueued", "delivered", "completed")
// applied to the rows: the event's row replaced, or added at the end.
export function withInboxEvent(rows: InboxRow[], event: unknown): InboxRow[] {
  const row = inboxRowOf(obj(event)['Event']);
  if (!row) return rows;
  const at = rows.findIndex((r) => r.EventId === row.EventId);
  if (at < 0) return [...rows, row];
  const out = rows.slice();
  const known = rows[at] as InboxRow;
  // An enqueued event names no times; keep what the row knew.
  out[at] = { ...known, ...row, TTLAt: row.TTLAt || known.TTLAt, CreatedAt: row.CreatedAt || known.CreatedAt };
  return out;
}

// "4m 10s" of life left at `nowMs`; "" once over or without an expiry.
export function lifeLeft(ttlAt: string, nowMs: number): string {
  const ms = Date.parse(ttlAt);
  if (Number.isNaN(ms) || ms <= nowMs) return '';
  const s = Math.ceil((ms - nowMs) / 1000);
  return s >= 60 ? `${Math.floor(s / 60)}m ${s % 60}s` : `${s}s`;
}

export interface Delivery {
  EventId: string;
  Success: boolean;
  Detail: string;
  Timestamp: string;
}

export interface DebugStats {
  Utterances: number;
  Transcripts: number;
  Renders: number;
  Speaks: number;
  SpeakDeduped: number;
  Errors: number;
}

export interface TimelineEntry {
  Kind: string;
  Detail: string;
  Timestamp: string;
}

export interface DebugView {
  Stats: DebugStats;
  Timeline: TimelineEntry[];
  Deliveries: Delivery[];
  Frame: Frame;
  Inbox: InboxRow[];
}

// The debug state's answer; the timeline and log newest first.
export function debugOf(resp: unknown): DebugView {
  const s = obj(obj(resp)['State']);
  const st = obj(s['Stats']);
  const list = (v: unknown) => (Array.isArray(v) ? (v as unknown[]).map(obj) : []);
  return {
    Stats: {
      Utterances: num(st['Utterances']),
      Transcripts: num(st['Transcripts']),
      Renders: num(st['Renders']),
      Speaks: num(st['Speaks']),
      SpeakDeduped: num(st['SpeakDeduped']),
      Errors: num(st['Errors']),
    },
    Timeline: list(s['Timeline'])
      .map((e) => ({ Kind: str(e['Kind']), Detail: str(e['Detail']), Timestamp: str(e['Timestamp']) }))
      .reverse(),
    Deliveries: list(s['Deliveries'])
      .map((e) => ({ EventId: str(e['EventId']), Success: e['Success'] === true, Detail: str(e['Detail']), Timestamp: str(e['Timestamp']) }))
      .reverse(),
    Frame: frameOf(s['CurrentFrame']),
    Inbox: inboxOf(s['Inbox']),
  };
}

// The simulator's commands, in the order the controls show them.
export const SIMULATE_COMMANDS = [
  'render_idle',
  'render_notification',
  'render_askuser',
  'render_transcript',
  'clear',
  'speak',
  'battery',
  'agent_running',
  'agent_idle',
  'enqueue',
  'button_tap',
  'button_hold',
  'swipe_up',
  'swipe_down',
] as const;
export type SimulateCommand = (typeof SIMULATE_COMMANDS)[number];

export interface SimulateInput {
  title: string;
  body: string;
  options: string;
  priority: string;
  battery: number;
}

// The request of a simulator command from the controls' fields; each
// command takes only the fields it reads.
export function simulateRequest(command: SimulateCommand, input: SimulateInput): { [key: string]: string | number | string[] } {
  const req: { [key: string]: string | number | string[] } = { Command: command };
  const title = input.title.trim();
  const body = input.body.trim();
  switch (command) {
    case 'render_notification':
      req['Body'] = body;
      req['Source'] = title;
      req['TimeAgo'] = '1m';
      break;
    case 'render_askuser':
      req['Title'] = title;
      req['Options'] = input.options.split(',').map((o) => o.trim()).filter((o) => o !== '');
      req['SelectedIdx'] = 0;
      break;
    case 'render_transcript':
      req['Body'] = body;
      break;
    case 'speak':
      req['Body'] = body;
      if (title) req['Title'] = title;
      break;
    case 'battery':
      req['BatteryLevel'] = input.battery;
      break;
    case 'agent_running':
    case 'agent_idle':
      if (title) req['Source'] = title;
      break;
    case 'enqueue':
      if (title) req['Title'] = title;
      if (input.priority) req['Priority'] = input.priority;
      break;
    case 'button_tap':
    case 'button_hold':
    case 'swipe_up':
    case 'swipe_down':
      req['Title'] = title;
      break;
    default:
      break;
  }
  return req;
}
