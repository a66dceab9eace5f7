// The Browser panel's state logic, apart from its component so that unit
// tests read it: the registry's instances as its component publishes them,
// its events as they come, the create dialog's request, and the cookie
// files exported and imported.

// One named instance as a row shows it.
export interface Instance {
  Id: string;
  Name: string;
  // The configured start address.
  Url: string;
  // The page last shown, else the configured address.
  Address: string;
  Title: string;
  Mode: string;
  Open: boolean;
  Hidden: boolean;
}

// One "browser_manager_event" as the panel lists it.
export interface BrowserEvent {
  Kind: string;
  Id: string;
  Name: string;
  Address: string;
  Error: string;
}

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A stored configuration as a row; null for one without an id.
export function instanceOf(v: unknown): Instance | null {
  const o = obj(v);
  const id = str(o['Id']);
  if (!id) return null;
  const state = obj(o['State']);
  const url = str(o['Url']);
  return {
    Id: id,
    Name: str(o['Name']),
    Url: url,
    Address: str(state['Url']) || url,
    Title: str(state['Title']),
    Mode: str(o['Mode']),
    Open: o['Open'] === true,
    Hidden: o['Hidden'] === true,
  };
}

// The component's value (the configurations in creation order).
export function instancesOf(v: unknown): Instance[] {
  return (Array.isArray(v) ? v : [])
    .map(instanceOf)
    .filter((i): i is Instance => i !== null);
}

// An event's payload; the address is the instance view's status address,
// the page the instance shows (for "open_global", the shared tab's).
export function eventOf(v: unknown): BrowserEvent | null {
  const o = obj(v);
  const kind = str(o['Kind']);
  if (!kind) return null;
  const inst = obj(o['Instance']);
  const config = obj(inst['Config']);
  const status = obj(inst['Status']);
  return {
    Kind: kind,
    Id: str(o['Id']) || str(config['Id']),
    Name: str(config['Name']),
    Address: str(status['Url']) || str(obj(config['State'])['Url']) || str(config['Url']),
    Error: str(o['Error']),
  };
}

// How many events the panel keeps; the oldest go first.
export const EVENT_LIMIT = 50;

// The list, newest first, with one more event.
export function withEvent(list: BrowserEvent[], e: BrowserEvent): BrowserEvent[] {
  return [e, ...list].slice(0, EVENT_LIMIT);
}

const EVENT_KEYS = {
  created: 'browser.eventCreated',
  create_failed: 'browser.eventCreateFailed',
  updated: 'browser.eventUpdated',
  removed: 'browser.eventRemoved',
  navigated: 'browser.eventNavigated',
  opened: 'browser.eventOpened',
  open_failed: 'browser.eventOpenFailed',
  open_global: 'browser.eventOpenGlobal',
} as const;
export type EventKey = (typeof EVENT_KEYS)[keyof typeof EVENT_KEYS] | 'browser.eventOther';

export function eventKey(kind: string): EventKey {
  return (EVENT_KEYS as Record<string, EventKey>)[kind] ?? 'browser.eventOther';
}

export interface CreateDraft {
  name: string;
  url: string;
  proxy: string;
  hidden: boolean;
}

export const EMPTY_CREATE: CreateDraft = { name: '', url: '', proxy: '', hidden: false };

// The request "browsermanager.create" takes, or what the dialog must mend
// first. A proxy given means the custom mode; none, the system's.
export function createRequest(d: CreateDraft): { req: Obj } | { problem: 'browser.problemName' } {
  const name = d.name.trim();
  if (!name) return { problem: 'browser.problemName' };
  const proxy = d.proxy.trim();
  return { req: { Name: name, Url: d.url.trim(), Proxy: proxy, ProxyMode: proxy ? 'custom' : '', Hidden: d.hidden } };
}

// The download's name for one instance's cookies.
export function cookieFileName(inst: Instance): string {
  const safe = (inst.Name || inst.Id).replace(/[^\w.-]+/g, '_');
  return `cookies-${safe}.json`;
}

// "browsermanager.export_cookies" answered, as the file holds it: the
// cookies by domain, laid out to read.
export function cookieFile(resp: unknown): string {
  return JSON.stringify({ Cookies: obj(obj(resp)['Cookies']) }, null, 2);
}

export function cookieCount(resp: unknown): number {
  return Object.values(obj(obj(resp)['Cookies'])).reduce<number>((n, l) => n + (Array.isArray(l) ? l.length : 0), 0);
}

const COOKIE_TEXT = ['Name', 'Value', 'Domain', 'Path', 'SameSite'] as const;

// A cookie file read back for "browsermanager.import_cookies": a file this
// panel exported ({"Cookies": {domain: [cookie...]}}) or the map alone.
// Every cookie needs a name; the other fields take their empty values.
export function cookiesOfFile(text: string): { cookies: Record<string, Obj[]> } | { problem: 'browser.problemCookieFile' } {
  const bad = { problem: 'browser.problemCookieFile' } as const;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return bad;
  }
  const top = obj(v);
  const map = 'Cookies' in top ? obj(top['Cookies']) : top;
  if (!v || typeof v !== 'object' || Array.isArray(v)) return bad;
  const out: Record<string, Obj[]> = {};
  for (const [domain, list] of Object.entries(map)) {
    if (!Array.isArray(list)) return bad;
    const cookies: Obj[] = [];
    for (const c of list) {
      const o = obj(c);
      if (!str(o['Name'])) return bad;
      const cookie: Obj = {};
      for (const k of COOKIE_TEXT) cookie[k] = str(o[k]);
      const expires = o['Expires'];
      cookie['Expires'] = typeof expires === 'number' && Number.isFinite(expires) ? Math.trunc(expires) : 0;
      cookie['HttpOnly'] = o['HttpOnly'] === true;
      cookie['Secure'] = o['Secure'] === true;
      cookies.push(cookie);
    }
    out[domain] = cookies;
  }
  if (Object.keys(out).length === 0) return bad;
  return { cookies: out };
}

export function isAdministrator(me: unknown): boolean {
  const roles = obj(me)['Roles'];
  return Array.isArray(roles) && roles.includes('admin');
}
