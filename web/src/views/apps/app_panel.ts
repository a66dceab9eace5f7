// The app panel's state logic, apart from its components so that unit tests
// read it: which app the right panel shows (one for the whole page, chosen
// by opening a tile), the view its session is for, the payloads of its calls
// as the registry carries them (bytes, base64 in JSON), the form a
// callable's request schema gives and the binary value it sends, how a
// reply in the binary format reads, and the audit query's records.
import { decode, encode, F64, Struct, U64, type Value } from '../../gateway/tbc';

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

// How a field of a request schema is typed in: a line of text, a whole
// number, a number, a check box, a text sent as its UTF-8 bytes, or JSON
// for lists, maps, records and anything else.
export type FieldKind = 'text' | 'integer' | 'number' | 'bool' | 'bytes' | 'json';

export interface FormField {
  Name: string;
  Kind: FieldKind;
  Optional: boolean;
  Description: string;
}

export interface PanelCallable {
  ID: string;
  Description: string;
  Streaming: boolean;
  // A starting payload for the JSON text of a callable without a form.
  Template: string;
  // The form of the request schema's fields, in the schema's order; null
  // when the callable names no request schema the app describes.
  Fields: FormField[] | null;
  // The response schema's field names in their binary order (ascending
  // bytes), which names the fields of a reply written by index.
  ResponseFields: string[];
}

const INTEGER_SCALARS = new Set(['byte', 'short', 'ushort', 'int', 'uint', 'long', 'ulong']);

function fieldKind(type: Record<string, unknown>): FieldKind {
  const kind = str(type['Kind']);
  const name = str(type['Name']);
  if (kind === 'enum') return 'integer';
  if (kind !== 'scalar') return 'json';
  if (name === 'string') return 'text';
  if (name === 'bool') return 'bool';
  if (name === 'bytes') return 'bytes';
  if (name === 'float' || name === 'double') return 'number';
  return INTEGER_SCALARS.has(name) ? 'integer' : 'json';
}

// The form of an app's schema descriptor (its wire keys), or null for none.
export function formFieldsOf(descriptor: unknown): FormField[] | null {
  if (!descriptor || typeof descriptor !== 'object') return null;
  return list(obj(descriptor)['Fields'])
    .map(obj)
    .filter((f) => str(f['Name']) !== '')
    .map((f) => ({
      Name: str(f['Name']),
      Kind: fieldKind(obj(f['Type'])),
      Optional: f['Optional'] === true,
      Description: str(f['Description']),
    }));
}

// Byte order of UTF-8 texts, the order binary records list their fields in.
function byteOrder(a: string, b: string): number {
  const x = new TextEncoder().encode(a);
  const y = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d;
  }
  return x.length - y.length;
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
      const schemas = obj(s['SchemaDescriptors']);
      const request = str(o['RequestSchema']);
      const response = str(o['ResponseSchema']);
      return {
        ID: str(o['Id']),
        Description: str(o['Description']),
        Streaming: o['Streaming'] === true,
        Template: '{}',
        Fields: request && request in schemas ? formFieldsOf(schemas[request]) : null,
        ResponseFields: (response && response in schemas ? formFieldsOf(schemas[response]) ?? [] : [])
          .map((f) => f.Name)
          .sort(byteOrder),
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
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
  }
}

// What a form holds: each field's text, or its check box.
export type FormValues = Record<string, string | boolean>;

// The request a form's values make: the schema's record in the binary
// format, by field name, which a script app takes as one typed argument;
// or the first field whose text does not read as its kind. An empty
// optional field is left out; an empty required one is a problem, except
// for text, which may be empty, and a check box.
export function formPayload(fields: FormField[], values: FormValues): { payload: Uint8Array } | { problem: string } {
  const out: Record<string, Value> = {};
  for (const f of fields) {
    const v = values[f.Name];
    if (f.Kind === 'bool') {
      out[f.Name] = v === true;
      continue;
    }
    const text = typeof v === 'string' ? v : '';
    if (f.Kind === 'text') {
      if (text !== '' || !f.Optional) out[f.Name] = text;
      continue;
    }
    if (f.Kind === 'bytes') {
      if (text !== '' || !f.Optional) out[f.Name] = payloadOf(text);
      continue;
    }
    const t = text.trim();
    if (t === '') {
      if (f.Optional) continue;
      return { problem: f.Name };
    }
    if (f.Kind === 'integer') {
      if (!/^[-+]?\d+$/.test(t)) return { problem: f.Name };
      const n = BigInt(t);
      out[f.Name] = n >= BigInt(Number.MIN_SAFE_INTEGER) && n <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(n) : n;
    } else if (f.Kind === 'number') {
      const n = Number(t);
      if (!Number.isFinite(n)) return { problem: f.Name };
      out[f.Name] = new F64(n);
    } else {
      try {
        out[f.Name] = JSON.parse(t) as Value;
      } catch {
        return { problem: f.Name };
      }
    }
  }
  return { payload: encode(new Struct(out)) };
}

function bytesOf(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v;
  if (typeof v !== 'string' || v === '') return null;
  try {
    return Uint8Array.from(atob(v), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// A decoded binary value as plain JSON data: records and maps as objects
// (a record's fields written by index named from `names`), 64-bit numbers
// past JavaScript's safe range as their digits, bytes as their text.
function plain(v: Value | undefined, names: string[], top: boolean): unknown {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof U64) return v.value.toString();
  if (v instanceof F64) return v.value;
  if (v instanceof Uint8Array) return textOf(v);
  if (v instanceof Struct) return plain(v.fields as Record<string, Value>, names, top);
  if (Array.isArray(v)) return v.map((e) => plain(e, [], false));
  if (typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, e] of Object.entries(v)) {
      const index = /^field_(\d+)$/.exec(k);
      const named = top && index ? names[Number(index[1])] : undefined;
      out[named ?? k] = plain(e, [], false);
    }
    return out;
  }
  return v;
}

// A reply's text: a reply in the binary format as the JSON of its value,
// any other as textOf gives it.
export function replyText(v: unknown, responseFields: string[] = []): string {
  const bytes = bytesOf(v);
  if (bytes && bytes.length >= 4 && bytes[0] === 0x54 && bytes[1] === 0x42 && bytes[2] === 0x43) {
    try {
      return JSON.stringify(plain(decode(bytes), responseFields, true));
    } catch {
      // Not a value after all: shown as bytes below.
    }
  }
  return textOf(v);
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
