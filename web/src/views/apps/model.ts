// The apps view's state logic, apart from its components so that unit tests
// read it: the plug-in descriptors as the plug-in host publishes them, the
// error states its listing adds, and what a row shows.

// One plug-in as the plug-in host describes it.
export interface Plugin {
  ID: string;
  Name: string;
  Version: string;
  Runtime: string;
  AbiName: string;
  AbiVersion: number;
  Encoding: string;
  Capabilities: string[];
  Callables: string[];
  Isolation: string;
  TrustClass: string;
  Signer: string;
  Trusted: boolean;
  Status: string;
  Error: string;
  // Where its panels are served: an origin of their own ("" without one).
  PanelOrigin: string;
}

export type StatusKind = 'active' | 'unloaded' | 'error' | 'other';

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function strings(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

// A published or listed value as a plug-in; null for one without an id.
export function pluginOf(v: unknown): Plugin | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const id = str(o['ID']);
  if (!id) return null;
  return {
    ID: id,
    Name: str(o['Name']),
    Version: str(o['Version']),
    Runtime: str(o['Runtime']),
    AbiName: str(o['AbiName']),
    AbiVersion: typeof o['AbiVersion'] === 'number' ? o['AbiVersion'] : Number(o['AbiVersion'] ?? 0) || 0,
    Encoding: str(o['Encoding']),
    Capabilities: strings(o['Capabilities']),
    Callables: strings(o['Callables']),
    Isolation: str(o['Isolation']),
    TrustClass: str(o['TrustClass']),
    Signer: str(o['Signer']),
    Trusted: o['Trusted'] === true,
    Status: str(o['Status']),
    Error: str(o['Error']),
    PanelOrigin: str(o['PanelOrigin']),
  };
}

// The component's value (a list of descriptors) in the host's order.
export function pluginsOf(v: unknown): Plugin[] {
  const list = Array.isArray(v) ? v : [];
  const out: Plugin[] = [];
  for (const it of list) {
    const p = pluginOf(it);
    if (p) out.push(p);
  }
  return out;
}

// The listing's plug-ins: the same descriptors, with the error state of
// a plug-in whose last call failed.
export function listedOf(resp: unknown): Plugin[] {
  return pluginsOf((resp as { Plugins?: unknown } | null)?.Plugins);
}

// The published descriptors, each with the error the listing reports for
// it. The listing is read apart from the component, so a plug-in it does
// not name yet (or no longer) shows as published.
export function withErrors(published: Plugin[], listed: Plugin[]): Plugin[] {
  const errors = new Map(listed.filter((p) => p.Status === 'error').map((p) => [p.ID, p.Error]));
  return published.map((p) => {
    if (p.Status !== 'active' || !errors.has(p.ID)) return p;
    return { ...p, Status: 'error', Error: errors.get(p.ID) ?? '' };
  });
}

export function statusKind(status: string): StatusKind {
  if (status === 'active' || status === 'unloaded' || status === 'error') return status;
  return 'other';
}

// A callable's id without the plug-in's prefix ("plugin.notes.save" is
// "save" of plug-in notes).
export function callableName(pluginId: string, callId: string): string {
  const prefix = `plugin.${pluginId}.`;
  return callId.startsWith(prefix) ? callId.slice(prefix.length) : callId;
}

// The address a plug-in's panel opens at, under its own origin.
export function panelURL(origin: string, pluginId: string): string {
  return `${origin}/plugin/${encodeURIComponent(pluginId)}/`;
}

// Where a panel's frame goes first with its view session's cookie: the
// panel origin sets the cookie for the plug-in's paths and sends the frame
// on to panelURL.
export function panelSessionURL(origin: string, pluginId: string, cookie: string): string {
  return `${panelURL(origin, pluginId)}__session?token=${encodeURIComponent(cookie)}`;
}

// What the panel's bootstrap gets once it asks for it.
export interface BootstrapMessage {
  type: 'quillnest:bootstrap';
  pluginID: string;
  viewID: string;
  appBase: string;
  themeMode: string;
  locale: string;
  voiceNative: boolean;
  bridgeUrl: string;
}

export function bootstrapMessage(
  origin: string,
  pluginId: string,
  viewId: string,
  locale: string,
  themeMode: string,
): BootstrapMessage {
  const base = panelURL(origin, pluginId);
  return {
    type: 'quillnest:bootstrap',
    pluginID: pluginId,
    viewID: viewId,
    appBase: base.slice(0, -1),
    themeMode,
    locale,
    voiceNative: false,
    bridgeUrl: '',
  };
}

// A console line the panel forwards, or null for any other message.
export function consoleLineOf(data: unknown): { level: string; message: string } | null {
  if (!data || typeof data !== 'object') return null;
  const o = data as Record<string, unknown>;
  if (o['type'] !== 'quillnest:console') return null;
  const level = ['debug', 'info', 'warn', 'error'].includes(str(o['level'])) ? str(o['level']) : 'info';
  return { level, message: str(o['message']) };
}

// The host keeps at most this many bytes of a panel's DOM snapshot.
export const MAX_DOM_SNAPSHOT_BYTES = 131072;

// Whether an interface manager request asks this panel for its DOM.
export function asksForDom(e: { Action?: string; AppId?: string }, pluginId: string): boolean {
  return e.Action === 'request_plugin_dom_snapshot' && e.AppId === pluginId;
}

// The DOM a panel sends back on request, cut to what the host keeps (at a
// character boundary), or null for any other message.
export function domSnapshotOf(data: unknown): string | null {
  if (!data || typeof data !== 'object') return null;
  const o = data as Record<string, unknown>;
  if (o['type'] !== 'quillnest:dom-snapshot' || typeof o['snapshot'] !== 'string') return null;
  const bytes = new TextEncoder().encode(o['snapshot']);
  if (bytes.length <= MAX_DOM_SNAPSHOT_BYTES) return o['snapshot'];
  let end = MAX_DOM_SNAPSHOT_BYTES;
  while (end > 0 && ((bytes[end] ?? 0) & 0xc0) === 0x80) end--;
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes.subarray(0, end));
}

// One entry of a plug-in's log ring.
export interface LogEntry {
  Time: string;
  Level: string;
  Source: string;
  Message: string;
}

// The logs call's reply: the entries, how many were dropped and the
// process verdict.
export interface PluginLogs {
  entries: LogEntry[];
  dropped: number;
  state: string;
  crash: string;
}

export function logsOf(resp: unknown): PluginLogs {
  const o = (resp && typeof resp === 'object' ? resp : {}) as Record<string, unknown>;
  const entries = (Array.isArray(o['Entries']) ? o['Entries'] : [])
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
    .map((e) => ({ Time: str(e['Time']), Level: str(e['Level']), Source: str(e['Source']), Message: str(e['Message']) }));
  return {
    entries,
    dropped: typeof o['Dropped'] === 'number' ? o['Dropped'] : 0,
    state: str(o['ProcessState']) || 'running',
    crash: str(o['Crash']),
  };
}
