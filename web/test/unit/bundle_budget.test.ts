// The build's load budget: which chunks count towards the first load and
// the board, and that a build past either budget is refused.
import { randomBytes } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { BOARD_BUDGET, FIRST_LOAD_BUDGET, budgetProblem, loadSizes, type Bundle, type ChunkInfo } from '../../bundle_budget';

// Code that does not compress, so that sizes add up as chunks are added.
function code(bytes: number): string {
  return randomBytes(bytes).toString('base64');
}

function chunk(fileName: string, c: Partial<ChunkInfo> & { code: string }): ChunkInfo {
  return { type: 'chunk', fileName, ...c };
}

function bundleOf(...cs: ChunkInfo[]): Bundle {
  return Object.fromEntries(cs.map((c) => [c.fileName, c]));
}

const gz = (b: Bundle, files: string[]) => files.reduce((n, f) => n + gzipSync(b[f]!.code!).length, 0);

// An entry with a shared chunk, two catalogues (zh-CN the larger), the
// board with a chunk of its own and one it shares with the entry, and a
// large view that only loads when opened.
function page(entryBytes: number, boardBytes = 1000): Bundle {
  return bundleOf(
    chunk('index.js', { isEntry: true, imports: ['react.js'], code: code(entryBytes), moduleIds: ['/w/src/App.tsx'] }),
    chunk('react.js', { code: code(2000) }),
    chunk('en.js', { code: code(3000), moduleIds: ['/w/src/i18n/en.ts'] }),
    chunk('zh-CN.js', { code: code(4000), moduleIds: ['/w/src/i18n/zh-CN.ts'] }),
    chunk('Board.js', {
      facadeModuleId: '/w/src/views/board/Board.tsx',
      imports: ['react.js', 'notice.js'],
      code: code(boardBytes),
    }),
    chunk('notice.js', { code: code(500) }),
    chunk('Terminal.js', { facadeModuleId: '/w/src/views/terminal/TerminalPane.tsx', code: code(300_000) }),
    { type: 'asset', fileName: 'index.css' },
  );
}

describe('load sizes', () => {
  it('count the entry, its imports and the larger catalogue first, then the board', () => {
    const b = page(5000);
    const s = loadSizes(b);
    expect(s.firstLoad.files).toEqual(['index.js', 'react.js', 'zh-CN.js']);
    expect(s.firstLoad.gzip).toBe(gz(b, s.firstLoad.files));
    expect(s.board.files).toEqual(['Board.js', 'index.js', 'notice.js', 'react.js', 'zh-CN.js']);
    expect(s.board.gzip).toBe(gz(b, s.board.files));
    expect(budgetProblem(s)).toBeNull();
  });

  it.each([
    // [entry bytes, board bytes, the refusal's start, or null]
    [100_000, 1000, null],
    [150_000, 1000, 'the first load is'],
    [50_000, 200_000, 'the load to the board is'],
  ] as const)('an entry of %i bytes and a board of %i bytes: %s', (entry, board, refusal) => {
    const s = loadSizes(page(entry, board));
    const problem = budgetProblem(s);
    if (refusal === null) {
      expect(s.firstLoad.gzip).toBeLessThanOrEqual(FIRST_LOAD_BUDGET);
      expect(s.board.gzip).toBeLessThanOrEqual(BOARD_BUDGET);
      expect(problem).toBeNull();
    } else {
      expect(problem).toMatch(new RegExp(`^${refusal}`));
      expect(problem).toContain('index.js');
      expect(problem).not.toContain('Terminal.js');
    }
  });
});
