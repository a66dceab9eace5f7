// Settings → App data's model: the usage reply read defensively, sizes in
// binary units and the share of the soft limit.
import { describe, expect, it } from 'vitest';
import { formatBytes, percentOfLimit, usageOf } from '../../src/views/settings/appdata_model';

describe('usageOf', () => {
  it('reads the items and totals, and missing members as empty', () => {
    const u = usageOf({
      Items: [
        { PluginId: 'notes', DataDir: '/a/.vadaduvaz/appdata', Bytes: 600, Files: 3, Loaded: true },
        { PluginId: 'gone', DataDir: '/b', Bytes: 0, Files: 0 },
      ],
      TotalBytes: 600,
      SoftLimitBytes: 1073741824,
    });
    expect(u.items).toEqual([
      { pluginId: 'notes', dataDir: '/a/.vadaduvaz/appdata', bytes: 600, files: 3, loaded: true },
      { pluginId: 'gone', dataDir: '/b', bytes: 0, files: 0, loaded: false },
    ]);
    expect(u.totalBytes).toBe(600);
    expect(usageOf(null)).toEqual({ items: [], totalBytes: 0, softLimitBytes: 0 });
    expect(usageOf({ Items: 'no', TotalBytes: 'x' })).toEqual({ items: [], totalBytes: 0, softLimitBytes: 0 });
  });
});

describe('formatBytes', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [600, '600 B'],
    [1536, '1.5 KiB'],
    [10 * 1024, '10 KiB'],
    [1073741824, '1 GiB'],
    [-5, '0 B'],
  ];
  it.each(cases)('%d bytes read as %s', (bytes, want) => expect(formatBytes(bytes)).toBe(want));
});

describe('percentOfLimit', () => {
  it('is the share of the soft limit, and 0 without one', () => {
    expect(percentOfLimit({ items: [], totalBytes: 536870912, softLimitBytes: 1073741824 })).toBe(50);
    expect(percentOfLimit({ items: [], totalBytes: 5, softLimitBytes: 0 })).toBe(0);
  });
});
