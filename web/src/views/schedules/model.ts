// The schedules pane's state logic, apart from its components so that unit
// tests read it: the project's scheduled cards as rows (the project's timer
// list joined with the scheduler's next fire times), the schedule a form
// describes, the text of a new scheduled card, and fire times shown in a
// time zone. Whether a schedule is valid is never decided here: the
// scheduler's own check answers that.

// A schedule as the scheduler and the cards hold it.
export interface TimerSchedule {
  Cron?: string;
  Expression?: string;
  Timezone?: string;
  Enabled?: boolean;
}

// One entry of the project's timer list.
export interface TimerItem {
  Id?: string;
  NextFireAt?: string;
  LastRunAt?: string;
  LastStatus?: string;
  Enabled?: boolean;
}

// One entry of the scheduler's upcoming fires of the project.
export interface UpcomingEntry {
  CardID?: string;
  Schedule?: TimerSchedule | null;
  NextFireTimes?: string[] | null;
}

// One recorded run of a card, newest first in its history.
export interface TimerRun {
  At: string;
  Trigger: string;
  Outcome: string;
  Error?: string;
}

export interface ScheduleRow {
  id: string;
  name: string;
  kind: ScheduleKind | null;
  expression: string;
  timezone: string;
  enabled: boolean;
  lastRunAt: string;
  lastStatus: string;
  next: string[];
}

export type ScheduleKind = 'expression' | 'cron';
export const SCHEDULE_KINDS: readonly ScheduleKind[] = ['expression', 'cron'];

export const CARD_PREFIX = 'scheduler:';

// The rows, by card id: every card the timer list names, with its
// schedule and fire times where the scheduler holds them.
export function rowsOf(timers: TimerItem[], upcoming: UpcomingEntry[]): ScheduleRow[] {
  const byCard = new Map<string, UpcomingEntry>();
  for (const u of upcoming) if (u.CardID) byCard.set(u.CardID, u);
  const rows: ScheduleRow[] = [];
  for (const t of timers) {
    const id = t.Id ?? '';
    if (!id) continue;
    const u = byCard.get(id);
    const s = u?.Schedule ?? {};
    const kind: ScheduleKind | null = s.Cron ? 'cron' : s.Expression ? 'expression' : null;
    rows.push({
      id,
      name: id.startsWith(CARD_PREFIX) ? id.slice(CARD_PREFIX.length) : id,
      kind,
      expression: s.Cron || s.Expression || '',
      timezone: s.Timezone ?? '',
      enabled: t.Enabled ?? s.Enabled ?? false,
      lastRunAt: t.LastRunAt ?? '',
      lastStatus: t.LastStatus ?? '',
      next: u?.NextFireTimes ?? [],
    });
  }
  return rows.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// The schedule a form describes; the text goes as the user wrote it.
export function scheduleOf(kind: ScheduleKind, text: string, timezone: string): TimerSchedule {
  const s: TimerSchedule = { Timezone: timezone.trim(), Enabled: true };
  if (kind === 'cron') s.Cron = text;
  else s.Expression = text;
  return s;
}

// A card id from a name: lower case letters, digits and dashes, made
// unique among `taken`.
export function cardIdOf(name: string, taken: ReadonlySet<string>): string {
  const slug =
    name
      .normalize('NFKD')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'schedule';
  let id = CARD_PREFIX + slug;
  for (let n = 2; taken.has(id); n++) id = `${CARD_PREFIX}${slug}-${n}`;
  return id;
}

// A YAML text in double quotes (JSON's escapes are YAML's).
const quoted = (s: string) => JSON.stringify(s);

// The text of a new scheduled card: its schedule and executor in the data
// block, the prompt the executor is given as its body.
export function cardText(c: { id: string; title: string; executor: string; schedule: TimerSchedule; prompt: string }): string {
  const s = c.schedule;
  const lines = ['---', `id: ${quoted(c.id)}`, 'type: scheduler', `title: ${quoted(c.title)}`, 'data:'];
  lines.push(`  executor: ${quoted(c.executor)}`, '  schedule:');
  if (s.Cron) lines.push(`    cron: ${quoted(s.Cron)}`);
  if (s.Expression) lines.push(`    expression: ${quoted(s.Expression)}`);
  if (s.Timezone) lines.push(`    timezone: ${quoted(s.Timezone)}`);
  lines.push(`    enabled: ${s.Enabled === false ? 'false' : 'true'}`, '---', '', c.prompt.trim(), '');
  return lines.join('\n');
}

// The user's own time zone, as the browser knows it.
export function userZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
}

// Formatters are costly to make; a long list shows many times in few zones.
const formatters = new Map<string, Intl.DateTimeFormat | null>();

function formatter(locale: string, zone: string): Intl.DateTimeFormat | null {
  const key = `${locale}|${zone}`;
  let f = formatters.get(key);
  if (f === undefined) {
    try {
      f = new Intl.DateTimeFormat(locale, { timeZone: zone, dateStyle: 'medium', timeStyle: 'short' });
    } catch {
      f = null; // a zone the browser does not know
    }
    formatters.set(key, f);
  }
  return f;
}

// An RFC 3339 time as the user reads it in `zone`; '' when the time does
// not parse or the browser does not know the zone.
export function timeIn(iso: string, zone: string, locale: string): string {
  const ms = Date.parse(iso);
  if (!iso || Number.isNaN(ms)) return '';
  return formatter(locale, zone)?.format(ms) ?? '';
}

// The card's own zone when it names one the user does not live in; the
// program's machine zone (an empty name or "Local") is not known here.
export function cardZone(timezone: string, user: string): string | null {
  const z = timezone.trim();
  if (!z || z === 'Local' || z === user) return null;
  return z;
}
