// The launcher's state logic, apart from its components so that unit tests
// read it: the registry's app statuses as tiles, the kind of badge a record
// state gets, the icon a tile shows, the audit ring as the registry
// projects it, and the icon catalogue's entries.

export interface Callable {
  ID: string;
  Description: string;
}

export interface Entrypoint {
  Kind: string;
  ID: string;
  Title: string;
}

export interface Bundle {
  Title: string;
  Icon: string;
}

// One app as "appmanager.list" reports it.
export interface AppTile {
  ID: string;
  Name: string;
  Runtime: string;
  State: string;
  Version: string;
  Generation: number;
  Error: string;
  Callables: Callable[];
  Events: string[];
  Entrypoints: Entrypoint[];
  Bundles: Bundle[];
  GrantedCapabilities: string[];
  Dependencies: string[];
  Dependents: string[];
  SignedBy: string; // fingerprint of the key that signed the installed package
  Origin: string; // "builtin" for an app the program carries itself
}

export type BadgeKind = 'live' | 'failed' | 'pending' | 'stopped' | 'cleanup' | 'registered';

// The record states the page names; any other shows as it is written.
export const KNOWN_STATES = [
  'registered',
  'starting',
  'running',
  'active',
  'stopped',
  'failed',
  'restart_pending',
  'unload_pending',
  'unloading',
  'unload_failed',
  'cleanup_pending',
  'protocol_cleanup_pending',
] as const;
export type KnownState = (typeof KNOWN_STATES)[number];

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v ?? 0);
  return Number.isFinite(n) ? n : 0;
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export function tileOf(v: unknown): AppTile | null {
  const o = obj(v);
  const id = str(o['Id']);
  if (!id) return null;
  return {
    ID: id,
    Name: str(o['Name']) || id,
    Runtime: str(o['Runtime']),
    State: str(o['State']) || 'registered',
    Version: str(o['Version']),
    Generation: num(o['Generation']),
    Error: str(o['Error']),
    Callables: list(o['Callables']).map((c) => ({ ID: str(obj(c)['Id']), Description: str(obj(c)['Description']) })),
    Events: list(o['Events']).map((e) => str(obj(e)['Id'])).filter(Boolean),
    Entrypoints: list(o['Entrypoints']).map((e) => ({
      Kind: str(obj(e)['Kind']),
      ID: str(obj(e)['Id']),
      Title: str(obj(e)['Title']),
    })),
    Bundles: list(o['Bundles']).map((b) => ({ Title: str(obj(b)['Title']), Icon: str(obj(b)['Icon']) })),
    GrantedCapabilities: list(o['GrantedCapabilities']).map(str).filter(Boolean),
    Dependencies: list(o['Dependencies']).map((d) => str(obj(d)['Id'])).filter(Boolean),
    Dependents: list(o['Dependents']).map(str).filter(Boolean),
    SignedBy: str(o['SignedBy']),
    Origin: str(o['Origin']),
  };
}

// The reply of "appmanager.list", in its order (sorted by id).
export function tilesOf(resp: unknown): AppTile[] {
  const out: AppTile[] = [];
  for (const it of list(obj(resp)['Items'])) {
    const t = tileOf(it);
    if (t) out.push(t);
  }
  return out;
}

export function badgeKind(state: string): BadgeKind {
  switch (state) {
    case 'running':
    case 'active':
      return 'live';
    case 'failed':
    case 'unload_failed':
      return 'failed';
    case 'starting':
    case 'restart_pending':
    case 'unload_pending':
      return 'pending';
    case 'stopped':
      return 'stopped';
    case 'unloading':
    case 'cleanup_pending':
    case 'protocol_cleanup_pending':
      return 'cleanup';
    default:
      return 'registered';
  }
}

export function isKnownState(state: string): state is KnownState {
  return (KNOWN_STATES as readonly string[]).includes(state);
}

// The tile's icon: its first bundle's that names one, else the package.
export function tileIcon(app: AppTile): string {
  for (const b of app.Bundles) {
    const icon = b.Icon.trim();
    if (icon) return icon;
  }
  return 'package';
}

// One audit record as the registry keeps it (its field names are its keys).
export interface AuditRow {
  Time: string;
  AppID: string;
  Runtime: string;
  AgentID: string;
  Role: string;
  Callable: string;
  Allowed: boolean;
  Reason: string;
}

// The projected ring, newest first.
export function auditRowsOf(v: unknown): AuditRow[] {
  const rows = list(v).map((r) => {
    const o = obj(r);
    return {
      Time: str(o['Time']),
      AppID: str(o['AppID']),
      Runtime: str(o['Runtime']),
      AgentID: str(o['AgentID']),
      Role: str(o['Role']),
      Callable: str(o['Callable']),
      Allowed: o['Allowed'] === true,
      Reason: str(o['Reason']),
    };
  });
  return rows.reverse();
}

// A stored time as the page shows it; the zero time of a record written
// without one shows as nothing.
export function auditTime(time: string): string {
  if (!time || time.startsWith('0001-')) return '';
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? time : d.toISOString().replace('T', ' ').slice(0, 19);
}

export interface IconEntry {
  Name: string;
  Label: string;
  Keywords: string[];
  Category: string;
}

export function iconEntriesOf(resp: unknown): IconEntry[] {
  return list(obj(resp)['Items'])
    .map((e) => {
      const o = obj(e);
      return { Name: str(o['Name']), Label: str(o['Label']), Keywords: list(o['Keywords']).map(str), Category: str(o['Category']) };
    })
    .filter((e) => e.Name !== '');
}

// Whether the signed-in account ("user.auth_me") is an administrator.
export function isAdmin(me: unknown): boolean {
  const roles = obj(me)['Roles'];
  return Array.isArray(roles) && roles.includes('admin');
}
