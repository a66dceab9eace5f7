// A crashed plug-in's tile, the topology tab's reading of the registry's
// answer, and the interface event an agent's open_view becomes.
import { describe, expect, it } from 'vitest';
import { appViewToOpen } from '../../src/views/apps/app_panel';
import { badgeKind, isKnownState } from '../../src/views/apps/launcher';
import { needsLoadAgain, topologyOf } from '../../src/views/apps/topology';

describe('crashed plug-ins', () => {
  it('shows a crash as a failure and offers a load for a dead native process only', () => {
    expect(isKnownState('crashed')).toBe(true);
    expect(badgeKind('crashed')).toBe('failed');
    const cases: [string, string, boolean][] = [
      ['native', 'crashed', true],
      ['native', 'failed', true],
      ['native', 'running', false],
      ['native', 'stopped', false],
      ['zarvo', 'failed', false],
      ['zarvo', 'crashed', false],
    ];
    for (const [runtime, state, want] of cases) expect(needsLoadAgain(runtime, state), `${runtime} ${state}`).toBe(want);
  });
});

describe('panel topology', () => {
  it('reads every field and drops what is not text', () => {
    const got = topologyOf({
      AppId: 'notes',
      State: 'running',
      Generation: 3n,
      GatewayBase: 'http://127.0.0.1:18080',
      PanelUrl: 'http://127.0.0.1:18080/plugin/notes/index.html?v=3',
      PluginListener: 'http://127.0.0.1:9000',
      AuthNotes: ['a', 7, 'b'],
      ExpectedCodes: ['GET  {PanelUrl} -> 200'],
    });
    expect(got).toEqual({
      AppId: 'notes',
      State: 'running',
      Generation: 3,
      GatewayBase: 'http://127.0.0.1:18080',
      PanelUrl: 'http://127.0.0.1:18080/plugin/notes/index.html?v=3',
      PluginListener: 'http://127.0.0.1:9000',
      AuthNotes: ['a', 'b'],
      ExpectedCodes: ['GET  {PanelUrl} -> 200'],
    });
    expect(topologyOf(null).PanelUrl).toBe('');
    expect(topologyOf({ Generation: 'x' }).Generation).toBe(0);
  });
});

describe('views opened by agents', () => {
  it('mounts the app an open_app_view names and nothing for other events', () => {
    expect(appViewToOpen({ Action: 'open_app_view', AppId: 'notes', ViewId: 'main' })).toBe('notes');
    expect(appViewToOpen({ Action: 'show_guide', AppId: 'notes' })).toBe('');
    expect(appViewToOpen({ Action: 'open_app_view' })).toBe('');
    expect(appViewToOpen(null)).toBe('');
  });
});
