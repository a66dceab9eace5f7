// The install state Settings → "Language servers" shows per language: what
// lsp.status found (installed, version, managed or from the search path,
// where) and, while an install runs, its progress from the
// "lsp.install_progress" events.
import type { Translate } from '../../i18n';

export const LSP_INSTALL_PROGRESS = { service: 'lsp', kind: 'lsp.install_progress' } as const;

export interface InstallState {
  Language: string;
  Installed: boolean;
  Version?: string;
  BinaryPath?: string;
  DownloadSource?: string;
}

export interface Progress {
  state: 'running' | 'done' | 'failed';
  percent: number;
  error: string;
}

// An event's payload as progress; null for anything else.
export function progressOf(v: unknown): { language: string; progress: Progress } | null {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as { Language?: unknown; State?: unknown; Percent?: unknown; Error?: unknown };
  if (typeof e.Language !== 'string' || !e.Language) return null;
  if (e.State !== 'running' && e.State !== 'done' && e.State !== 'failed') return null;
  const percent = typeof e.Percent === 'number' ? Math.max(0, Math.min(100, Math.round(e.Percent))) : 0;
  return {
    language: e.Language,
    progress: { state: e.State, percent, error: typeof e.Error === 'string' ? e.Error : '' },
  };
}

// The next progress of a language: percentages only rise while an install
// runs; a new "running" after an end starts afresh.
export function nextProgress(prev: Progress | undefined, next: Progress): Progress {
  if (prev && prev.state === 'running' && next.state === 'running') {
    return { ...next, percent: Math.max(prev.percent, next.percent) };
  }
  return next;
}

// "managed 1.1.413", "PATH", or "not installed".
export function installText(s: InstallState | undefined, t: Translate): string {
  if (!s || !s.Installed) return t('lsp.install.missing');
  if (s.DownloadSource === 'managed') {
    return s.Version ? t('lsp.install.managedVersion', { version: s.Version }) : t('lsp.install.managed');
  }
  return t('lsp.install.path');
}

// Merges the answer of status read number `seq` into the shown states: a
// language takes it unless a later read already answered for it. `stamps`
// (language to read number) is updated in place.
export function mergeStatus(
  prev: Record<string, InstallState>,
  stamps: Record<string, number>,
  answer: InstallState[],
  seq: number,
): Record<string, InstallState> {
  const next = { ...prev };
  for (const s of answer) {
    if ((stamps[s.Language] ?? 0) > seq) continue;
    stamps[s.Language] = seq;
    next[s.Language] = s;
  }
  return next;
}
