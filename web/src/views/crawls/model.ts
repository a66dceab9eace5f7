// The Crawls panel's state logic, apart from its components so that unit
// tests read it: the call ids, the tasks and result pages as the crawler
// answers them, the start form's request, and which actions a task offers.

export const CRAWL_CALLS = {
  list: 'crawl.list',
  start: 'crawl.start',
  results: 'crawl.results',
  cancel: 'crawl.cancel',
  handoff: 'crawl.handoff',
  loginDone: 'crawl.login_done',
} as const;

export type CrawlState = 'running' | 'awaiting_login' | 'done' | 'failed' | 'cancelled' | string;

export interface CrawlTask {
  id: string;
  state: CrawlState;
  seeds: string[];
  maxPages: number;
  crawled: number;
  frontier: number;
  results: number;
  loginWallUrl: string;
  error: string;
}

export interface PageResult {
  url: string;
  title: string;
  text: string;
}

export interface ResultPage {
  results: PageResult[];
  nextCursor: number;
  done: boolean;
}

export interface StartForm {
  seeds: string;
  maxPages: string;
  sameDomain: boolean;
  rateLimit: string;
}
export const EMPTY_FORM: StartForm = { seeds: '', maxPages: '100', sameDomain: true, rateLimit: '0' };

// How many results a page of the results list holds.
export const RESULTS_PAGE = 20;
// How long the text preview of a page is.
export const PREVIEW_CHARS = 160;

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function arr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export function taskOf(v: unknown): CrawlTask | null {
  const o = obj(v);
  const id = str(o['id']);
  if (!id) return null;
  const cfg = obj(o['config']);
  return {
    id,
    state: str(o['state']),
    seeds: arr(cfg['seeds']).map(str),
    maxPages: typeof cfg['max_pages'] === 'number' ? cfg['max_pages'] : 0,
    crawled: arr(o['crawled_urls']).length,
    frontier: arr(o['frontier']).length,
    results: arr(o['results']).length,
    loginWallUrl: str(o['login_wall_url']),
    error: str(o['error']),
  };
}

// The tasks, newest first.
export function tasksOf(resp: unknown): CrawlTask[] {
  const out: CrawlTask[] = [];
  for (const v of arr(obj(resp)['tasks'])) {
    const t = taskOf(v);
    if (t) out.push(t);
  }
  return out.reverse();
}

export function resultPageOf(resp: unknown): ResultPage {
  const o = obj(resp);
  return {
    results: arr(o['Results']).map((r) => {
      const x = obj(r);
      return { url: str(x['Url']), title: str(x['Title']), text: str(x['Text']) };
    }),
    nextCursor: typeof o['NextCursor'] === 'number' ? o['NextCursor'] : 0,
    done: o['Done'] === true,
  };
}

export function preview(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim();
  return t.length > PREVIEW_CHARS ? `${t.slice(0, PREVIEW_CHARS - 1)}…` : t;
}

export type FormProblem = 'crawls.problemSeeds' | 'crawls.problemPages' | 'crawls.problemRate';

// The "crawl.start" request of the form, or what is wrong with it.
export function startRequest(f: StartForm): { request: Record<string, unknown> } | { problem: FormProblem } {
  const seeds = f.seeds
    .split(/\s+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
  if (seeds.length === 0 || seeds.some((s) => !/^https?:\/\/[^/\s]+/i.test(s))) return { problem: 'crawls.problemSeeds' };
  const pages = Number(f.maxPages);
  if (!Number.isInteger(pages) || pages <= 0) return { problem: 'crawls.problemPages' };
  const rate = Number(f.rateLimit);
  if (!Number.isInteger(rate) || rate < 0) return { problem: 'crawls.problemRate' };
  const config: Record<string, unknown> = { Seeds: seeds, MaxPages: pages };
  if (f.sameDomain) config['SameDomain'] = true;
  if (rate > 0) config['RateLimit'] = `${rate}s`;
  return { request: { Config: config } };
}

// What a task offers: cancel while it is not finished, the login hand-off
// while it waits at a login wall.
export function actionsOf(t: CrawlTask): { cancel: boolean; login: boolean } {
  const open = t.state === 'running' || t.state === 'awaiting_login';
  return { cancel: open, login: t.state === 'awaiting_login' };
}
