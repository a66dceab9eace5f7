import { gunzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { nativeHost } from '../../src/gateway/native_host';
import { bootCrash, clipboardOf, crashOf, dragOut, pathsOf, pickFiles, readClipboard, tarGzBase64 } from '../../src/gateway/native_services';

// A desktop window's document whose host answers each request with the
// result `answer` gives for it.
function hostWith(answer: (req: Record<string, unknown>) => { error?: string; result?: unknown }) {
  const listeners = new Map<string, Set<(e: Event) => void>>();
  const sent: Record<string, unknown>[] = [];
  const win = {
    location: { origin: 'http://127.0.0.1:1' },
    addEventListener: (n: string, l: (e: Event) => void) => listeners.set(n, (listeners.get(n) ?? new Set()).add(l)),
    removeEventListener: (n: string, l: (e: Event) => void) => listeners.get(n)?.delete(l),
    postMessage: (m: { text: string }) => {
      const req = JSON.parse(m.text.slice('quillnest-host:'.length)) as Record<string, unknown>;
      sent.push(req);
      const reply = JSON.stringify({ id: req['id'], method: req['method'], error: '', ...answer(req) });
      queueMicrotask(() => [...(listeners.get('quillnest:host-reply') ?? [])].forEach((l) => l({ detail: reply } as unknown as Event)));
    },
  };
  const doc = { documentElement: { getAttribute: () => 'raw' }, defaultView: win } as unknown as Document;
  return { host: nativeHost(doc)!, sent };
}

describe('native services', () => {
  it.each([
    [{ hasImage: true, pngB64: 'iVBO', hasText: true, text: 'hi' }, { hasImage: true, pngB64: 'iVBO', hasText: true, text: 'hi' }],
    // An image flag without bytes is no image.
    [{ hasImage: true, pngB64: '', hasText: false, text: '' }, { hasImage: false, pngB64: '', hasText: false, text: '' }],
    [undefined, { hasImage: false, pngB64: '', hasText: false, text: '' }],
    ['{"hasText":true,"text":"from text"}', { hasImage: false, pngB64: '', hasText: true, text: 'from text' }],
  ])('reads the clipboard result %j', (result, want) => {
    expect(clipboardOf(result)).toEqual(want);
  });

  it.each([
    [{ paths: ['/a', '', 3, '/b'] }, ['/a', '/b']],
    [{ paths: [] }, []],
    [{}, []],
  ])('reads the chosen paths of %j', (result, want) => {
    expect(pathsOf(result)).toEqual(want);
  });

  it('reads the crash event, and nothing without an error', () => {
    expect(crashOf(JSON.stringify({ error: 'index out of range', time: '2026-01-02T03:04:05Z', stack: 's' }))).toEqual({
      error: 'index out of range',
      time: '2026-01-02T03:04:05Z',
    });
    expect(crashOf({ time: 'x' })).toBeNull();
  });

  it("reads the run before's report at start, and none after a clean end", async () => {
    const report = { time: '2026-01-02T03:04:05Z', error: 'boom', pid: 7, started: 's', logs: [{ ts: 't', level: 'info', msg: 'last' }, 3] };
    const cases: [unknown, unknown][] = [
      [report, { time: '2026-01-02T03:04:05Z', error: 'boom', logs: [{ ts: 't', level: 'info', msg: 'last' }, { ts: '', level: '', msg: '' }] }],
      [null, null],
      [{ time: 'x', error: '' }, null],
    ];
    for (const [result, want] of cases) {
      const { host, sent } = hostWith(() => ({ result }));
      await expect(bootCrash(host)).resolves.toEqual(want);
      expect(sent[0]).toMatchObject({ method: 'crash.boot' });
    }
  });

  it('answers a request with its result and sends the fields the host reads', async () => {
    const { host, sent } = hostWith((req) =>
      req['method'] === 'clipboard.read'
        ? { result: { hasImage: false, pngB64: '', hasText: true, text: 'copied' } }
        : { result: { paths: ['/home/u/a.txt'] } },
    );
    await expect(readClipboard(host)).resolves.toMatchObject({ hasText: true, text: 'copied' });
    await expect(pickFiles(host, { multiple: true, title: 'Attach' })).resolves.toEqual(['/home/u/a.txt']);
    expect(sent[1]).toMatchObject({ method: 'dialog.openFile', params: { multiple: true, title: 'Attach', filters: [] } });
  });

  it('rejects with the host error', async () => {
    const { host } = hostWith(() => ({ error: 'desktop: a drag-out is already in progress' }));
    await expect(dragOut(host, { localPaths: ['/a'] })).rejects.toThrow('desktop: a drag-out is already in progress');
  });

  it('packs the files a drag carries as a gzip-compressed tar', async () => {
    const files = [
      { name: 'src/main.cpp', content: 'int main() {}\n' },
      { name: 'notes — 第二.md', content: 'x'.repeat(700) },
    ];
    const tar = gunzipSync(Buffer.from(await tarGzBase64(files), 'base64'));
    let at = 0;
    for (const f of files) {
      const header = tar.subarray(at, at + 512);
      const text = (from: number, width: number) => header.subarray(from, from + width).toString('utf8').replace(/\0.*$/s, '');
      expect(text(0, 100)).toBe(f.name);
      const size = parseInt(text(124, 12), 8);
      const body = Buffer.from(f.content, 'utf8');
      expect(size).toBe(body.length);
      expect(String.fromCharCode(header[156]!)).toBe('0');
      expect(text(257, 6)).toBe('ustar');
      // The checksum: every header byte, its own field counted as blanks.
      const sum = [...header].reduce((a, b, i) => a + (i >= 148 && i < 156 ? 0x20 : b), 0);
      expect(parseInt(text(148, 8), 8)).toBe(sum);
      expect(tar.subarray(at + 512, at + 512 + size).equals(body)).toBe(true);
      at += 512 + Math.ceil(size / 512) * 512;
    }
    expect(tar.length - at).toBe(1024);
    expect(tar.subarray(at).every((b) => b === 0)).toBe(true);
  });

  it('sends a drag of an archive with its root', async () => {
    const { host, sent } = hostWith(() => ({}));
    await dragOut(host, { files: [{ name: 'a.txt', content: 'a' }], root: 'changes' });
    expect(sent[0]).toMatchObject({ method: 'dragout.start', params: { localPaths: [], archiveRoot: 'changes' } });
    const params = sent[0]!['params'] as Record<string, unknown>;
    expect(gunzipSync(Buffer.from(String(params['archiveB64']), 'base64')).subarray(0, 5).toString()).toBe('a.txt');
  });
});
