// The problems panel's state logic, apart from its components so that unit
// tests read it: the diagnostics as the page holds them (newest first, each
// once), a live event merged into the list, the filters the user set, the
// choices the filters offer, the time a problem is shown with, and the
// name of where it came from.
import { callAction } from '../../ui/call_actions';
import type { MessageKey, Translate } from '../../i18n';

// The provider and model a problem involved.
export interface ModelUnit {
  model?: string;
  provider?: string;
  thinkLevel?: string;
}

// One diagnostic as the diagnostics service lists and publishes it.
export interface Diagnostic {
  Id: string;
  Severity: string;
  Source: string;
  Message: string;
  Timestamp: string;
  AgentId?: string;
  TurnId?: string;
  StepId?: string;
  CallableId?: string;
  TargetService?: string;
  ToolUseId?: string;
  Input?: string;
  Output?: string;
  Unit?: ModelUnit;
  HttpStatus?: number;
  RawData?: string;
}

// The service keeps the newest 200; the page holds no more.
export const MAX_PROBLEMS = 200;

export interface Filters {
  severity: string;
  source: string;
  agent: string;
}
export const NO_FILTERS: Filters = { severity: '', source: '', agent: '' };

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A listed or published value as a diagnostic; null for one without an id.
export function diagnosticOf(v: unknown): Diagnostic | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const id = str(o['Id']);
  if (!id) return null;
  const d: Diagnostic = {
    Id: id,
    Severity: str(o['Severity']),
    Source: str(o['Source']),
    Message: str(o['Message']),
    Timestamp: str(o['Timestamp']),
  };
  for (const k of ['AgentId', 'TurnId', 'StepId', 'CallableId', 'TargetService', 'ToolUseId', 'Input', 'Output', 'RawData'] as const) {
    const s = str(o[k]);
    if (s) d[k] = s;
  }
  if (typeof o['HttpStatus'] === 'number' && o['HttpStatus'] !== 0) d.HttpStatus = o['HttpStatus'];
  if (o['Unit'] && typeof o['Unit'] === 'object') d.Unit = o['Unit'] as ModelUnit;
  return d;
}

// The list's items, newest first as the service answers them.
export function listOf(resp: unknown): Diagnostic[] {
  const items = (resp as { Items?: unknown[] | null } | null)?.Items ?? [];
  const out: Diagnostic[] = [];
  for (const it of items) {
    const d = diagnosticOf(it);
    if (d) out.push(d);
  }
  return out;
}

// A published diagnostic put in front; one already held (a list read that
// raced the event) is not shown twice.
export function withEvent(list: Diagnostic[], d: Diagnostic): Diagnostic[] {
  if (list.some((x) => x.Id === d.Id)) return list;
  return [d, ...list].slice(0, MAX_PROBLEMS);
}

// The severities are free text: "warn" and "warning" are the same to a user.
export function severityClass(severity: string): 'error' | 'warning' | 'info' {
  const s = severity.toLowerCase();
  if (s === 'error' || s === 'fatal' || s === 'panic') return 'error';
  if (s === 'warn' || s === 'warning') return 'warning';
  return 'info';
}

// The diagnostics the filters keep: severity by its class, source and
// agent as chosen from what the list holds.
export function filtered(list: Diagnostic[], f: Filters): Diagnostic[] {
  return list.filter(
    (d) =>
      (!f.severity || severityClass(d.Severity) === f.severity) &&
      (!f.source || d.Source === f.source) &&
      (!f.agent || (d.AgentId ?? '') === f.agent),
  );
}

// What the source and agent filters offer: each value once, sorted.
export function choices(list: Diagnostic[]): { sources: string[]; agents: string[] } {
  const sources = new Set<string>();
  const agents = new Set<string>();
  for (const d of list) {
    if (d.Source) sources.add(d.Source);
    if (d.AgentId) agents.add(d.AgentId);
  }
  return { sources: [...sources].sort(), agents: [...agents].sort() };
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

// The services' names for where a report came from, as the page names
// them, and a tool call's by what the tool does; any other source (a
// task's or a plug-in's own name) is shown as the program wrote it.
const SOURCE_KEYS: Record<string, MessageKey> = {
  tool_call: 'problems.source.toolCall',
  aiaggregator: 'problems.source.dispatch',
  compaction: 'problems.source.compaction',
  forced_io: 'problems.source.forcedIo',
  'desktop.rawtransport': 'problems.source.desktop',
  explore: 'problems.source.explore',
  'events-store': 'problems.source.eventsStore',
  'process.crash': 'problems.source.crash',
};

export function sourceLabel(source: string, t: Translate): string {
  const key = SOURCE_KEYS[source] ?? callAction(source);
  return key ? t(key) : source;
}
