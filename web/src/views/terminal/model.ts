// The Terminal pane's state apart from its components, so that unit tests
// read it: which output of a session the page has shown and what it must
// fetch next, the typed input waiting for the call before it, and the
// sessions this browser keeps open per project.
//
// A session's output is kept in its ring, with consecutive indexes, and
// read with "shell.session_fetch" from an index on; an event of the shell
// service only tells that a session has output up to its index (any
// signed-in client may subscribe to those events, so they carry none of
// it). So a feed fetches from the first index it has not shown whenever an
// event names one, one fetch at a time, and writes each piece once, in
// index order. The exit event carries its own text: it is shown when all
// before it was, and also when the session is gone before its output could
// be fetched (the service forgets a session once it has ended).

// One piece of a session's output as the shell service keeps it.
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

const noStep = (): FeedStep => ({ text: '', fetchFrom: null, exit: null, lost: false });

export class SessionFeed {
  // The index of the first piece not yet written.
  next: number;
  private fetching = false;
  // An event named output past what the fetch under way may hold.
  private again = false;
  private exitEvent: OutputChunk | null = null;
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
    return { ...noStep(), fetchFrom: this.next };
  }

  // A fetch from where the feed stands, as after a reconnect; null while
  // one is under way (another follows it).
  refetch(): number | null {
    if (this.ended) return null;
    if (this.fetching) {
      this.again = true;
      return null;
    }
    this.fetching = true;
    return this.next;
  }

  // An event of the service: the session has output up to its index.
  event(c: OutputChunk): FeedStep {
    const step = noStep();
    if (c.SessionId !== this.sessionId || this.ended || c.Idx < this.next) return step;
    if (c.Kind === EXIT_KIND) {
      this.exitEvent = c;
      if (c.Idx === this.next && !this.fetching) {
        this.take(c, step);
        return step;
      }
    }
    const from = this.refetch();
    if (from !== null) step.fetchFrom = from;
    return step;
  }

  // The fetch's answer: its pieces in order; another fetch when an event
  // named more meanwhile.
  fetched(a: FetchAnswer): FeedStep {
    this.fetching = false;
    const step = noStep();
    const chunks = a.Chunks ?? [];
    for (const c of chunks) {
      if (this.ended) break;
      if (c.Idx < this.next) continue;
      if (c.Idx > this.next) step.lost = true;
      this.next = c.Idx;
      this.take(c, step);
    }
    if (!this.ended && !chunks.length && a.NextIdx > this.next) {
      // Nothing kept past where the feed stands: what lay between is gone.
      step.lost = true;
      this.next = a.NextIdx;
    }
    if (!this.ended && this.exitEvent && this.exitEvent.Idx === this.next) this.take(this.exitEvent, step);
    if (!this.ended && this.again) {
      this.again = false;
      this.fetching = true;
      step.fetchFrom = this.next;
    }
    return step;
  }

  // A failed fetch: the next event or reconnect tries again.
  fetchFailed(): void {
    this.fetching = false;
    this.again = false;
  }

  // The service no longer has the session: its exit, when an event told
  // it (what came between is lost), else null: the session is gone.
  gone(): FeedStep | null {
    this.fetchFailed();
    if (this.ended || !this.exitEvent) return null;
    const step = noStep();
    step.lost = this.exitEvent.Idx > this.next;
    this.take(this.exitEvent, step);
    return step;
  }

  private take(c: OutputChunk, step: FeedStep): void {
    this.next = c.Idx + 1;
    if (c.Kind === EXIT_KIND) {
      this.ended = c;
      step.exit = c;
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
