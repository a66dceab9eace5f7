// The language the page starts in: the user's choice wins, else the
// program's `locale` setting as the program names it, else the default.
import { describe, expect, it } from 'vitest';
import { DEFAULT_LOCALE, startLocale } from '../../src/i18n';

describe('start locale', () => {
  it.each([
    [null, 'en-US', 'en'],
    [null, 'zh-CN', 'zh-CN'],
    [null, 'EN', 'en'],
    [null, 'fr-FR', DEFAULT_LOCALE],
    [null, '', DEFAULT_LOCALE],
    ['zh-CN', 'en-US', 'zh-CN'],
    ['en', 'zh-CN', 'en'],
  ] as const)('chosen %s, program %s: %s', (chosen, program, want) => expect(startLocale(chosen, program)).toBe(want));
});
