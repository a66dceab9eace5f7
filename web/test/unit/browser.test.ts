// The Browser panel's logic: instances read from the registry's component,
// events as they come, the create dialog's request and the cookie files.
import { describe, expect, it } from 'vitest';
import {
  cookieCount,
  cookieFile,
  cookiesOfFile,
  createRequest,
  EMPTY_CREATE,
  EVENT_LIMIT,
  eventKey,
  eventOf,
  instancesOf,
  withEvent,
} from '../../src/views/browser/model';

describe('browser panel model', () => {
  it('shows the page last shown, else the configured address', () => {
    const list = instancesOf([
      { Id: 'inst-0', Name: 'a', Url: 'http://h/start', Open: true, Mode: 'tab', State: { Url: 'http://h/next', Title: 'Next' } },
      { Id: 'inst-1', Name: 'b', Url: 'http://h/only', State: { Url: '' } },
      { Name: 'no id' },
    ]);
    expect(list.map((i) => [i.Id, i.Address, i.Title, i.Open])).toEqual([
      ['inst-0', 'http://h/next', 'Next', true],
      ['inst-1', 'http://h/only', '', false],
    ]);
    expect(instancesOf(null)).toEqual([]);
  });

  it('reads events, keeps the newest first and names their kinds', () => {
    const e = eventOf({ Kind: 'open_global', Id: 'global', Instance: { Config: { Id: 'global', Name: 'Global' }, Status: { Url: 'https://x.test/' } } })!;
    expect(e).toMatchObject({ Kind: 'open_global', Id: 'global', Address: 'https://x.test/', Error: '' });
    expect(eventOf({})).toBeNull();
    let list = [e];
    for (let i = 0; i < EVENT_LIMIT + 5; i++) list = withEvent(list, { ...e, Id: `n${i}` });
    expect(list).toHaveLength(EVENT_LIMIT);
    expect(list[0]!.Id).toBe(`n${EVENT_LIMIT + 4}`);
    expect(['created', 'open_failed', 'something'].map(eventKey)).toEqual(['browser.eventCreated', 'browser.eventOpenFailed', 'browser.eventOther']);
  });

  it('asks a name and takes a proxy as the custom mode', () => {
    expect(createRequest({ ...EMPTY_CREATE, name: '  ' })).toEqual({ problem: 'browser.problemName' });
    expect(createRequest({ name: ' a ', url: ' http://h/ ', proxy: '', hidden: true })).toEqual({
      req: { Name: 'a', Url: 'http://h/', Proxy: '', ProxyMode: '', Hidden: true },
    });
    expect(createRequest({ name: 'a', url: '', proxy: 'http://127.0.0.1:3128', hidden: false })).toMatchObject({
      req: { Proxy: 'http://127.0.0.1:3128', ProxyMode: 'custom' },
    });
  });

  it('reads back the files it writes, and refuses others', () => {
    const resp = { Cookies: { 'h.test': [{ Name: 'a', Value: '1', Domain: 'h.test', Path: '/', Expires: 1798519570, HttpOnly: true, Secure: false, SameSite: 'Lax' }] } };
    expect(cookieCount(resp)).toBe(1);
    expect(cookiesOfFile(cookieFile(resp))).toEqual({ cookies: resp.Cookies });
    expect(cookiesOfFile(JSON.stringify(resp.Cookies))).toEqual({ cookies: resp.Cookies });
    expect(cookiesOfFile(JSON.stringify({ 'h.test': [{ Name: 'b', Expires: 1.5 }] }))).toMatchObject({
      cookies: { 'h.test': [{ Name: 'b', Value: '', Expires: 1, HttpOnly: false }] },
    });
    for (const bad of ['[1]', 'nope', '{}', '{"h":[{"Value":"no name"}]}', '{"h":"x"}']) {
      expect(cookiesOfFile(bad)).toEqual({ problem: 'browser.problemCookieFile' });
    }
  });
});

describe('embedded browsing', () => {
  it('reads the host state events, anything unreadable as idle', async () => {
    const { stateOf, statusLine } = await import('../../src/views/browser/embedded');
    const failed = stateOf({ status: 'failed', confirmedURL: 'http://a/', error: 'web_error_-1', attemptedURL: 'http://b:9/' });
    expect(statusLine(failed)).toEqual({ key: 'browser.browse.failed', values: { code: 'web_error_-1', url: 'http://b:9/' } });
    expect(statusLine(stateOf({ status: 'loaded', confirmedURL: 'http://a/' }))).toEqual({
      key: 'browser.browse.loaded',
      values: { url: 'http://a/' },
    });
    expect(stateOf({ status: 'weird' }).status).toBe('idle');
    expect(stateOf(null).status).toBe('idle');
    // A failure with no attempted address (a stuck history move) names the page shown.
    expect(statusLine(stateOf({ status: 'failed', confirmedURL: 'http://a/', error: 'navigation_watchdog_timeout' })).values.url).toBe('http://a/');
  });

  it('takes the page a reopened session shows from its navigated event', async () => {
    const { IDLE, stateOf, withNavigated } = await import('../../src/views/browser/embedded');
    // A pane mounted afresh over a session that shows a page.
    expect(withNavigated(IDLE, 'http://a/')).toEqual({ ...IDLE, status: 'loaded', confirmedURL: 'http://a/' });
    // After a state event the status stays what that event said.
    const failed = stateOf({ status: 'failed', confirmedURL: 'http://a/', error: 'web_error_-1', attemptedURL: 'http://b:9/' });
    expect(withNavigated(failed, 'http://a/')).toEqual(failed);
    const loading = stateOf({ status: 'loading', confirmedURL: 'http://a/' });
    expect(withNavigated(loading, 'http://c/')).toEqual({ ...loading, confirmedURL: 'http://c/' });
    for (const bad of [null, '', 3, { u: 'http://a/' }]) expect(withNavigated(IDLE, bad)).toBe(IDLE);
  });

  it('turns the typed address into a web address', async () => {
    const { addressOf } = await import('../../src/views/browser/embedded');
    const cases: [string, string][] = [
      ['', ''],
      ['  example.com ', 'https://example.com'],
      ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080/x'],
      ['HTTPS://A.test', 'HTTPS://A.test'],
      ['about:blank', 'about:blank'],
      ['file:///etc/passwd', 'https://file:///etc/passwd'],
    ];
    for (const [typed, want] of cases) expect(addressOf(typed)).toBe(want);
  });

  it('offers browsing only inside the desktop window', async () => {
    const { browsingHost } = await import('../../src/views/browser/embedded');
    const root = { getAttribute: (n: string) => (n === 'data-quillnest-host' ? marked : null) };
    let marked: string | null = null;
    const sent: { quillnestRaw: boolean; text: string }[] = [];
    const doc = {
      documentElement: root,
      defaultView: {
        postMessage: (m: { quillnestRaw: boolean; text: string }) => sent.push(m),
        addEventListener: () => {},
        removeEventListener: () => {},
        location: { origin: 'http://127.0.0.1:1' },
      },
    } as unknown as Document;
    expect(browsingHost(doc)).toBeNull();
    marked = 'raw';
    browsingHost(doc)?.send({ op: 'back', id: 'panel' });
    expect(sent).toHaveLength(1);
    expect(sent[0]!.quillnestRaw).toBe(true);
    const prefix = 'quillnest-host:';
    expect(sent[0]!.text.startsWith(prefix)).toBe(true);
    expect(JSON.parse(sent[0]!.text.slice(prefix.length))).toMatchObject({ method: 'browser.back', params: { id: 'panel' } });
  });
});
