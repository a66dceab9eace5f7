// The Terminal pane's state apart from its components, so that unit tests
// read it: which output of a session the page has shown and what it must
// fetch to close a gap, the typed input waiting for the call before it,
// and the sessions this browser keeps open per project.
//
// A session's output comes as events with consecutive indexes. The event
// stream may lose some (a subscriber that falls behind loses its oldest
// events, and a reconnect misses those sent meanwhile); the session keeps
// its latest output in a ring that "shell.session_fetch" reads from an
// index on. So a feed writes each piece once, in index order: it writes an
// event that follows the last one shown, drops one it has shown, and on a
// gap fetches from the first index it has not shown, holding the events
// that arrive meanwhile until the fetch is in.

// One piece of a session's output as the shell service sends it.
export interface OutputChunk {
  SessionId: string;
  Idx: number;
  Kind: string;
  Data: string;
  ExitCode?: number;
  Mode?: string;
}

// What "shell.session_fetch" answers.
export interface FetchAnswer {
  Chunks?: OutputChunk[] | null;
  NextIdx: number;
  Truncated?: boolean;
}

export const EXIT_KIND = 'exit';

// What to do after a feed took an event or an answer: the text to write
// to the terminal, the index to fetch from (null: none), and the exit
// piece once the session has ended.
export interface FeedStep {
  text: string;
  fetchFrom: number | null;
  exit: OutputChunk | null;
  // The ring had dropped output the page never showed.
  lost: boolean;
}

export class SessionFeed {
  // The index of the first piece not yet written.
  next: number;
  private fetching = false;
  private held: OutputChunk[] = [];
  private ended: OutputChunk | null = null;

  constructor(
    readonly sessionId: string,
    from = 0,
  ) {
    this.next = from;
  }

  get exited(): OutputChunk | null {
    return this.ended;
  }

  // The fetch to make first: everything from the feed's start.
  start(): FeedStep {
    this.fetching = true;
    return { text: '', fetchFrom: this.next, exit: null, lost: false };
  }

  // A fetch from where the feed stands, as after a reconnect; null while
  // one is under way (its answer covers it).
  refetch(): number | null {
    if (this.fetching) return null;
    this.fetching = true;
    return this.next;
  }

  // An event of the live stream. Events of other sessions are not its.
  event(c: OutputChunk): FeedStep {
    const step: FeedStep = { text: '', fetchFrom: null, exit: null, lost: false };
    if (c.SessionId !== this.sessionId || this.ended) return step;
    if (this.fetching) {
      this.held.push(c);
      return step;
    }
    if (c.Idx < this.next) return step;
    if (c.Idx > this.next) {
      this.held.push(c);
      this.fetching = true;
      step.fetchFrom = this.next;
      return step;
    }
    this.take(c, step);
    return step;
  }

  // The fetch's answer: its pieces in order, then the events held
  // meanwhile; another fetch when they still leave a gap.
  fetched(a: FetchAnswer): FeedStep {
    this.fetching = false;
    const step: FeedStep = { text: '', fetchFrom: null, exit: null, lost: false };
    for (const c of a.Chunks ?? []) {
      if (this.ended) break;
      if (c.Idx < this.next) continue;
      if (c.Idx > this.next) step.lost = true;
      this.next = c.Idx;
      this.take(c, step);
    }
    if (!this.ended && a.NextIdx > this.next && !(a.Chunks ?? []).length) {
      // Nothing kept past where the feed stands: what lay between is gone.
      step.lost = true;
      this.next = a.NextIdx;
    }
    const held = this.held.sort((x, y) => x.Idx - y.Idx);
    this.held = [];
    for (let i = 0; i < held.length && !this.ended; i++) {
      const c = held[i]!;
      if (c.Idx < this.next) continue;
      if (c.Idx > this.next) {
        this.held = held.slice(i);
        this.fetching = true;
        step.fetchFrom = this.next;
        break;
      }
      this.take(c, step);
    }
    return step;
  }

  // A failed fetch: the held events wait for the next try.
  fetchFailed(): void {
    this.fetching = false;
  }

  private take(c: OutputChunk, step: FeedStep): void {
    this.next = c.Idx + 1;
    if (c.Kind === EXIT_KIND) {
      this.ended = c;
      step.exit = c;
      this.held = [];
      return;
    }
    step.text += c.Data;
  }
}

// Typed input in the order it was typed. The shell service runs calls at
// once on several tasks, so two writes in flight could reach the terminal
// swapped: one write is in flight at a time, and what is typed meanwhile
// goes out together after it.
export class InputQueue {
  private pending = '';
  private busy = false;

  constructor(private readonly send: (data: string) => Promise<unknown>, private readonly failed: (e: unknown) => void) {}

  push(data: string): void {
    this.pending += data;
    this.pump();
  }

  private pump(): void {
    if (this.busy || !this.pending) return;
    const data = this.pending;
    this.pending = '';
    this.busy = true;
    this.send(data).then(
      () => {
        this.busy = false;
        this.pump();
      },
      (e: unknown) => {
        this.busy = false;
        this.failed(e);
        this.pump();
      },
    );
  }
}

// The terminals of one project this browser has open, to attach to again
// after a reload: their session ids in tab order and the one shown.
export interface SavedTabs {
  sessions: string[];
  active: string;
}

export const tabsKey = (projectId: string) => `qn.terminal.${projectId}`;

export function loadTabs(store: Pick<Storage, 'getItem'>, projectId: string): SavedTabs {
  try {
    const v: unknown = JSON.parse(store.getItem(tabsKey(projectId)) ?? 'null');
    if (v && typeof v === 'object') {
      const o = v as { sessions?: unknown; active?: unknown };
      const sessions = Array.isArray(o.sessions) ? o.sessions.filter((s): s is string => typeof s === 'string' && s !== '') : [];
      const active = typeof o.active === 'string' && sessions.includes(o.active) ? o.active : (sessions[0] ?? '');
      return { sessions: [...new Set(sessions)], active };
    }
  } catch {
    // A value this page did not write: start with none.
  }
  return { sessions: [], active: '' };
}

export function saveTabs(store: Pick<Storage, 'setItem' | 'removeItem'>, projectId: string, tabs: SavedTabs): void {
  if (!tabs.sessions.length) store.removeItem(tabsKey(projectId));
  else store.setItem(tabsKey(projectId), JSON.stringify(tabs));
}

// The tab to show after `closed` is gone: its right neighbour, else its left.
export function afterClosing(sessions: readonly string[], active: string, closed: string): string {
  if (active !== closed) return active;
  const i = sessions.indexOf(closed);
  const rest = sessions.filter((s) => s !== closed);
  return rest[Math.min(i, rest.length - 1)] ?? '';
}

// An answer of "shell.session_fetch" or an event's payload as the feed
// reads it: indexes as numbers (a 64-bit index past the safe range cannot
// occur in a ring of a few thousand pieces per session's life).
export function chunkOf(v: unknown): OutputChunk | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const id = o['SessionId'];
  if (typeof id !== 'string') return null;
  const num = (x: unknown) => (typeof x === 'bigint' ? Number(x) : typeof x === 'number' ? x : 0);
  return {
    SessionId: id,
    Idx: num(o['Idx']),
    Kind: typeof o['Kind'] === 'string' ? (o['Kind'] as string) : '',
    Data: typeof o['Data'] === 'string' ? (o['Data'] as string) : '',
    ExitCode: num(o['ExitCode']),
    Mode: typeof o['Mode'] === 'string' ? (o['Mode'] as string) : '',
  };
}

export function answerOf(v: unknown): FetchAnswer {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const chunks = Array.isArray(o['Chunks']) ? (o['Chunks'] as unknown[]).map(chunkOf).filter((c): c is OutputChunk => c !== null) : [];
  const next = o['NextIdx'];
  return {
    Chunks: chunks,
    NextIdx: typeof next === 'bigint' ? Number(next) : typeof next === 'number' ? next : 0,
    Truncated: o['Truncated'] === true,
  };
}
