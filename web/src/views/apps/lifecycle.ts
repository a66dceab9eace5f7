// Removing and reloading apps from the launcher: which records are in a
// clean-up state, which app is the program's own, and the reload request a
// package folder makes for a running script app.
import type { AppTile } from './launcher';
import { packageOf, type PackageFile, type PackageProblem } from './register';

// The record states a removal that stopped halfway leaves.
export const CLEANUP_STATES = ['unloading', 'unload_failed', 'protocol_cleanup_pending', 'cleanup_pending'] as const;

export function inCleanup(state: string): boolean {
  return (CLEANUP_STATES as readonly string[]).includes(state);
}

// An app the program carries itself ("builtin" origin).
export function isBuiltin(app: Pick<AppTile, 'Origin'>): boolean {
  return app.Origin === 'builtin';
}

// Only a running script app is reloaded from a folder; a native plug-in is
// rebuilt and reloaded from its project.
export function canReload(app: Pick<AppTile, 'Runtime' | 'State'>): boolean {
  return app.Runtime === 'zarvo' && app.State === 'running';
}

export type ReloadProblem = PackageProblem | 'otherApp' | 'badVersion' | 'badState';

export interface ReloadRequest {
  Id: string;
  EntryModule: string;
  Modules: Record<string, string>;
  Assets?: Record<string, string>;
  SchemaDescriptors?: Record<string, unknown>;
  CandidateManifest: Record<string, unknown>;
  ExpectedStateVersion?: number;
  MigratedState?: Record<string, unknown>;
}

// The reload request of a folder for the app, with the state version the
// user expects (empty: no check) and the state to migrate to (empty: the
// state is kept); or what keeps it from being one.
export function reloadOf(
  appId: string,
  files: PackageFile[],
  expectedVersion: string,
  migratedState: string,
): ReloadRequest | ReloadProblem {
  const pkg = packageOf(files);
  if (typeof pkg === 'string') return pkg;
  if (pkg.Manifest['Id'] !== appId) return 'otherApp';
  const req: ReloadRequest = {
    Id: appId,
    EntryModule: pkg.EntryModule,
    Modules: pkg.Modules,
    CandidateManifest: pkg.Manifest,
  };
  if (pkg.Assets) req.Assets = pkg.Assets;
  if (pkg.SchemaDescriptors) req.SchemaDescriptors = pkg.SchemaDescriptors;
  const v = expectedVersion.trim();
  if (v !== '') {
    if (!/^[0-9]+$/.test(v)) return 'badVersion';
    req.ExpectedStateVersion = Number(v);
  }
  const s = migratedState.trim();
  if (s !== '') {
    let parsed: unknown;
    try {
      parsed = JSON.parse(s);
    } catch {
      return 'badState';
    }
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return 'badState';
    if (Object.keys(parsed).length > 0) req.MigratedState = parsed as Record<string, unknown>;
  }
  return req;
}

export const RELOAD_PROBLEM_KEY = {
  noManifest: 'apps.registerNoManifest',
  badManifest: 'apps.registerBadManifest',
  otherApp: 'apps.reloadOtherApp',
  badVersion: 'apps.reloadBadVersion',
  badState: 'apps.reloadBadState',
} as const;

// What a reload changed: generation and state version before and after.
export interface ReloadOutcome {
  generationBefore: number;
  generationAfter: number;
  stateVersionBefore: number | null; // unknown before the first reload seen here
  stateVersionAfter: number;
}

export function outcomeOf(resp: unknown, generationBefore: number, stateVersionBefore: number | null): ReloadOutcome {
  const o = (resp && typeof resp === 'object' ? resp : {}) as Record<string, unknown>;
  const status = (o['Status'] && typeof o['Status'] === 'object' ? o['Status'] : {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v ?? 0) || 0);
  return {
    generationBefore,
    generationAfter: num(status['Generation']),
    stateVersionBefore,
    stateVersionAfter: num(o['StateVersion']),
  };
}
