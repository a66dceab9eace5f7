// Removing and reloading apps from the launcher: the clean-up states, the
// built-in badge and the reload request a folder makes.
import { describe, expect, it } from 'vitest';
import { tileOf } from '../../src/views/apps/launcher';
import { canReload, inCleanup, isBuiltin, outcomeOf, reloadOf } from '../../src/views/apps/lifecycle';
import type { PackageFile } from '../../src/views/apps/register';

const enc = new TextEncoder();
const file = (path: string, text: string): PackageFile => ({ path, bytes: enc.encode(text) });
const folder = (id: string) => [
  file('app.manifest.json', JSON.stringify({ Id: id, Runtime: 'zarvo', Version: '2.0.0' })),
  file('main.zarvo', 'export fun ping(): string { return "v2" }'),
  file('index.html', '<p/>'),
];

describe('clean-up states and origin', () => {
  it('names exactly the four states a halfway removal leaves', () => {
    const cases: [string, boolean][] = [
      ['unloading', true],
      ['unload_failed', true],
      ['protocol_cleanup_pending', true],
      ['cleanup_pending', true],
      ['running', false],
      ['unload_pending', false],
      ['failed', false],
      ['', false],
    ];
    for (const [state, want] of cases) expect(inCleanup(state), state).toBe(want);
  });
  it('badges an app by its origin, not its id', () => {
    expect(isBuiltin(tileOf({ Id: 'builtin.zarvocall', Origin: 'builtin' })!)).toBe(true);
    expect(isBuiltin(tileOf({ Id: 'builtin.zarvocall', Origin: 'user' })!)).toBe(false);
    expect(isBuiltin(tileOf({ Id: 'builtin.zarvocall' })!)).toBe(false);
  });
  it('reloads running script apps only', () => {
    expect(canReload({ Runtime: 'zarvo', State: 'running' })).toBe(true);
    expect(canReload({ Runtime: 'zarvo', State: 'failed' })).toBe(false);
    expect(canReload({ Runtime: 'native', State: 'running' })).toBe(false);
  });
});

describe('reloadOf', () => {
  it('sends the package with its manifest as the candidate, and nothing else unless asked', () => {
    expect(reloadOf('notes', folder('notes'), '', '')).toEqual({
      Id: 'notes',
      EntryModule: 'main.zarvo',
      Modules: { 'main.zarvo': 'export fun ping(): string { return "v2" }' },
      Assets: { 'index.html': btoa('<p/>') },
      CandidateManifest: { Id: 'notes', Runtime: 'zarvo', Version: '2.0.0' },
    });
  });
  it('adds the expected state version and the state to migrate to', () => {
    const req = reloadOf('notes', folder('notes'), ' 3 ', '{"count": 2}');
    expect(req).toMatchObject({ ExpectedStateVersion: 3, MigratedState: { count: 2 } });
    expect(reloadOf('notes', folder('notes'), '', '{}')).not.toHaveProperty('MigratedState');
  });
  it('refuses what would not be this app or not a valid request', () => {
    const cases: [string, PackageFile[], string, string, string][] = [
      ['another app', folder('other'), '', '', 'otherApp'],
      ['no manifest', [file('main.zarvo', 'x')], '', '', 'noManifest'],
      ['a negative version', folder('notes'), '-1', '', 'badVersion'],
      ['a fractional version', folder('notes'), '1.5', '', 'badVersion'],
      ['state not JSON', folder('notes'), '', '{count', 'badState'],
      ['state a list', folder('notes'), '', '[1]', 'badState'],
    ];
    for (const [name, files, version, state, want] of cases) {
      expect(reloadOf('notes', files, version, state), name).toBe(want);
    }
  });
});

describe('outcomeOf', () => {
  it('reads the generation and state version of the reply', () => {
    expect(outcomeOf({ Status: { Generation: 3 }, StateVersion: 2 }, 2, null)).toEqual({
      generationBefore: 2,
      generationAfter: 3,
      stateVersionBefore: null,
      stateVersionAfter: 2,
    });
  });
});
