// The Remote hosts view's logic, apart from its components so that unit
// tests read it: the saved hosts and open sessions as the SSH manager lists
// them, the chunks of a session's terminal stream, the remote folder paths
// the file browser walks, and the bytes of uploads and downloads.
import type { Value } from '../../gateway/tbc';

export interface SshHost {
  Id: string;
  Name: string;
  Host: string;
  Port: number;
  User: string;
  Group: string;
  AuthMethod: string;
  HasCredential: boolean;
  AgentInvisible: boolean;
}

// What the host dialog sends: the secrets only when typed, since the
// manager keeps a stored secret when none comes and never sends one back.
export interface HostForm {
  Name: string;
  Host: string;
  Port: string;
  User: string;
  AuthMethod: 'key' | 'password';
  KeyData: string;
  KeyPath: string;
  Password: string;
  AgentInvisible: boolean;
  Group: string;
}

export function hostRequest(f: HostForm): Record<string, Value> {
  const port = Number(f.Port.trim() === '' ? '22' : f.Port.trim());
  const req: Record<string, Value> = {
    Name: f.Name.trim() === '' ? f.Host.trim() : f.Name.trim(),
    Host: f.Host.trim(),
    Port: port,
    User: f.User.trim(),
    AuthMethod: f.AuthMethod,
    AgentInvisible: f.AgentInvisible,
    Group: f.Group.trim(),
  };
  if (f.AuthMethod === 'password') {
    if (f.Password !== '') req['Password'] = f.Password;
  } else {
    if (f.KeyData.trim() !== '') req['KeyData'] = f.KeyData;
    else if (f.KeyPath.trim() !== '') req['KeyPath'] = f.KeyPath.trim();
  }
  return req;
}

// The list with the item at `i` moved by `by` places (kept inside it).
export function moved<T>(items: T[], i: number, by: number): T[] {
  const to = Math.max(0, Math.min(items.length - 1, i + by));
  const out = [...items];
  const [it] = out.splice(i, 1);
  if (it !== undefined) out.splice(to, 0, it);
  return out;
}

// The folder names a host list reply gives, in the manager's order.
export function foldersOf(v: Value): string[] {
  return list(field(v, 'Groups')).map(str).filter((g) => g !== '');
}

// A port is a whole number from 1 to 65535 (empty means 22).
export function validPort(p: string): boolean {
  if (p.trim() === '') return true;
  const n = Number(p.trim());
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

export interface SshSession {
  SessionId: string;
  HostId: string;
  HostName: string;
  Connected: boolean;
}

export interface FileEntry {
  Name: string;
  FullPath: string;
  IsDir: boolean;
  Size: number;
  Mode: string;
  Modified: string;
}

export interface StreamChunk {
  data: Uint8Array;
  exited: boolean;
  replay: boolean;
}

function field(v: Value, key: string): Value | undefined {
  return v && typeof v === 'object' && !(v instanceof Uint8Array) && !Array.isArray(v)
    ? (v as Record<string, Value>)[key]
    : undefined;
}
const str = (v: Value | undefined): string => (typeof v === 'string' ? v : '');
const num = (v: Value | undefined): number => (typeof v === 'number' ? v : typeof v === 'bigint' ? Number(v) : 0);
const list = (v: Value | undefined): Value[] => (Array.isArray(v) ? v : []);

export function hostsOf(v: Value): SshHost[] {
  return list(field(v, 'Items')).map((h) => ({
    Id: str(field(h, 'Id')),
    Name: str(field(h, 'Name')),
    Host: str(field(h, 'Host')),
    Port: num(field(h, 'Port')),
    User: str(field(h, 'User')),
    Group: str(field(h, 'Group')),
    AuthMethod: str(field(h, 'AuthMethod')),
    HasCredential: field(h, 'HasCredential') === true,
    AgentInvisible: field(h, 'AgentInvisible') === true,
  }));
}

// The key a saved host's server presents, as the manager reads it; null
// for an answer without a fingerprint.
export interface HostKey {
  HostId: string;
  Type: string;
  Fingerprint: string;
  Known: boolean;
}

export function hostKeyOf(v: Value): HostKey | null {
  const Fingerprint = str(field(v, 'Fingerprint'));
  if (!Fingerprint) return null;
  return { HostId: str(field(v, 'HostId')), Type: str(field(v, 'Type')), Fingerprint, Known: field(v, 'Known') === true };
}

// The sessions in a stable order (the manager lists them in none): by host
// name, then id.
export function sessionsOf(v: Value): SshSession[] {
  return list(field(v, 'Items'))
    .map((s) => ({
      SessionId: str(field(s, 'SessionId')),
      HostId: str(field(s, 'HostId')),
      HostName: str(field(s, 'HostName')),
      Connected: field(s, 'Connected') === true,
    }))
    .sort((a, b) => (a.HostName === b.HostName ? (a.SessionId < b.SessionId ? -1 : 1) : a.HostName < b.HostName ? -1 : 1));
}

export interface SshTunnel {
  HostId: string;
  TargetAddr: string;
  LocalAddr: string;
  RefCount: number;
  ActiveConns: number;
}

// The live port forwards in a stable order (the manager lists them in
// none): by host, then target.
export function tunnelsOf(v: Value): SshTunnel[] {
  return list(field(v, 'Items'))
    .map((t) => ({
      HostId: str(field(t, 'HostId')),
      TargetAddr: str(field(t, 'TargetAddr')),
      LocalAddr: str(field(t, 'LocalAddr')),
      RefCount: num(field(t, 'RefCount')),
      ActiveConns: num(field(t, 'ActiveConns')),
    }))
    .sort((a, b) =>
      a.HostId === b.HostId ? (a.TargetAddr < b.TargetAddr ? -1 : a.TargetAddr > b.TargetAddr ? 1 : 0) : a.HostId < b.HostId ? -1 : 1,
    );
}

export interface ExecResult {
  Stdout: string;
  Stderr: string;
  ExitCode: number;
  Truncated: boolean;
  DurationMs: number;
}

// What a command run on a host gave back; a reply without an exit code
// reads as -1, so a broken reply never looks like success.
export function execResultOf(v: Value): ExecResult {
  const code = field(v, 'ExitCode');
  return {
    Stdout: str(field(v, 'Stdout')),
    Stderr: str(field(v, 'Stderr')),
    ExitCode: code === undefined ? -1 : num(code),
    Truncated: field(v, 'Truncated') === true,
    DurationMs: num(field(v, 'DurationMs')),
  };
}

export interface HostStatus {
  Connected: boolean;
  CpuPercent: number;
  MemUsed: number;
  MemTotal: number;
  SwapUsed: number;
  SwapTotal: number;
  Disks: { MountPoint: string; Available: number; Total: number }[];
  Net: { Name: string; RxBps: number; TxBps: number }[];
  Procs: { Pid: number; User: string; Cpu: number; Mem: number; Command: string }[];
  LoadAvg: number[];
  Uptime: number;
}

export function statusOf(v: Value): HostStatus {
  const s = field(v, 'Status') ?? null;
  return {
    Connected: field(s, 'Connected') === true,
    CpuPercent: num(field(s, 'CpuPercent')),
    MemUsed: num(field(s, 'MemUsed')),
    MemTotal: num(field(s, 'MemTotal')),
    SwapUsed: num(field(s, 'SwapUsed')),
    SwapTotal: num(field(s, 'SwapTotal')),
    Disks: list(field(s, 'Disks')).map((d) => ({ MountPoint: str(field(d, 'MountPoint')), Available: num(field(d, 'Available')), Total: num(field(d, 'Total')) })),
    Net: list(field(s, 'Net')).map((n) => ({ Name: str(field(n, 'Name')), RxBps: num(field(n, 'RxBps')), TxBps: num(field(n, 'TxBps')) })),
    Procs: list(field(s, 'Procs')).map((p) => ({
      Pid: num(field(p, 'Pid')),
      User: str(field(p, 'User')),
      Cpu: num(field(p, 'Cpu')),
      Mem: num(field(p, 'Mem')),
      Command: str(field(p, 'Command')),
    })),
    LoadAvg: list(field(s, 'LoadAvg')).map(num),
    Uptime: num(field(s, 'Uptime')),
  };
}

// A byte count in binary units with one decimal past the first unit
// ("512 B", "1.5 KiB", "3.2 GiB").
export function bytesText(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = Math.max(0, n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${units[u]}`;
}

// An uptime in seconds as days, hours and minutes ("3d 4h 5m").
export function uptimeText(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return d > 0 ? `${d}d ${h}h ${m}m` : h > 0 ? `${h}h ${m}m` : `${m}m`;
}

export function entriesOf(v: Value): FileEntry[] {
  return list(field(v, 'Entries')).map((e) => ({
    Name: str(field(e, 'Name')),
    FullPath: str(field(e, 'FullPath')),
    IsDir: field(e, 'IsDir') === true,
    Size: num(field(e, 'Size')),
    Mode: str(field(e, 'Mode')),
    Modified: str(field(e, 'Modified')),
  }));
}

export function chunkOf(v: Value): StreamChunk {
  const d = field(v, 'Data');
  return {
    data: d instanceof Uint8Array ? d : typeof d === 'string' ? new TextEncoder().encode(d) : new Uint8Array(),
    exited: field(v, 'Exited') === true,
    replay: field(v, 'Replay') === true,
  };
}

// A remote folder and a name joined with "/" ("/" itself has no slash
// added).
export function joinPath(dir: string, name: string): string {
  if (dir === '' || dir === '.') return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

// The folder above `path`; "/" stays "/".
export function parentPath(path: string): string {
  const p = path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path;
  const at = p.lastIndexOf('/');
  if (at < 0) return '.';
  if (at === 0) return '/';
  return p.slice(0, at);
}

// Three octal digits, as the manager takes a mode.
export function validMode(mode: string): boolean {
  return /^[0-7]{3}$/.test(mode);
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// The file name a download is saved under: a folder comes as a tar.gz.
export function downloadName(name: string, isDirectory: boolean): string {
  const base = name === '/' || name === '' ? 'root' : name;
  return isDirectory ? `${base}.tar.gz` : base;
}

// Each file of a folder chosen for upload, with its path below the folder
// the browser shows ("photos/2024/a.jpg" goes to "<dir>/photos/2024/a.jpg").
export function uploadTargets(dir: string, files: { name: string; webkitRelativePath?: string }[]): string[] {
  return files.map((f) => joinPath(dir, f.webkitRelativePath ? f.webkitRelativePath : f.name));
}

// A tar archive (POSIX ustar) of files under their relative paths, with an
// entry for every folder above them, folders before what they hold. Owner,
// group and times are left zero, as the program writes its own archives.
export function tarOf(files: { path: string; bytes: Uint8Array }[]): Uint8Array {
  const enc = new TextEncoder();
  const blocks: Uint8Array[] = [];
  const header = (name: string, size: number, dir: boolean) => {
    const h = new Uint8Array(512);
    const put = (at: number, len: number, text: string) => {
      const b = enc.encode(text);
      if (b.length > len) throw new Error(`name too long for an archive: ${name}`);
      h.set(b, at);
    };
    const octal = (at: number, len: number, n: number) => put(at, len, n.toString(8).padStart(len - 1, '0') + '\0');
    // A name longer than the name field is split at a "/" into the prefix.
    let prefix = '';
    let rest = name;
    if (enc.encode(name).length > 100) {
      const cut = name.lastIndexOf('/', name.length - 2);
      prefix = name.slice(0, cut);
      rest = name.slice(cut + 1);
    }
    put(0, 100, rest);
    octal(100, 8, dir ? 0o755 : 0o644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h.fill(0x20, 148, 156); // the checksum counts its own field as spaces
    h[156] = dir ? 0x35 : 0x30;
    put(257, 6, 'ustar\0');
    put(263, 2, '00');
    put(345, 155, prefix);
    let sum = 0;
    for (const b of h) sum += b;
    put(148, 8, sum.toString(8).padStart(6, '0') + '\0 ');
    blocks.push(h);
  };
  const dirs = new Set<string>();
  for (const f of files) {
    const parts = f.path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const d = parts.slice(0, i).join('/') + '/';
      if (!dirs.has(d)) {
        dirs.add(d);
        header(d, 0, true);
      }
    }
    header(f.path, f.bytes.length, false);
    blocks.push(f.bytes);
    const pad = (512 - (f.bytes.length % 512)) % 512;
    if (pad) blocks.push(new Uint8Array(pad));
  }
  blocks.push(new Uint8Array(1024));
  const out = new Uint8Array(blocks.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

export async function gzip(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as BlobPart]).stream().pipeThrough(new CompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// A saved command snippet.
export interface Snippet {
  Id: string;
  Name: string;
  Content: string;
  Category: string;
}

export function snippetsOf(v: Value): Snippet[] {
  return list(field(v, 'Items')).map((s) => ({
    Id: str(field(s, 'Id')),
    Name: str(field(s, 'Name')),
    Content: str(field(s, 'Content')),
    Category: str(field(s, 'Category')).trim(),
  }));
}

// Snippets by category: named categories in alphabetical order, those
// without one last (category ''), each keeping the manager's order.
export function snippetGroups(snippets: Snippet[]): { category: string; items: Snippet[] }[] {
  const groups = new Map<string, Snippet[]>();
  for (const s of snippets) {
    const items = groups.get(s.Category);
    if (items) items.push(s);
    else groups.set(s.Category, [s]);
  }
  const names = [...groups.keys()].filter((c) => c !== '').sort((a, b) => a.localeCompare(b));
  if (groups.has('')) names.push('');
  return names.map((category) => ({ category, items: groups.get(category)! }));
}

// Hosts under their folders, in the manager's folder order; hosts in no
// folder, or in one the list does not name, come last under folder ''.
// Empty folders are left out: the folder list shows them.
export function hostGroups(hosts: SshHost[], folders: string[]): { folder: string; hosts: SshHost[] }[] {
  const known = new Set(folders);
  const out = folders
    .map((folder) => ({ folder, hosts: hosts.filter((h) => h.Group === folder) }))
    .filter((g) => g.hosts.length > 0);
  const loose = hosts.filter((h) => !known.has(h.Group));
  if (loose.length > 0) out.push({ folder: '', hosts: loose });
  return out;
}

// The commands typed into terminals, newest first.
export function historyOf(v: Value): string[] {
  return list(field(v, 'Items')).map(str).filter((c) => c !== '');
}
