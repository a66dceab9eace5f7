// The reverse-tunnel instances as the Tunnels section holds them, the
// requests its dialog sends, and the relay's answers as sentences. The
// login token and the web proxy's private key are write-only: the service
// never returns them, the dialog starts with them empty, and an empty one
// is not sent, so an edit keeps what is stored.
import type { Value } from '../../gateway/tbc';
import type { MessageKey, Translate } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';

export type ProxyKind = 'tcp' | 'udp';
export type WebMode = 'tcp' | 'https';

export interface TunnelProxy {
  Name: string;
  Kind: string;
  LocalIP: string;
  LocalPort: number;
  RemotePort: number;
}

export interface TunnelWebProxy {
  Enabled: boolean;
  Name: string;
  Mode: string;
  RemotePort: number;
  CustomDomains: string[];
  CertPem: string;
  HostHeaderRewrite: string;
}

export interface ProxyStatus {
  Name: string;
  Status: string;
  Err: string;
  RemoteAddr: string;
}

export interface Tunnel {
  Id: string;
  Name: string;
  ServerAddr: string;
  Tls: boolean;
  LegacyMode: boolean;
  Disabled: boolean;
  Proxies: TunnelProxy[];
  WebProxy: TunnelWebProxy | null;
  Running: boolean;
  Connected: boolean;
  ProxyStatus: ProxyStatus[];
  DetectedVersion: string;
  Error: string;
  StartedAt: string;
}

export interface ProxyDraft {
  name: string;
  kind: ProxyKind;
  localIP: string;
  localPort: string;
  remotePort: string;
}

export interface TunnelDraft {
  id: string; // empty for a new instance
  name: string;
  serverAddr: string;
  token: string;
  tls: boolean;
  legacy: boolean;
  proxies: ProxyDraft[];
  web: boolean;
  webName: string;
  webMode: WebMode;
  webRemotePort: string;
  domains: string;
  certPem: string;
  keyPem: string;
  hostRewrite: string;
  // Editing an instance whose https web proxy has a stored certificate:
  // an empty key field then keeps the stored key.
  hasKey: boolean;
  // The stored instance has a web proxy: switched off, it is sent disabled
  // rather than dropped, so its certificate and key stay stored.
  hadWeb: boolean;
}

// The phases a proxy goes through on the client, and the message that
// names each; an unknown phase is shown as it stands.
export const PHASES: Record<string, MessageKey> = {
  new: 'tunnels.phase.new',
  'wait start': 'tunnels.phase.waitStart',
  'start error': 'tunnels.phase.startError',
  running: 'tunnels.phase.running',
  'check failed': 'tunnels.phase.checkFailed',
  closed: 'tunnels.phase.closed',
};

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'bigint' ? Number(v) : 0;
}
function list(v: unknown): Record<string, unknown>[] {
  return Array.isArray(v) ? v.map(obj) : [];
}

function tunnelOf(item: unknown): Tunnel | null {
  const c = obj(obj(item)['Config']);
  const s = obj(obj(item)['Status']);
  const id = text(c['Id']);
  if (!id) return null;
  const w = c['WebProxy'];
  const web = w && typeof w === 'object' ? obj(w) : null;
  return {
    Id: id,
    Name: text(c['Name']),
    ServerAddr: text(c['ServerAddr']),
    Tls: c['Tls'] === true,
    LegacyMode: c['LegacyMode'] === true,
    Disabled: c['Disabled'] === true,
    Proxies: list(c['Proxies']).map((p) => ({
      Name: text(p['Name']),
      Kind: text(p['Kind']),
      LocalIP: text(p['LocalIP']),
      LocalPort: num(p['LocalPort']),
      RemotePort: num(p['RemotePort']),
    })),
    WebProxy: web && {
      Enabled: web['Enabled'] === true,
      Name: text(web['Name']),
      Mode: text(web['Mode']),
      RemotePort: num(web['RemotePort']),
      CustomDomains: Array.isArray(web['CustomDomains']) ? web['CustomDomains'].filter((d) => typeof d === 'string') : [],
      CertPem: text(web['CertPem']),
      HostHeaderRewrite: text(web['HostHeaderRewrite']),
    },
    Running: s['Running'] === true,
    Connected: s['Connected'] === true,
    ProxyStatus: list(s['Proxies']).map((p) => ({
      Name: text(p['Name']),
      Status: text(p['Status']),
      Err: text(p['Err']),
      RemoteAddr: text(p['RemoteAddr']),
    })),
    DetectedVersion: text(s['DetectedVersion']),
    Error: text(s['Error']),
    StartedAt: text(s['StartedAt']),
  };
}

// The list call's instances, in the registry's order, and the local port
// the gateway is published from; malformed items are left out.
export function tunnelsOf(v: unknown): { items: Tunnel[]; gatewayPort: number } {
  const o = obj(v);
  const items = list(o['Items'])
    .map(tunnelOf)
    .filter((t): t is Tunnel => t !== null);
  return { items, gatewayPort: num(o['GatewayPort']) };
}

// Each configured proxy (the web proxy last, when enabled) with its live
// phase; a proxy the client has not reported yet is "new".
export function proxyRows(t: Tunnel): { name: string; kind: string; local: string; status: ProxyStatus }[] {
  const rows = t.Proxies.map((p) => ({ name: p.Name, kind: p.Kind, local: `${p.LocalIP || '127.0.0.1'}:${p.LocalPort}` }));
  if (t.WebProxy?.Enabled) rows.push({ name: t.WebProxy.Name, kind: t.WebProxy.Mode || 'tcp', local: '' });
  return rows.map((r) => ({
    ...r,
    status: t.ProxyStatus.find((s) => s.Name === r.name) ?? { Name: r.name, Status: 'new', Err: '', RemoteAddr: '' },
  }));
}

export function newProxy(): ProxyDraft {
  return { name: '', kind: 'tcp', localIP: '127.0.0.1', localPort: '', remotePort: '' };
}

export function newDraft(): TunnelDraft {
  return {
    id: '',
    name: '',
    serverAddr: '',
    token: '',
    tls: false,
    legacy: false,
    proxies: [newProxy()],
    web: false,
    webName: 'quillnest-web',
    webMode: 'tcp',
    webRemotePort: '',
    domains: '',
    certPem: '',
    keyPem: '',
    hostRewrite: '',
    hasKey: false,
    hadWeb: false,
  };
}

export function draftOf(t: Tunnel): TunnelDraft {
  const w = t.WebProxy;
  return {
    id: t.Id,
    name: t.Name,
    serverAddr: t.ServerAddr,
    token: '',
    tls: t.Tls,
    legacy: t.LegacyMode,
    proxies: t.Proxies.map((p) => ({
      name: p.Name,
      kind: p.Kind === 'udp' ? 'udp' : 'tcp',
      localIP: p.LocalIP,
      localPort: String(p.LocalPort),
      remotePort: String(p.RemotePort),
    })),
    web: !!w?.Enabled,
    webName: w?.Name || 'quillnest-web',
    webMode: w?.Mode === 'https' ? 'https' : 'tcp',
    webRemotePort: w?.RemotePort ? String(w.RemotePort) : '',
    domains: (w?.CustomDomains ?? []).join('\n'),
    certPem: w?.CertPem ?? '',
    keyPem: '',
    hostRewrite: w?.HostHeaderRewrite ?? '',
    hasKey: !!w?.CertPem,
    hadWeb: !!w,
  };
}

type Problem =
  | 'tunnels.problemName'
  | 'tunnels.problemServer'
  | 'tunnels.problemPort'
  | 'tunnels.problemProxyName';

// A port field as a number; empty is 0. A field that is not a whole number
// is refused here, since the service would read it as 0 without a word.
function port(s: string): number | null {
  const v = s.trim();
  if (v === '') return 0;
  return /^\d+$/.test(v) ? Number(v) : null;
}

// The create or update request of a draft, or the message key of what is
// plainly missing. Range and consistency checks are the service's, whose
// refusals the dialog shows; only typed secrets are sent. A disabled web
// proxy is sent as such, so an edit can switch it off.
export function requestOfDraft(d: TunnelDraft): { problem: Problem } | { create: boolean; payload: Record<string, Value> } {
  const name = d.name.trim();
  if (!name) return { problem: 'tunnels.problemName' };
  const serverAddr = d.serverAddr.trim();
  if (!serverAddr) return { problem: 'tunnels.problemServer' };
  const proxies: Value[] = [];
  for (const p of d.proxies) {
    if (!p.name.trim() && !p.localPort.trim() && !p.remotePort.trim()) continue; // an untouched row
    if (!p.name.trim()) return { problem: 'tunnels.problemProxyName' };
    const local = port(p.localPort);
    const remote = port(p.remotePort);
    if (local === null || remote === null) return { problem: 'tunnels.problemPort' };
    proxies.push({ Name: p.name.trim(), Kind: p.kind, LocalIP: p.localIP.trim() || '127.0.0.1', LocalPort: local, RemotePort: remote });
  }
  const config: Record<string, Value> = { Name: name, ServerAddr: serverAddr, Proxies: proxies };
  if (d.token) config['Token'] = d.token;
  if (d.tls) config['Tls'] = true;
  if (d.legacy) config['LegacyMode'] = true;
  if (d.web || d.hadWeb) {
    const web: Record<string, Value> = { Enabled: d.web, Name: d.webName.trim(), Mode: d.webMode };
    if (d.webMode === 'tcp') {
      const remote = port(d.webRemotePort);
      if (remote === null) return { problem: 'tunnels.problemPort' };
      if (remote) web['RemotePort'] = remote;
    } else {
      const domains = d.domains
        .split(/[\s,]+/)
        .map((s) => s.trim())
        .filter(Boolean);
      if (domains.length) web['CustomDomains'] = domains;
      if (d.certPem.trim()) web['CertPem'] = d.certPem;
      if (d.keyPem.trim()) web['KeyPem'] = d.keyPem;
      if (d.hostRewrite.trim()) web['HostHeaderRewrite'] = d.hostRewrite.trim();
    }
    config['WebProxy'] = web;
  }
  if (d.id) return { create: false, payload: { Id: d.id, Config: config } };
  return { create: true, payload: config };
}

// The relay's and the tunnel client's refusals that the page explains, by
// the fixed texts the service answers with; any other falls to the shared
// error presenter.
const RELAY_TEXTS: [RegExp, MessageKey, ...string[]][] = [
  [/server "((?:[^"\\]|\\.)*)" unreachable/, 'tunnels.err.unreachable', 'addr'],
  [/server incompatible with frpc ([^\s:]+)/, 'tunnels.err.incompatible', 'version'],
  [/login to the server failed|token in login doesn't match/, 'tunnels.err.login'],
  [/invalid serverAddr/, 'tunnels.err.serverAddr'],
  [/serverAddr is required/, 'tunnels.err.serverAddr'],
  [/no proxies configured/, 'tunnels.err.noProxies'],
  [/duplicate proxy name "((?:[^"\\]|\\.)*)"/, 'tunnels.err.duplicateProxy', 'name'],
  [/name "((?:[^"\\]|\\.)*)" already exists/, 'tunnels.err.nameTaken', 'name'],
  [/(?:localPort|remotePort) out of range/, 'tunnels.err.portRange'],
  [/webProxy\.customDomains is required/, 'tunnels.err.domains'],
  [/webProxy\.(?:certPem|keyPem) is required/, 'tunnels.err.certMissing'],
  [/webProxy cert\/key invalid/, 'tunnels.err.certInvalid'],
];

function detailOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function presentTunnelError(e: unknown, t: Translate): Presented {
  const detail = detailOf(e);
  for (const [re, key, ...names] of RELAY_TEXTS) {
    const m = re.exec(detail);
    if (!m) continue;
    const args: Record<string, string> = {};
    names.forEach((n, i) => (args[n] = m[i + 1] ?? ''));
    return { kind: 'other', sentence: t(key, args), detail };
  }
  return presentError(e, t);
}

// What "Detect relay" found: legacy or current, or why it could not tell.
export function detectOutcome(v: unknown): { legacy: boolean; error: string } {
  const o = obj(v);
  return { legacy: o['LegacyMode'] === true, error: text(o['Error']) };
}
