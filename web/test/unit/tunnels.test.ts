import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import {
  detectOutcome,
  draftOf,
  newDraft,
  presentTunnelError,
  proxyRows,
  requestOfDraft,
  tunnelsOf,
  type TunnelDraft,
} from '../../src/views/settings/tunnels_model';

const listing = {
  Items: [
    {
      Config: {
        Id: 'inst-1',
        Name: 'home',
        ServerAddr: 'relay.test:7000',
        LegacyMode: true,
        Proxies: [
          { Name: 'ssh', Kind: 'tcp', LocalIP: '127.0.0.1', LocalPort: 22, RemotePort: 6022 },
          { Name: 'dns', Kind: 'udp', LocalIP: '', LocalPort: 53, RemotePort: 6053 },
        ],
        WebProxy: { Enabled: true, Name: 'page', Mode: 'https', CustomDomains: ['a.test'], CertPem: 'CERT' },
      },
      Status: {
        Id: 'inst-1',
        Running: true,
        Proxies: [{ Name: 'ssh', Status: 'running', RemoteAddr: ':6022' }],
        DetectedVersion: 'v0.67.0',
        StartedAt: '2026-12-29T10:00:00Z',
      },
    },
    { Config: { Name: 'no id' }, Status: {} },
    null,
  ],
  GatewayPort: 18080,
};

describe('tunnel listing', () => {
  it('keeps well-formed instances with their status and the gateway port', () => {
    const got = tunnelsOf(listing);
    expect(got.gatewayPort).toBe(18080);
    expect(got.items.map((t) => t.Id)).toEqual(['inst-1']);
    expect(got.items[0]).toMatchObject({ Running: true, Connected: false, LegacyMode: true, DetectedVersion: 'v0.67.0' });
    expect(tunnelsOf(undefined)).toEqual({ items: [], gatewayPort: 0 });
  });

  it('shows every proxy with its phase, one the client has not reported as new', () => {
    const rows = proxyRows(tunnelsOf(listing).items[0]!);
    expect(rows.map((r) => [r.name, r.kind, r.local, r.status.Status, r.status.RemoteAddr])).toEqual([
      ['ssh', 'tcp', '127.0.0.1:22', 'running', ':6022'],
      ['dns', 'udp', '127.0.0.1:53', 'new', ''],
      ['page', 'https', '', 'new', ''],
    ]);
  });
});

function filled(over: Partial<TunnelDraft> = {}): TunnelDraft {
  return {
    ...newDraft(),
    name: ' home ',
    serverAddr: ' 127.0.0.1:7000 ',
    proxies: [{ name: 'echo', kind: 'tcp', localIP: '', localPort: '9000', remotePort: '0' }],
    ...over,
  };
}

describe('tunnel requests', () => {
  it('creates with the typed token and the proxies, untouched rows left out', () => {
    const made = requestOfDraft(filled({ token: 's3cret', proxies: [...filled().proxies, { name: '', kind: 'tcp', localIP: '127.0.0.1', localPort: '', remotePort: '' }] }));
    expect(made).toEqual({
      create: true,
      payload: {
        Name: 'home',
        ServerAddr: '127.0.0.1:7000',
        Token: 's3cret',
        Proxies: [{ Name: 'echo', Kind: 'tcp', LocalIP: '127.0.0.1', LocalPort: 9000, RemotePort: 0 }],
      },
    });
  });

  it.each([
    [{ name: '  ' }, 'tunnels.problemName'],
    [{ serverAddr: '' }, 'tunnels.problemServer'],
    [{ proxies: [{ name: 'x', kind: 'tcp' as const, localIP: '', localPort: '80a', remotePort: '' }] }, 'tunnels.problemPort'],
    [{ proxies: [{ name: '', kind: 'udp' as const, localIP: '', localPort: '53', remotePort: '' }] }, 'tunnels.problemProxyName'],
    [{ web: true, webRemotePort: 'x' }, 'tunnels.problemPort'],
  ])('refuses %j before sending', (over, problem) => {
    expect(requestOfDraft(filled(over))).toEqual({ problem });
  });

  it('an edit sends no empty secret, so the stored token and key are kept', () => {
    const d = draftOf(tunnelsOf(listing).items[0]!);
    expect(d.token).toBe('');
    expect(d.keyPem).toBe('');
    expect(d.hasKey).toBe(true);
    const made = requestOfDraft(d);
    if ('problem' in made) throw new Error(made.problem);
    expect(made.create).toBe(false);
    const config = made.payload['Config'] as Record<string, unknown>;
    expect(made.payload['Id']).toBe('inst-1');
    expect(config).not.toHaveProperty('Token');
    expect(config['WebProxy']).toEqual({ Enabled: true, Name: 'page', Mode: 'https', CustomDomains: ['a.test'], CertPem: 'CERT' });
  });

  it('a web proxy switched off in an edit is sent disabled, not dropped', () => {
    const d = { ...draftOf(tunnelsOf(listing).items[0]!), web: false };
    const made = requestOfDraft(d);
    if ('problem' in made) throw new Error(made.problem);
    expect((made.payload['Config'] as Record<string, Record<string, unknown>>)['WebProxy']!['Enabled']).toBe(false);
    const fresh = requestOfDraft(filled());
    if ('problem' in fresh) throw new Error(fresh.problem);
    expect(fresh.payload).not.toHaveProperty('WebProxy');
  });

  it('a tcp web proxy carries its remote port and none of the https fields', () => {
    const made = requestOfDraft(filled({ web: true, webMode: 'tcp', webRemotePort: '8080', domains: 'a.test', keyPem: 'KEY' }));
    if ('problem' in made) throw new Error(made.problem);
    expect(made.payload['WebProxy']).toEqual({ Enabled: true, Name: 'quillnest-web', Mode: 'tcp', RemotePort: 8080 });
  });
});

describe('relay answers as sentences', () => {
  const en = translator('en');
  it.each([
    ['server "10.0.0.1:7000" unreachable: connection refused', 'The relay at 10.0.0.1:7000 cannot be reached.'],
    ['server incompatible with frpc v0.67.0: session shutdown', en('tunnels.err.incompatible', { version: 'v0.67.0' })],
    ['login to the server failed: token mismatch. With loginFailExit enabled, no additional retries will be attempted', en('tunnels.err.login')],
    ['frpmanager.create: duplicate proxy name "web"', en('tunnels.err.duplicateProxy', { name: 'web' })],
    ['frpmanager.create: proxies[0].remotePort out of range', en('tunnels.err.portRange')],
    ['frpmanager.update: webProxy.customDomains is required for https mode', en('tunnels.err.domains')],
    ['no proxies configured', en('tunnels.err.noProxies')],
  ])('%s', (detail, sentence) => {
    const got = presentTunnelError(new Error(detail), en);
    expect(got.sentence).toBe(sentence);
    expect(got.detail).toBe(detail);
  });

  it('reads a plain text as well as an error, and leaves others to the shared presenter', () => {
    expect(presentTunnelError('no proxies configured', en).sentence).toBe(en('tunnels.err.noProxies'));
    expect(presentTunnelError(new Error('something else'), en).detail).toBe('something else');
  });

  it('detect says legacy, current or why', () => {
    expect(detectOutcome({ LegacyMode: true })).toEqual({ legacy: true, error: '' });
    expect(detectOutcome({ LegacyMode: false, Error: 'x' })).toEqual({ legacy: false, error: 'x' });
    expect(detectOutcome(null)).toEqual({ legacy: false, error: '' });
  });
});
