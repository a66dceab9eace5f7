// Settings' language-server install state: the progress events read from
// their payload, percentages that only rise while an install runs, and the
// state in the user's language.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { installText, mergeStatus, nextProgress, progressOf } from '../../src/views/settings/lsp_install_model';

describe('progressOf', () => {
  it.each([
    [{ Language: 'python', State: 'running', Percent: 42 }, { language: 'python', progress: { state: 'running', percent: 42, error: '' } }],
    [{ Language: 'cpp', State: 'failed', Percent: 0, Error: 'sha256 mismatch' }, { language: 'cpp', progress: { state: 'failed', percent: 0, error: 'sha256 mismatch' } }],
    [{ Language: 'go', State: 'done', Percent: 140 }, { language: 'go', progress: { state: 'done', percent: 100, error: '' } }],
    [{ Language: 'go', State: 'paused', Percent: 1 }, null],
    [{ State: 'done' }, null],
    ['done', null],
  ])('%j', (payload, want) => expect(progressOf(payload)).toEqual(want));
});

describe('nextProgress', () => {
  it('never goes back while running, and starts afresh after an end', () => {
    const running = { state: 'running', percent: 50, error: '' } as const;
    expect(nextProgress(running, { state: 'running', percent: 10, error: '' }).percent).toBe(50);
    expect(nextProgress(running, { state: 'done', percent: 100, error: '' }).state).toBe('done');
    const failed = { state: 'failed', percent: 0, error: 'x' } as const;
    expect(nextProgress(failed, { state: 'running', percent: 0, error: '' })).toEqual({ state: 'running', percent: 0, error: '' });
  });
});

describe('installText', () => {
  it.each([
    ['en', { Language: 'python', Installed: true, Version: '1.1.413', DownloadSource: 'managed' }, 'managed 1.1.413'],
    ['zh-CN', { Language: 'python', Installed: true, Version: '1.1.413', DownloadSource: 'managed' }, '托管 1.1.413'],
    ['en', { Language: 'cpp', Installed: true, BinaryPath: '/usr/bin/clangd', DownloadSource: 'path' }, 'PATH'],
    ['en', { Language: 'rust', Installed: false }, 'not installed'],
    ['zh-CN', undefined, '未安装'],
  ] as const)('%s %j', (locale, state, want) => expect(installText(state, translator(locale))).toBe(want));
});

describe('mergeStatus', () => {
  it('keeps the newer read of a language when an older one answers late', () => {
    const stamps: Record<string, number> = {};
    const managed = { Language: 'python', Installed: true, Version: '1.1.413', DownloadSource: 'managed' };
    let shown = mergeStatus({}, stamps, [managed], 2);
    shown = mergeStatus(shown, stamps, [{ Language: 'python', Installed: false }, { Language: 'go', Installed: true }], 1);
    expect(shown.python).toEqual(managed);
    expect(shown.go?.Installed).toBe(true);
  });
});
