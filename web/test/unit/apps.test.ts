// The apps view's logic: descriptors read as the plug-in host publishes and
// lists them, the listing's error states laid over the published ones, and
// what a row shows.
import { describe, expect, it } from 'vitest';
import {
  asksForDom,
  bootstrapMessage,
  callableName,
  consoleLineOf,
  domSnapshotOf,
  listedOf,
  logsOf,
  panelSessionURL,
  panelURL,
  pluginOf,
  pluginsOf,
  statusKind,
  withErrors,
} from '../../src/views/apps/model';

const published = {
  ID: 'notes',
  Name: 'Notes',
  Version: '1.2.0',
  Runtime: 'native',
  AbiName: 'notes-abi',
  AbiVersion: 1,
  Encoding: 'binarycodec-v1',
  Capabilities: ['app.invoke'],
  Callables: ['plugin.notes.save'],
  Isolation: 'subprocess',
  TrustClass: 'first_party',
  Signer: 'quillnest',
  Trusted: true,
  LoadedAt: '0001-01-01T00:00:00Z',
  Status: 'active',
  Error: '',
};

describe('apps model', () => {
  it('reads descriptors and leaves out values without an id', () => {
    expect(pluginsOf([published, { Name: 'no id' }, 'text'])).toHaveLength(1);
    const p = pluginOf(published)!;
    expect(p.Trusted).toBe(true);
    expect(p.Capabilities).toEqual(['app.invoke']);
    expect(pluginOf({ ID: 'x', Capabilities: null, Callables: [1, 'a'] })).toMatchObject({ Capabilities: [], Callables: ['a'] });
    expect(pluginsOf(null)).toEqual([]);
    expect(listedOf({ Plugins: [published] })[0]!.ID).toBe('notes');
    expect(listedOf(null)).toEqual([]);
  });

  it('shows the error a listing reports for an active plug-in only', () => {
    const active = pluginOf(published)!;
    const unloaded = pluginOf({ ...published, ID: 'old', Status: 'unloaded' })!;
    const listed = [
      pluginOf({ ...published, Status: 'error', Error: 'plugin crashed: boom' })!,
      pluginOf({ ...published, ID: 'old', Status: 'error', Error: 'stale' })!,
    ];
    const rows = withErrors([active, unloaded], listed);
    expect(rows[0]).toMatchObject({ ID: 'notes', Status: 'error', Error: 'plugin crashed: boom' });
    expect(rows[1]).toMatchObject({ ID: 'old', Status: 'unloaded' });
    expect(withErrors([active], [])[0]!.Status).toBe('active');
  });

  it('names statuses and callables', () => {
    expect(['active', 'unloaded', 'error', 'loading'].map(statusKind)).toEqual(['active', 'unloaded', 'error', 'other']);
    expect(callableName('notes', 'plugin.notes.save')).toBe('save');
    expect(callableName('notes', 'plugin.other.save')).toBe('plugin.other.save');
  });
});

describe('plug-in panels and logs', () => {
  it('opens a panel under its own origin and boots it with the page context', () => {
    expect(panelURL('http://127.0.0.1:4100', 'com.acme notes')).toBe('http://127.0.0.1:4100/plugin/com.acme%20notes/');
    const m = bootstrapMessage('http://127.0.0.1:4100', 'notes', 'v1', 'zh-CN', 'dark');
    expect(m).toMatchObject({ type: 'quillnest:bootstrap', pluginID: 'notes', viewID: 'v1', locale: 'zh-CN', themeMode: 'dark' });
    expect(m.appBase).toBe('http://127.0.0.1:4100/plugin/notes');
  });

  it('sends a frame with a view session through the origin\'s session path first', () => {
    expect(panelSessionURL('http://127.0.0.1:4100', 'notes', 'sid-1.ab09')).toBe(
      'http://127.0.0.1:4100/plugin/notes/__session?token=sid-1.ab09',
    );
    expect(panelSessionURL('http://127.0.0.1:4100', 'a b', 'x&y')).toBe('http://127.0.0.1:4100/plugin/a%20b/__session?token=x%26y');
  });

  it('reads console lines and nothing else', () => {
    expect(consoleLineOf({ type: 'quillnest:console', level: 'warn', message: 'm' })).toEqual({ level: 'warn', message: 'm' });
    expect(consoleLineOf({ type: 'quillnest:console', level: 'fatal', message: 'm' })).toEqual({ level: 'info', message: 'm' });
    expect(consoleLineOf({ type: 'quillnest:ready-for-bootstrap' })).toBeNull();
    expect(consoleLineOf('text')).toBeNull();
  });

  it('answers only its own DOM requests, within what the host keeps', () => {
    expect(asksForDom({ Action: 'request_plugin_dom_snapshot', AppId: 'notes' }, 'notes')).toBe(true);
    expect(asksForDom({ Action: 'request_plugin_dom_snapshot', AppId: 'other' }, 'notes')).toBe(false);
    expect(asksForDom({ Action: 'open_app_view', AppId: 'notes' }, 'notes')).toBe(false);
    expect(domSnapshotOf({ type: 'quillnest:dom-snapshot', snapshot: '<html></html>' })).toBe('<html></html>');
    expect(domSnapshotOf({ type: 'quillnest:console', snapshot: 'x' })).toBeNull();
    expect(domSnapshotOf({ type: 'quillnest:dom-snapshot' })).toBeNull();
    // A three-byte character across the limit is left out whole.
    const cut = domSnapshotOf({ type: 'quillnest:dom-snapshot', snapshot: 'a'.repeat(131071) + '\u4e2d' + 'b' });
    expect(cut).toBe('a'.repeat(131071));
    const exact = 'a'.repeat(131069) + '\u4e2d';
    expect(domSnapshotOf({ type: 'quillnest:dom-snapshot', snapshot: exact })).toBe(exact);
  });

  it('reads the logs reply with its verdict', () => {
    const l = logsOf({ PluginId: 'p', Dropped: 3, Entries: [{ Time: 't', Level: 'info', Source: 'frontend', Message: 'hi' }], ProcessState: 'crashed', Crash: 'boom' });
    expect(l).toEqual({ entries: [{ Time: 't', Level: 'info', Source: 'frontend', Message: 'hi' }], dropped: 3, state: 'crashed', crash: 'boom' });
    expect(logsOf({ PluginId: 'p', Generation: 0 })).toEqual({ entries: [], dropped: 0, state: 'running', crash: '' });
    expect(pluginOf({ ID: 'x', PanelOrigin: 'http://127.0.0.1:1' })?.PanelOrigin).toBe('http://127.0.0.1:1');
  });
});
