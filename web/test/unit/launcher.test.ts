// The launcher's logic: statuses read as tiles, the badge of each record
// state, the icon a tile shows, the audit ring newest first with the zero
// time left blank, and the icon catalogue's entries.
import { describe, expect, it } from 'vitest';
import { iconFor } from '../../src/views/apps/icons';
import {
  KNOWN_STATES,
  auditRowsOf,
  auditTime,
  badgeKind,
  iconEntriesOf,
  isAdmin,
  tileIcon,
  tilesOf,
} from '../../src/views/apps/launcher';

const listed = {
  Items: [
    {
      Id: 'notes',
      Name: 'Notes',
      Runtime: 'zarvo',
      State: 'running',
      Version: '1.2.0',
      Generation: 3,
      Callables: [{ Id: 'add', Description: 'Adds a note' }],
      Events: [{ Id: 'saved' }],
      Entrypoints: [{ Kind: 'view', Id: 'main', Title: 'Notes' }],
      Bundles: [{ Title: 'Files', Icon: ' ' }, { Title: 'More', Icon: 'file-text' }],
      GrantedCapabilities: ['fs.read'],
      Dependencies: [{ Id: 'viewer', Version: '' }],
      Dependents: ['board'],
    },
    { Name: 'no id' },
    { Id: 'bare', State: '' },
  ],
};

describe('tiles', () => {
  it('reads statuses in their order and skips entries without an id', () => {
    const tiles = tilesOf(listed);
    expect(tiles.map((t) => t.ID)).toEqual(['notes', 'bare']);
    const notes = tiles[0]!;
    expect(notes.Generation).toBe(3);
    expect(notes.Callables).toEqual([{ ID: 'add', Description: 'Adds a note' }]);
    expect(notes.Events).toEqual(['saved']);
    expect(notes.Dependencies).toEqual(['viewer']);
    expect(notes.Dependents).toEqual(['board']);
    expect(tileIcon(notes)).toBe('file-text');
    const bare = tiles[1]!;
    expect(bare.State).toBe('registered');
    expect(bare.Name).toBe('bare');
    expect(tileIcon(bare)).toBe('package');
    expect(tilesOf(null)).toEqual([]);
  });

  it('gives every record state a badge', () => {
    const kinds = Object.fromEntries(KNOWN_STATES.map((s) => [s, badgeKind(s)]));
    expect(kinds).toEqual({
      registered: 'registered',
      starting: 'pending',
      running: 'live',
      active: 'live',
      stopped: 'stopped',
      failed: 'failed',
      restart_pending: 'pending',
      unload_pending: 'pending',
      unloading: 'cleanup',
      unload_failed: 'failed',
      cleanup_pending: 'cleanup',
      protocol_cleanup_pending: 'cleanup',
      crashed: 'failed',
    });
    expect(badgeKind('something new')).toBe('registered');
  });
});

describe('icons', () => {
  it('draws spider as the bug and unknown names as the package', () => {
    expect(iconFor('spider')).toBe(iconFor('bug'));
    expect(iconFor('icon.png')).toBe(iconFor('package'));
    expect(iconFor('file-json')).not.toBe(iconFor('package'));
  });

  it('reads catalogue entries', () => {
    expect(iconEntriesOf({ Items: [{ Name: 'zap', Label: 'Zap', Keywords: ['fast'], Category: 'status' }, {}] })).toEqual([
      { Name: 'zap', Label: 'Zap', Keywords: ['fast'], Category: 'status' },
    ]);
  });
});

describe('audit', () => {
  it('lists the newest first and leaves the zero time blank', () => {
    const rows = auditRowsOf([
      { Time: '0001-01-01T00:00:00Z', AppID: 'a', Callable: 'register', Allowed: true },
      { Time: '2026-12-29T03:00:00.5Z', AppID: 'b', Callable: 'load_migration', Allowed: true },
    ]);
    expect(rows.map((r) => r.AppID)).toEqual(['b', 'a']);
    expect(auditTime(rows[1]!.Time)).toBe('');
    expect(auditTime(rows[0]!.Time)).toBe('2026-12-29 03:00:00');
    expect(auditRowsOf(null)).toEqual([]);
  });

  it('knows an administrator by the role', () => {
    expect(isAdmin({ Roles: ['viewer', 'admin'] })).toBe(true);
    expect(isAdmin({ Roles: ['viewer'] })).toBe(false);
    expect(isAdmin(null)).toBe(false);
  });
});
