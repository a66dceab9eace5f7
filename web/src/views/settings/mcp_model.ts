// The tool servers' state logic, apart from the component so that unit
// tests read it: the server views the registry lists, their status as the
// live events change it, the form's draft and the configuration it sends,
// and a test call's arguments and content blocks.
//
// Secret values (environment values, header values) only ever travel from
// the form to the service: a view carries their names alone, and an edit
// sends a kept name with an empty value, which the service reads as "keep
// the stored one".

import { serverText } from '../../ui/server_errors';

export interface McpStatus {
  Id: string;
  Connected: boolean;
  ToolCount: number;
  Error: string;
}

export interface McpServer {
  Id: string;
  Name: string;
  Transport: string;
  Enabled: boolean;
  Command: string;
  Args: string[];
  EnvKeys: string[];
  Url: string;
  HeaderKeys: string[];
  Proxy: string;
  HasStdio: boolean;
  HasHttp: boolean;
  Status: McpStatus;
}

export interface McpTool {
  Name: string;
  Description: string;
  InputSchema: string;
}

export interface McpContent {
  Type: string;
  Text: string;
  Data: string;
  MimeType: string;
}

export interface McpCallResult {
  Content: McpContent[];
  IsError: boolean;
  Error: string;
}

type Obj = Record<string, unknown>;

function obj(v: unknown): Obj {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  return 0;
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}
function keysOf(entries: unknown): string[] {
  return list(entries)
    .map((e) => str(obj(e)['Key']))
    .filter((k) => k);
}

export function statusOf(v: unknown): McpStatus {
  const o = obj(v);
  return { Id: str(o['Id']), Connected: o['Connected'] === true, ToolCount: num(o['ToolCount']), Error: str(o['Error']) };
}

// One listed view; null for one without an id.
export function serverOf(v: unknown): McpServer | null {
  const o = obj(v);
  const id = str(o['Id']);
  if (!id) return null;
  const stdio = o['Stdio'] ? obj(o['Stdio']) : null;
  const http = o['Http'] ? obj(o['Http']) : null;
  return {
    Id: id,
    Name: str(o['Name']),
    Transport: str(o['Transport']),
    Enabled: o['Enabled'] === true,
    Command: str(stdio?.['Command']),
    Args: list(stdio?.['Args']).map(str),
    EnvKeys: keysOf(stdio?.['Env']),
    Url: str(http?.['Url']),
    HeaderKeys: keysOf(http?.['Headers']),
    Proxy: str(http?.['Proxy']),
    HasStdio: stdio !== null,
    HasHttp: http !== null,
    Status: { ...statusOf(o['Status']), Id: id },
  };
}

// "mcp.list_servers" answered: its servers in the registry's order.
export function serversOf(resp: unknown): McpServer[] {
  return list(obj(resp)['Items'])
    .map(serverOf)
    .filter((s): s is McpServer => s !== null);
}

// The list with one "mcp.server_status" event laid over it. `known` is
// false when the event names a server the list does not hold yet (one
// added elsewhere): the caller lists again.
export function withStatusEvent(servers: McpServer[], event: unknown): { servers: McpServer[]; known: boolean } {
  const status = statusOf(obj(event)['Status']);
  if (!status.Id) return { servers, known: true };
  let known = false;
  const next = servers.map((s) => {
    if (s.Id !== status.Id) return s;
    known = true;
    return { ...s, Status: status };
  });
  return { servers: known ? next : servers, known };
}

// A server's trouble as one sentence's parts: the cause it last failed
// with, and how often the service has tried again since the session was
// lost. Each attempt the service makes is a status event of its own
// ("reconnect attempt 3/10 failed: <cause>"), and the last one names no
// cause ("reconnect failed after 10 attempts"); the row says all of them
// once, keeping the cause the earlier attempts named.
export interface Trouble {
  cause: string;
  attempts: number;
  gaveUp: boolean;
}

export function troubleOf(error: string, before?: Trouble | null): Trouble | null {
  if (!error) return null;
  const attempt = serverText('mcpReconnectAttempt', error);
  if (attempt) return { cause: attempt.values['cause']!, attempts: Number(attempt.values['attempt']), gaveUp: false };
  const gaveUp = serverText('mcpReconnectGaveUp', error);
  if (gaveUp) return { cause: before?.cause ?? '', attempts: Number(gaveUp.values['attempts']), gaveUp: true };
  return { cause: error, attempts: 0, gaveUp: false };
}

// The troubles of a list after a status event, by server id: a server's
// earlier cause kept where the event names none.
export function troublesAfter(
  was: ReadonlyMap<string, Trouble>,
  servers: McpServer[],
): Map<string, Trouble> {
  const next = new Map<string, Trouble>();
  for (const s of servers) {
    const t = troubleOf(s.Status.Error, was.get(s.Id));
    if (t) next.set(s.Id, t);
  }
  return next;
}

export type Dot = 'connected' | 'error' | 'disconnected' | 'disabled';

// The row's status dot: an error outweighs everything, a disabled server
// that is not connected says so.
export function dotOf(s: McpServer): Dot {
  if (s.Status.Error) return 'error';
  if (s.Status.Connected) return 'connected';
  return s.Enabled ? 'disconnected' : 'disabled';
}

// One environment variable or header in the form: a kept one has no value
// typed (the stored one stays); a new one, or a kept one given a new value,
// sends what was typed.
export interface SecretEntry {
  key: string;
  value: string;
  kept: boolean;
}

export interface McpDraft {
  id: string;
  name: string;
  transport: 'stdio' | 'http';
  enabled: boolean;
  command: string;
  // One argument a line: an argument may hold blanks.
  args: string;
  env: SecretEntry[];
  url: string;
  headers: SecretEntry[];
  proxy: string;
}

export const EMPTY_DRAFT: McpDraft = {
  id: '',
  name: '',
  transport: 'stdio',
  enabled: true,
  command: '',
  args: '',
  env: [],
  url: '',
  headers: [],
  proxy: '',
};

const kept = (key: string): SecretEntry => ({ key, value: '', kept: true });

export function draftOf(s: McpServer): McpDraft {
  return {
    id: s.Id,
    name: s.Name,
    transport: s.Transport === 'http' ? 'http' : 'stdio',
    enabled: s.Enabled,
    command: s.Command,
    args: s.Args.join('\n'),
    env: s.EnvKeys.map(kept),
    url: s.Url,
    headers: s.HeaderKeys.map(kept),
    proxy: s.Proxy,
  };
}

export type DraftProblem = 'mcp.problemName' | 'mcp.problemCommand' | 'mcp.problemUrl' | 'mcp.problemKey';

function secretMap(entries: SecretEntry[]): Record<string, string> | DraftProblem {
  const out: Record<string, string> = {};
  for (const e of entries) {
    const key = e.key.trim();
    if (!key) {
      if (e.value) return 'mcp.problemKey';
      continue;
    }
    out[key] = e.value;
  }
  return out;
}

// The configuration a draft sends to "mcp.add_server" or
// "mcp.update_server", or what the form must mend first. The service
// checks it again; these are only the plain omissions, said at once.
export function configOfDraft(d: McpDraft): { config: Obj } | { problem: DraftProblem } {
  const name = d.name.trim();
  if (!name) return { problem: 'mcp.problemName' };
  const base: Obj = { Id: d.id, Name: name, Transport: d.transport, Enabled: d.enabled };
  if (d.transport === 'stdio') {
    const command = d.command.trim();
    if (!command) return { problem: 'mcp.problemCommand' };
    const env = secretMap(d.env);
    if (typeof env === 'string') return { problem: env };
    const args = d.args
      .split('\n')
      .map((a) => a.replace(/\r$/, ''))
      .filter((a) => a.trim() !== '');
    return { config: { ...base, Stdio: { Command: command, Args: args, Env: env } } };
  }
  const url = d.url.trim();
  if (!url) return { problem: 'mcp.problemUrl' };
  const headers = secretMap(d.headers);
  if (typeof headers === 'string') return { problem: headers };
  return { config: { ...base, Http: { Url: url, Headers: headers, Proxy: d.proxy.trim() } } };
}

// A listed server's own configuration with `Enabled` changed, its secret
// values kept by their names alone.
export function configWithEnabled(s: McpServer, enabled: boolean): Obj {
  const made = configOfDraft({ ...draftOf(s), enabled });
  if ('config' in made) return made.config;
  // A stored server always passed the service's check; should the view
  // lack its block, the flag alone is sent over what the view has.
  return { Id: s.Id, Name: s.Name, Transport: s.Transport, Enabled: enabled };
}

// "mcp.discover_tools" answered: the tools of one server, in its order.
export function toolsOf(resp: unknown, serverId: string): McpTool[] | null {
  const server = list(obj(resp)['Servers'])
    .map(obj)
    .find((s) => str(s['Id']) === serverId);
  if (!server) return null;
  return list(server['Tools'])
    .map(obj)
    .map((t) => ({ Name: str(t['Name']), Description: str(t['Description']), InputSchema: str(t['InputSchema']) }))
    .filter((t) => t.Name);
}

// A tool's input schema (compact JSON from the service) laid out to read.
export function schemaText(schema: string): string {
  if (!schema) return '';
  try {
    return JSON.stringify(JSON.parse(schema), null, 2);
  } catch {
    return schema;
  }
}

// The test call's arguments: a JSON object, or empty for none.
export function argumentsOf(text: string): { args: Obj } | { problem: 'mcp.problemArguments' } {
  const t = text.trim();
  if (!t) return { args: {} };
  try {
    const v: unknown = JSON.parse(t);
    if (v && typeof v === 'object' && !Array.isArray(v)) return { args: v as Obj };
  } catch {
    // said below
  }
  return { problem: 'mcp.problemArguments' };
}

// A first guess at the arguments a tool takes: each required property of
// its schema with an empty value of its type.
export function argumentsTemplate(schema: string): string {
  let s: Obj;
  try {
    s = obj(JSON.parse(schema));
  } catch {
    return '{}';
  }
  const props = obj(s['properties']);
  const out: Obj = {};
  for (const name of list(s['required']).map(str)) {
    if (!name) continue;
    const type = str(obj(props[name])['type']);
    out[name] = type === 'number' || type === 'integer' ? 0 : type === 'boolean' ? false : type === 'array' ? [] : type === 'object' ? {} : '';
  }
  return JSON.stringify(out, null, 2);
}

export function callResultOf(resp: unknown): McpCallResult {
  const o = obj(resp);
  return {
    Content: list(o['Content'])
      .map(obj)
      .map((c) => ({ Type: str(c['Type']), Text: str(c['Text']), Data: str(c['Data']), MimeType: str(c['MimeType']) })),
    IsError: o['IsError'] === true,
    Error: str(o['Error']),
  };
}

// An image block is shown only as an image: a data address of an image
// type built from base64 text, never any other kind of address.
export function imageSource(c: McpContent): string | null {
  if (c.Type !== 'image' || !c.Data) return null;
  if (!/^image\/[\w.+-]+$/.test(c.MimeType)) return null;
  if (!/^[A-Za-z0-9+/=\s]+$/.test(c.Data)) return null;
  return `data:${c.MimeType};base64,${c.Data.replace(/\s/g, '')}`;
}

// Whether "user.auth_me" names an administrator: only they see the tool
// servers (the service refuses everyone else anyway).
export function isAdministrator(me: unknown): boolean {
  const roles = obj(me)['Roles'];
  return Array.isArray(roles) && roles.includes('admin');
}
