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
