// "Register app…": a package folder chosen in the page, read into the
// in-memory package the registry registers. The folder holds
// app.manifest.json at its top and the module sources; every other file
// is an asset. Hidden files, the signature files and the generator's own
// files are left out, as the package reader on the host leaves them out.

// One file of the chosen folder: its path below the folder, "/"-separated.
export interface PackageFile {
  path: string;
  bytes: Uint8Array;
}

export type PackageProblem = 'noManifest' | 'badManifest';

export interface RegisterRequest {
  Manifest: Record<string, unknown>;
  EntryModule: string;
  Modules: Record<string, string>;
  Assets?: Record<string, string>; // base64, as the wire carries bytes
  SchemaDescriptors?: Record<string, unknown>;
}

const MANIFEST = 'app.manifest.json';
const DESCRIPTORS = 'app.descriptors.json';
const MODULE_SUFFIXES = ['.zarvo', '.zs', '.go'];
const SKIPPED = new Set([MANIFEST, 'PACKAGE.sig', 'PACKAGE.pub']);
const EXCLUDED_ASSETS = new Set([
  'go.sum',
  'client.gen.ts',
  'main.gen.go',
  'schemas_gen.go',
  DESCRIPTORS,
  '.appdef',
  'go.work',
  'go.work.sum',
]);

// The path below the chosen folder: a browser names each file with the
// folder's own name in front.
export function relativePath(webkitRelativePath: string): string {
  const p = webkitRelativePath.replace(/\\/g, '/');
  const slash = p.indexOf('/');
  return slash < 0 ? p : p.slice(slash + 1);
}

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function hidden(path: string): boolean {
  return path.split('/').some((seg) => seg.startsWith('.'));
}

// The request of the folder's files, or what keeps it from being one.
export function packageOf(files: PackageFile[]): RegisterRequest | PackageProblem {
  // Texts are read as the program reads the same files: a leading U+FEFF is
  // kept, so a module's source and the package's hash come out alike.
  const text = new TextDecoder('utf-8', { ignoreBOM: true });
  const manifestFile = files.find((f) => f.path === MANIFEST);
  if (!manifestFile) return 'noManifest';
  let manifest: unknown;
  try {
    manifest = JSON.parse(text.decode(manifestFile.bytes));
  } catch {
    return 'badManifest';
  }
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) return 'badManifest';
  const m = manifest as Record<string, unknown>;
  const native = m['Runtime'] === 'native';
  const req: RegisterRequest = { Manifest: m, EntryModule: native ? 'main.gen.go' : 'main.zarvo', Modules: {} };
  const assets: Record<string, string> = {};
  for (const f of files) {
    if (SKIPPED.has(f.path) || hidden(f.path)) continue;
    if (f.path === DESCRIPTORS) {
      try {
        const d = JSON.parse(text.decode(f.bytes)) as unknown;
        if (d && typeof d === 'object' && !Array.isArray(d)) req.SchemaDescriptors = d as Record<string, unknown>;
      } catch {
        return 'badManifest';
      }
      continue;
    }
    if (MODULE_SUFFIXES.some((s) => f.path.endsWith(s))) {
      req.Modules[f.path] = text.decode(f.bytes);
    } else if (!EXCLUDED_ASSETS.has(f.path)) {
      assets[f.path] = base64(f.bytes);
    }
  }
  if (Object.keys(assets).length > 0) req.Assets = assets;
  return req;
}

export const PROBLEM_KEY = {
  noManifest: 'apps.registerNoManifest',
  badManifest: 'apps.registerBadManifest',
} as const;
