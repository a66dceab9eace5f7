// The page's load budget, checked on every build: the JavaScript a browser
// fetches before the sign-in form shows (the entry, what it imports, and
// the larger of the two catalogues, since either language may start) must
// stay within FIRST_LOAD_BUDGET bytes gzip, and that plus the board's own
// chunks within BOARD_BUDGET. Everything else loads when its view is
// opened, so it is not counted. A build past a budget fails, naming the
// chunks that make up the load.
import { gzipSync } from 'node:zlib';

// Kilobytes of 1000 bytes, as the build's own report counts them.
export const FIRST_LOAD_BUDGET = 150_000;
export const BOARD_BUDGET = 250_000;

// The parts of a bundle's output chunk the check reads.
export interface ChunkInfo {
  type: 'chunk' | 'asset';
  fileName: string;
  isEntry?: boolean;
  facadeModuleId?: string | null;
  moduleIds?: readonly string[];
  imports?: readonly string[];
  code?: string;
}

export type Bundle = Record<string, ChunkInfo>;

// A load: the chunks it fetches (sorted) and their gzip bytes together.
export interface Load {
  files: string[];
  gzip: number;
}

export interface LoadSizes {
  firstLoad: Load;
  board: Load;
}

const CATALOGUE = /\/src\/i18n\/(en|zh-CN)\.ts$/;
const BOARD = /\/src\/views\/board\/Board\.tsx$/;

function chunks(bundle: Bundle): ChunkInfo[] {
  return Object.values(bundle).filter((c) => c.type === 'chunk');
}

// The chunks and everything they import statically.
function closure(bundle: Bundle, roots: readonly ChunkInfo[], into = new Set<string>()): Set<string> {
  const walk = (c: ChunkInfo) => {
    if (into.has(c.fileName)) return;
    into.add(c.fileName);
    for (const f of c.imports ?? []) {
      const next = bundle[f];
      if (next) walk(next);
    }
  };
  roots.forEach(walk);
  return into;
}

const gzipped = new Map<string, number>();
function gzipSize(c: ChunkInfo): number {
  const code = c.code ?? '';
  let n = gzipped.get(code);
  if (n === undefined) {
    n = gzipSync(code).length;
    gzipped.set(code, n);
  }
  return n;
}

function loadOf(bundle: Bundle, files: Set<string>): Load {
  const sorted = [...files].sort();
  return { files: sorted, gzip: sorted.reduce((sum, f) => sum + gzipSize(bundle[f]!), 0) };
}

export function loadSizes(bundle: Bundle): LoadSizes {
  const all = chunks(bundle);
  const entry = closure(
    bundle,
    all.filter((c) => c.isEntry),
  );
  // The larger catalogue, with whatever it imports that the entry has not.
  let first = entry;
  for (const cat of all.filter((c) => (c.moduleIds ?? []).some((id) => CATALOGUE.test(id)))) {
    const withCat = closure(bundle, [cat], new Set(entry));
    if (loadOf(bundle, withCat).gzip > loadOf(bundle, first).gzip) first = withCat;
  }
  const board = closure(
    bundle,
    all.filter((c) => BOARD.test(c.facadeModuleId ?? '')),
    new Set(first),
  );
  return { firstLoad: loadOf(bundle, first), board: loadOf(bundle, board) };
}

function kb(n: number): string {
  return `${(n / 1000).toFixed(1)} KB`;
}

// The sentence the build prints.
export function describeSizes(s: LoadSizes): string {
  return `page load: ${kb(s.firstLoad.gzip)} gzip of JS before sign-in (budget ${kb(FIRST_LOAD_BUDGET)}), ${kb(s.board.gzip)} to the board (budget ${kb(BOARD_BUDGET)})`;
}

// Why the build must fail, or null when both loads are within budget.
export function budgetProblem(s: LoadSizes): string | null {
  if (s.firstLoad.gzip > FIRST_LOAD_BUDGET) {
    return `the first load is ${kb(s.firstLoad.gzip)} gzip, past its budget of ${kb(FIRST_LOAD_BUDGET)}: ${s.firstLoad.files.join(', ')}; load the view that grew on demand`;
  }
  if (s.board.gzip > BOARD_BUDGET) {
    return `the load to the board is ${kb(s.board.gzip)} gzip, past its budget of ${kb(BOARD_BUDGET)}: ${s.board.files.join(', ')}`;
  }
  return null;
}

// The Vite plug-in: prints the sizes and fails the build past a budget.
export function bundleBudget() {
  return {
    name: 'quillnest-bundle-budget',
    apply: 'build' as const,
    generateBundle(this: { error: (msg: string) => never }, _options: unknown, bundle: Bundle) {
      const sizes = loadSizes(bundle);
      console.log(describeSizes(sizes));
      const problem = budgetProblem(sizes);
      if (problem) this.error(problem);
    },
  };
}
