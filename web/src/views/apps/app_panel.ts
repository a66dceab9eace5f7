// The app panel's state logic, apart from its components so that unit tests
// read it: which app the right panel shows (one for the whole page, chosen
// by opening a tile), the view its session is for, the payloads of its calls
// as the registry carries them (bytes, base64 in JSON), and the audit query's
// records.

export const APP_PANEL_TAB = 'app';

export const APP_CALLS = {
  sessionCreate: 'appmanager.session_create',
  sessionRevoke: 'appmanager.session_revoke',
  invoke: 'appmanager.invoke',
  invokeStream: 'appmanager.invoke_stream',
  cast: 'appmanager.cast',
  audit: 'appmanager.audit',
  get: 'appmanager.get',
} as const;

export const APP_EVENT = { service: 'appmanager', kind: 'app_event' } as const;

// The audit query's bounds: a limit outside them is the registry's 100.
export const AUDIT_DEFAULT_LIMIT = 100;
export const AUDIT_MAX_LIMIT = 999;

const listeners = new Set<(id: string) => void>();
let shown = '';

// The app the panel shows ("" for none).
export function panelApp(): string {
  return shown;
}

export function showAppInPanel(id: string): void {
  if (id === shown) return;
  shown = id;
  for (const l of [...listeners]) l(shown);
}

export function onPanelApp(l: (id: string) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

// The app an interface manager event asks the page to mount ("" for any
// other event): an agent's open_view arrives as "open_app_view".
export function appViewToOpen(e: unknown): string {
  if (!e || typeof e !== 'object') return '';
  const o = e as Record<string, unknown>;
  return o.Action === 'open_app_view' && typeof o.AppId === 'string' ? o.AppId : '';
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export interface PanelCallable {
  ID: string;
  Description: string;
  Streaming: boolean;
  // A starting payload: the request schema's name, or the parameter names.
  Template: string;
}

export interface PanelApp {
  ID: string;
  Name: string;
  Runtime: string;
  // The first entry point a view session may be opened for; "" for none.
  ViewID: string;
  Callables: PanelCallable[];
  Events: string[];
}

// The app of an "appmanager.get" answer; null without an id.
export function panelAppOf(v: unknown): PanelApp | null {
  const s = obj(obj(v)['Status']);
  const id = str(s['Id']);
  if (!id) return null;
  const view = list(s['Entrypoints'])
    .map(obj)
    .find((e) => e['Kind'] === 'view' || e['Kind'] === 'panel');
  return {
    ID: id,
    Name: str(s['Name']) || id,
    Runtime: str(s['Runtime']),
    ViewID: view ? str(view['Id']) : '',
    Callables: list(s['Callables']).map((c) => {
      const o = obj(c);
      return {
        ID: str(o['Id']),
        Description: str(o['Description']),
        Streaming: o['Streaming'] === true,
        Template: '{}',
      };
    }),
    Events: list(s['Events'])
      .map((e) => str(obj(e)['Id']))
      .filter(Boolean),
  };
}

// Text as the UTF-8 bytes a bytes field carries.
export function payloadOf(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

// A bytes field's text: the field arrives as bytes, or in a JSON form as
// their base64. Bytes that are not UTF-8 show as their base64.
export function textOf(v: unknown): string {
  let bytes: Uint8Array;
  if (v instanceof Uint8Array) {
    bytes = v;
  } else if (typeof v === 'string' && v !== '') {
    try {
      bytes = Uint8Array.from(atob(v), (c) => c.charCodeAt(0));
    } catch {
      return v;
    }
  } else {
    return '';
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
  }
}

// A payload typed in the form, checked as JSON before it is sent: the
// error text of the parser, or null.
export function payloadProblem(text: string): string | null {
  if (text.trim() === '') return null;
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// The audit limit typed in the form: a whole number from 1 to 999, else
// the default.
export function auditLimit(text: string): number {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= AUDIT_MAX_LIMIT ? n : AUDIT_DEFAULT_LIMIT;
}

export interface QueryRow {
  Time: string;
  AppID: string;
  Runtime: string;
  AgentID: string;
  Role: string;
  Callable: string;
  Allowed: boolean;
  Reason: string;
}

// The records of an "appmanager.audit" answer, in its order (newest first).
export function queryRowsOf(v: unknown): QueryRow[] {
  return list(obj(v)['Records']).map((r) => {
    const o = obj(r);
    return {
      Time: str(o['Time']),
      AppID: str(o['AppId']),
      Runtime: str(o['Runtime']),
      AgentID: str(o['AgentId']),
      Role: str(o['Role']),
      Callable: str(o['Callable']),
      Allowed: o['Allowed'] === true,
      Reason: str(o['Reason']),
    };
  });
}

// One event of the app, as the panel lists it; null for another app's.
export function panelEventOf(v: unknown, appId: string): { event: string; sender: string; payload: string } | null {
  const o = obj(v);
  if (str(o['Id']) !== appId) return null;
  return { event: str(o['Event']), sender: str(o['Sender']), payload: textOf(o['Payload']) };
}
