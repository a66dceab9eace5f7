// The Remote hosts view's logic: what it reads of the SSH manager's
// answers, the remote paths the file browser walks, and the bytes of its
// transfers.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  bytesText,
  chunkOf,
  downloadName,
  entriesOf,
  execResultOf,
  foldersOf,
  fromBase64,
  historyOf,
  hostGroups,
  hostKeyOf,
  hostRequest,
  joinPath,
  moved,
  parentPath,
  sessionsOf,
  snippetGroups,
  snippetsOf,
  statusOf,
  tarOf,
  toBase64,
  tunnelsOf,
  uploadTargets,
  uptimeText,
  validPort,
  validMode,
} from '../../src/views/remotehosts/model';

describe('remote hosts model', () => {
  it('groups snippets by category, named ones alphabetically and the uncategorised last', () => {
    const got = snippetGroups(
      snippetsOf({
        Items: [
          { Id: '1', Name: 'uptime', Content: 'uptime', Category: '' },
          { Id: '2', Name: 'df', Content: 'df -h', Category: 'disk ' },
          { Id: '3', Name: 'ps', Content: 'ps aux', Category: 'Processes' },
          { Id: '4', Name: 'du', Content: 'du -sh .', Category: 'disk' },
          { Id: '5', Name: 'free', Content: 'free -m' },
        ],
      }),
    );
    expect(got.map((g) => [g.category, g.items.map((s) => s.Id)])).toEqual([
      ['disk', ['2', '4']],
      ['Processes', ['3']],
      ['', ['1', '5']],
    ]);
    expect(snippetGroups([])).toEqual([]);
  });

  it('lists hosts under their folders in the folder order, the rest last', () => {
    const host = (Id: string, Group: string) => ({ Id, Name: Id, Host: 'h', Port: 22, User: 'u', Group, AuthMethod: 'key', HasCredential: true, AgentInvisible: false });
    const hosts = [host('a', ''), host('b', 'prod'), host('c', 'lab'), host('d', 'gone'), host('e', 'prod')];
    expect(hostGroups(hosts, ['lab', 'prod', 'empty']).map((g) => [g.folder, g.hosts.map((h) => h.Id)])).toEqual([
      ['lab', ['c']],
      ['prod', ['b', 'e']],
      ['', ['a', 'd']],
    ]);
    expect(hostGroups([host('a', '')], []).map((g) => g.folder)).toEqual(['']);
  });

  it('reads a host key, and no key from an answer without a fingerprint', () => {
    const print = 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8';
    expect(hostKeyOf({ HostId: 'h1', Type: 'ssh-ed25519', Fingerprint: print, Known: false })).toEqual({
      HostId: 'h1',
      Type: 'ssh-ed25519',
      Fingerprint: print,
      Known: false,
    });
    expect([hostKeyOf({ HostId: 'h1' }), hostKeyOf(null)]).toEqual([null, null]);
  });

  it('reads the history, dropping what is not a command', () => {
    expect(historyOf({ Items: ['ls -la', '', 'uname -a', 3] })).toEqual(['ls -la', 'uname -a']);
    expect(historyOf(null)).toEqual([]);
  });

  it('orders the port forwards by host, then target, with missing counts as zero', () => {
    const got = tunnelsOf({
      Items: [
        { HostId: 'h2', TargetAddr: '127.0.0.1:5432', LocalAddr: '127.0.0.1:40001', RefCount: 1, ActiveConns: 0 },
        { HostId: 'h1', TargetAddr: 'db:5432', LocalAddr: '127.0.0.1:40002', RefCount: 3n, ActiveConns: 2 },
        { HostId: 'h1', TargetAddr: '127.0.0.1:6379', LocalAddr: '127.0.0.1:40003' },
      ],
    });
    expect(got.map((t) => `${t.HostId} ${t.TargetAddr} ${t.RefCount} ${t.ActiveConns}`)).toEqual([
      'h1 127.0.0.1:6379 0 0',
      'h1 db:5432 3 2',
      'h2 127.0.0.1:5432 1 0',
    ]);
    expect(tunnelsOf({})).toEqual([]);
  });

  it('reads stream chunks: replayed, live and the end', () => {
    const bytes = new Uint8Array([104, 105]);
    expect(chunkOf({ Data: bytes, Replay: true })).toEqual({ data: bytes, exited: false, replay: true });
    expect(chunkOf({ Data: bytes })).toEqual({ data: bytes, exited: false, replay: false });
    const end = chunkOf({ Exited: true });
    expect(end.exited).toBe(true);
    expect(end.data.length).toBe(0);
  });

  it('lists sessions in a stable order whatever order they come in', () => {
    const s = sessionsOf({
      Items: [
        { SessionId: 'b', HostId: 'h2', HostName: 'web', Connected: true },
        { SessionId: 'c', HostId: 'h1', HostName: 'db', Connected: false },
        { SessionId: 'a', HostId: 'h2', HostName: 'web', Connected: true },
      ],
    });
    expect(s.map((x) => x.SessionId)).toEqual(['c', 'a', 'b']);
    expect(s[0]!.Connected).toBe(false);
    expect(sessionsOf({ Items: null })).toEqual([]);
  });

  it('reads folder entries with their sizes as numbers', () => {
    const e = entriesOf({ Path: '/srv', Entries: [{ Name: 'a', FullPath: '/srv/a', IsDir: false, Size: 12n, Mode: '-rw-r--r--' }] });
    expect(e[0]).toMatchObject({ Name: 'a', FullPath: '/srv/a', IsDir: false, Size: 12, Mode: '-rw-r--r--', Modified: '' });
  });

  it('walks remote paths', () => {
    const cases: [string, string, string][] = [
      ['/srv', 'a.txt', '/srv/a.txt'],
      ['/', 'etc', '/etc'],
      ['.', 'notes', 'notes'],
      ['logs/', 'x', 'logs/x'],
    ];
    for (const [dir, name, want] of cases) expect(joinPath(dir, name)).toBe(want);
    expect(parentPath('/srv/app')).toBe('/srv');
    expect(parentPath('/srv')).toBe('/');
    expect(parentPath('/')).toBe('/');
    expect(parentPath('notes')).toBe('.');
    expect(parentPath('a/b/')).toBe('a');
  });

  it('takes a mode of exactly three octal digits', () => {
    expect(validMode('755')).toBe(true);
    for (const bad of ['0755', '75', '7a5', '888', '']) expect(validMode(bad)).toBe(false);
  });

  it('carries any bytes through base64 and names downloads', () => {
    const all = new Uint8Array(256).map((_, i) => i);
    expect(fromBase64(toBase64(all))).toEqual(all);
    const big = new Uint8Array(200000).fill(7);
    expect(fromBase64(toBase64(big)).length).toBe(200000);
    expect(downloadName('app', true)).toBe('app.tar.gz');
    expect(downloadName('/', true)).toBe('root.tar.gz');
    expect(downloadName('a.bin', false)).toBe('a.bin');
  });

  it('uploads a folder under the shown folder, keeping its tree', () => {
    expect(uploadTargets('/srv', [{ name: 'a.jpg', webkitRelativePath: 'photos/2024/a.jpg' }, { name: 'b.txt' }])).toEqual([
      '/srv/photos/2024/a.jpg',
      '/srv/b.txt',
    ]);
  });

  it('packs a folder as a tar archive the system tar reads', () => {
    const long = `${'deep/'.repeat(25)}end.txt`;
    const files = [
      { path: 'photos/2024/a.jpg', bytes: new Uint8Array([0, 1, 2, 255]) },
      { path: 'photos/notes.txt', bytes: new TextEncoder().encode('x'.repeat(700)) },
      { path: long, bytes: new TextEncoder().encode('far down') },
    ];
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qn-tar-'));
    try {
      fs.writeFileSync(path.join(dir, 'a.tar'), tarOf(files));
      const listing = execFileSync('tar', ['-tvf', path.join(dir, 'a.tar')], { encoding: 'utf8' }).trim().split('\n');
      expect(listing[0]).toMatch(/^drwxr-xr-x .* photos\/$/);
      expect(listing[1]).toMatch(/^drwxr-xr-x .* photos\/2024\/$/);
      expect(listing[2]).toMatch(/^-rw-r--r-- .* 4 .* photos\/2024\/a\.jpg$/);
      expect(listing.some((l) => l.endsWith(long))).toBe(true);
      execFileSync('tar', ['-xf', path.join(dir, 'a.tar'), '-C', dir]);
      expect(new Uint8Array(fs.readFileSync(path.join(dir, 'photos/2024/a.jpg')))).toEqual(files[0]!.bytes);
      expect(fs.readFileSync(path.join(dir, 'photos/notes.txt'), 'utf8')).toBe('x'.repeat(700));
      expect(fs.readFileSync(path.join(dir, long), 'utf8')).toBe('far down');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('execResultOf', () => {
  it.each([
    ['a full reply', { Stdout: 'Linux\n', Stderr: '', ExitCode: 0, Truncated: false, DurationMs: 12 }, { Stdout: 'Linux\n', Stderr: '', ExitCode: 0, Truncated: false, DurationMs: 12 }],
    ['a failure with a wide code', { Stdout: '', Stderr: 'no such file', ExitCode: 127n, Truncated: true, DurationMs: 3 }, { Stdout: '', Stderr: 'no such file', ExitCode: 127, Truncated: true, DurationMs: 3 }],
    ['a reply without an exit code', { Stdout: 'x' }, { Stdout: 'x', Stderr: '', ExitCode: -1, Truncated: false, DurationMs: 0 }],
  ])('reads %s', (_name, reply, want) => {
    expect(execResultOf(reply)).toEqual(want);
  });
});

describe('host status', () => {
  it('reads a snapshot, wide integers too', () => {
    const got = statusOf({
      Status: {
        Connected: true,
        CpuPercent: 12.5,
        MemUsed: 2n ** 33n,
        MemTotal: 2n ** 34n,
        Disks: [{ MountPoint: '/', Available: 10, Total: 20 }],
        Net: [{ Name: 'eth0', RxBps: 1, TxBps: 2 }],
        Procs: [{ Pid: 7, User: 'root', Cpu: 1.5, Mem: 0.5, Command: 'sshd' }],
        LoadAvg: [0.5, 0.25, 0.125],
        Uptime: 90061,
      },
    });
    expect(got.Connected).toBe(true);
    expect(got.MemUsed).toBe(2 ** 33);
    expect(got.Disks).toEqual([{ MountPoint: '/', Available: 10, Total: 20 }]);
    expect(got.Procs[0]).toEqual({ Pid: 7, User: 'root', Cpu: 1.5, Mem: 0.5, Command: 'sshd' });
    expect(got.LoadAvg).toEqual([0.5, 0.25, 0.125]);
  });
  it('reads an unreachable host as not connected with nothing measured', () => {
    const got = statusOf({ Status: { Connected: false } });
    expect(got).toMatchObject({ Connected: false, Disks: [], Net: [], Procs: [], LoadAvg: [], Uptime: 0 });
    expect(statusOf(null).Connected).toBe(false);
  });
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [5 * 1024 ** 3, '5.0 GiB'],
  ])('writes %d bytes as %s', (n, want) => expect(bytesText(n)).toBe(want));
  it.each([
    [59, '0m'],
    [3720, '1h 2m'],
    [90061, '1d 1h 1m'],
  ])('writes an uptime of %d s as %s', (n, want) => expect(uptimeText(n)).toBe(want));
});

describe('the host dialog', () => {
  const base = { Name: ' box ', Host: ' 10.0.0.5 ', Port: '', User: 'me', AuthMethod: 'key' as const, KeyData: '', KeyPath: '', Password: '', AgentInvisible: true, Group: ' lab ' };
  it.each([
    ['no secret typed sends none, so the stored one stays', base, {}],
    ['key text wins over a key path', { ...base, KeyData: 'KEY\n', KeyPath: '/k' }, { KeyData: 'KEY\n' }],
    ['a key path alone', { ...base, KeyPath: ' /k ' }, { KeyPath: '/k' }],
    ['a password, and no key with it', { ...base, AuthMethod: 'password' as const, Password: ' pw ', KeyData: 'KEY' }, { Password: ' pw ' }],
  ])('%s', (_name, form, secrets) => {
    const req = hostRequest(form);
    expect(req).toMatchObject({ Name: 'box', Host: '10.0.0.5', Port: 22, User: 'me', AgentInvisible: true, Group: 'lab' });
    const sent = Object.fromEntries(['Password', 'KeyPath', 'KeyData'].filter((k) => k in req).map((k) => [k, req[k]]));
    expect(sent).toEqual(secrets);
  });
  it('names a host by its address when no name is given', () => {
    expect(hostRequest({ ...base, Name: '' })['Name']).toBe('10.0.0.5');
  });
  it.each([
    ['', true],
    ['22', true],
    ['65535', true],
    ['0', false],
    ['65536', false],
    ['2.5', false],
    ['ssh', false],
  ])('takes %j as a port: %s', (p, ok) => expect(validPort(p)).toBe(ok));
});

describe('folders', () => {
  it.each([
    [0, 1, ['b', 'a', 'c']],
    [2, -1, ['a', 'c', 'b']],
    [0, -1, ['a', 'b', 'c']],
    [2, 1, ['a', 'b', 'c']],
  ])('moves the folder at %d by %d', (i, by, want) => expect(moved(['a', 'b', 'c'], i, by)).toEqual(want));
  it('reads the folder names in the order given', () => {
    expect(foldersOf({ Items: [], Groups: ['lab', 'prod', ''] })).toEqual(['lab', 'prod']);
    expect(foldersOf({ Items: [] })).toEqual([]);
  });
});
