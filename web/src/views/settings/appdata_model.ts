// Settings → App data: the data folders of plug-in apps as the plug-in host
// reports them, and sizes said the way a person reads them.

export const APPDATA_CALLS = {
  usage: 'pluginhost.appdata_usage',
  purge: 'pluginhost.state_purge',
} as const;

export interface AppDataItem {
  pluginId: string;
  dataDir: string;
  bytes: number;
  files: number;
  loaded: boolean;
}

export interface AppDataUsage {
  items: AppDataItem[];
  totalBytes: number;
  softLimitBytes: number;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The reply of "pluginhost.appdata_usage"; anything missing reads as empty.
export function usageOf(v: unknown): AppDataUsage {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const items = Array.isArray(o['Items']) ? (o['Items'] as unknown[]) : [];
  return {
    items: items.map((raw) => {
      const i = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      return {
        pluginId: typeof i['PluginId'] === 'string' ? (i['PluginId'] as string) : '',
        dataDir: typeof i['DataDir'] === 'string' ? (i['DataDir'] as string) : '',
        bytes: num(i['Bytes']),
        files: num(i['Files']),
        loaded: i['Loaded'] === true,
      };
    }),
    totalBytes: num(o['TotalBytes']),
    softLimitBytes: num(o['SoftLimitBytes']),
  };
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// 0 B, 512 B, 1.5 KiB, 1 GiB: one decimal below ten of a unit, none above.
export function formatBytes(bytes: number): string {
  let v = Math.max(0, bytes);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const shown = u === 0 || v >= 10 ? Math.round(v).toString() : (Math.round(v * 10) / 10).toString();
  return `${shown} ${UNITS[u]}`;
}

// How full the soft limit is, 0 to 100 (more when over it).
export function percentOfLimit(usage: AppDataUsage): number {
  if (usage.softLimitBytes <= 0) return 0;
  return Math.round((usage.totalBytes / usage.softLimitBytes) * 100);
}
