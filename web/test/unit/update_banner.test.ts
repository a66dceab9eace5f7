import { describe, expect, it } from 'vitest';
import { bannerOf, statusOf } from '../../src/views/update/model';
import { loginLinkRequest } from '../../src/views/settings/account_model';
import { nativeHost } from '../../src/gateway/native_host';

const remote = { public_version: '1.5.0', notes: 'faster', sha256: 'ab', size: 10 };

describe('update banner', () => {
  it('reads the status from JSON text or an object and bounds the progress', () => {
    const s = statusOf(JSON.stringify({ phase: 'downloading', update_available: true, remote, progress: 140 }));
    expect(s.progress).toBe(100);
    expect(s.remoteVersion).toBe('1.5.0');
    expect(statusOf('not json').phase).toBe('');
  });

  it.each([
    [{ phase: 'available', update_available: true, remote }, false, 'available'],
    [{ phase: 'available', update_available: true, remote }, true, 'none'],
    [{ phase: 'idle', update_available: false, remote }, false, 'none'],
    [{ phase: 'downloading', update_available: true, remote, progress: 40 }, false, 'downloading'],
    [{ phase: 'error', update_available: true, remote, error: 'update download: sha256 mismatch' }, false, 'failed'],
    [{ phase: 'error', update_available: false, error: 'update check: 404 Not Found' }, false, 'none'],
    [{ phase: 'ready', update_available: false, remote, path: '/home/u/Downloads/qn.bin', progress: 100 }, true, 'ready'],
    [{ phase: 'ready', update_available: true, remote, path: '' }, false, 'available'],
  ])('shows %j (dismissed %s) as %s', (detail, dismissed, kind) => {
    expect(bannerOf(statusOf(detail), dismissed).kind).toBe(kind);
  });
});

describe('cloud login event', () => {
  it('needs the account id and both tokens', () => {
    expect(loginLinkRequest({ account_id: 'a', access_token: 't', refresh_token: 'r', expires_in: 3600 })).toEqual({
      AccountId: 'a',
      AccessToken: 't',
      RefreshToken: 'r',
      ExpiresIn: 3600,
      DisplayName: '',
      AvatarUrl: '',
    });
    expect(loginLinkRequest(JSON.stringify({ account_id: 'a', access_token: 't' }))).toBeNull();
  });
});

describe('native host', () => {
  type Listener = (e: Event) => void;
  function fakeDoc(mark: string | null) {
    const listeners = new Map<string, Set<Listener>>();
    const posted: unknown[] = [];
    const win = {
      location: { origin: 'http://127.0.0.1:1' },
      addEventListener: (n: string, l: Listener) => listeners.set(n, (listeners.get(n) ?? new Set()).add(l)),
      removeEventListener: (n: string, l: Listener) => listeners.get(n)?.delete(l),
      postMessage: (m: unknown) => posted.push(m),
    };
    const fire = (name: string, detail: unknown) =>
      [...(listeners.get(name) ?? [])].forEach((l) => l({ detail } as unknown as Event));
    const doc = { documentElement: { getAttribute: () => mark }, defaultView: win } as unknown as Document;
    return { doc, posted, fire, listeners };
  }

  it('is there only in the desktop window', () => {
    expect(nativeHost(fakeDoc(null).doc)).toBeNull();
    expect(nativeHost(undefined)).toBeNull();
  });

  it('settles a request by its own reply only', async () => {
    const f = fakeDoc('raw');
    const host = nativeHost(f.doc)!;
    const first = host.request('login.open');
    const second = host.request('update.install');
    const sent = f.posted.map((m) => JSON.parse(String((m as { text: string }).text).slice('quillnest-host:'.length)));
    expect(sent.map((r) => r.method)).toEqual(['login.open', 'update.install']);
    f.fire('quillnest:host-reply', JSON.stringify({ id: sent[1].id, error: 'desktop: no verified update ready' }));
    f.fire('quillnest:host-reply', { id: sent[0].id, error: '' });
    await expect(first).resolves.toBeUndefined();
    await expect(second).rejects.toThrow('desktop: no verified update ready');
    expect(f.listeners.get('quillnest:host-reply')?.size).toBe(0);
  });
});
