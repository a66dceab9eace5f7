// The saved theme: read with the desktop window's rules, saved without
// losing the account's other preferences, and edited through the settings
// form.
import { describe, expect, it } from 'vitest';
import { THEME_PREFERENCE, parseTheme, preferencesOf, savePayload, themeText, type Theme } from '../../src/ui/theme';
import { accentOf, formOf, fromForm } from '../../src/views/settings/theme_model';

describe('parseTheme', () => {
  it.each([
    ['{"mode":"dark","hue":210.4}', { mode: 'dark', hue: 210 }],
    ['{"mode":"light","hue":360.4}', { mode: 'light', hue: 360 }],
    ['{"mode":"light","hue":360.5}', { mode: 'light' }],
    ['{"mode":"light","hue":-0.6}', { mode: 'light' }],
    ['{"mode":"light","hue":0.5}', { mode: 'light', hue: 1 }],
    ['{"mode":"dark","fontSize":16,"other":true}', { mode: 'dark', fontSize: 16 }],
    ['{"mode":"dark","fontSize":null,"hue":null}', { mode: 'dark' }],
    ['{"mode":"Dark"}', null],
    ['{"mode":"dark","fontSize":"16"}', null],
    ['{"mode":"dark","hue":"210"}', null],
    ['{"fontSize":16}', null],
    ['["dark"]', null],
    ['not json', null],
    ['', null],
  ] as const)('%s', (text, want) => expect(parseTheme(text)).toEqual(want));

  it('reads the window global as an object too', () => {
    expect(parseTheme({ mode: 'dark', hue: 30 })).toEqual({ mode: 'dark', hue: 30 });
    expect(parseTheme(undefined)).toBeNull();
  });

  it('reads back what it saves', () => {
    for (const t of [{ mode: 'dark', hue: 0, fontSize: 18 }, { mode: 'light' }] as Theme[]) {
      expect(parseTheme(themeText(t))).toEqual(t);
    }
  });
});

describe('saving the theme', () => {
  it('keeps every other preference and the account, and replaces the old theme', () => {
    const prefs = preferencesOf({
      AccountID: 'root',
      Version: 3,
      Preferences: { 'shell.kind': 'bash', [THEME_PREFERENCE]: '{"mode":"light"}' },
    });
    expect(savePayload(prefs, { mode: 'dark', hue: 142 })).toEqual({
      AccountId: 'root',
      Version: 3,
      Preferences: { 'shell.kind': 'bash', [THEME_PREFERENCE]: '{"mode":"dark","hue":142}' },
    });
  });

  it('starts a table when none is stored', () => {
    expect(savePayload(preferencesOf({}), { mode: 'dark' })).toEqual({
      AccountId: '',
      Version: 0,
      Preferences: { [THEME_PREFERENCE]: '{"mode":"dark"}' },
    });
  });
});

describe('the theme form', () => {
  it.each([
    [{ mode: 'light' }, 'default'],
    [{ mode: 'dark', hue: 142, fontSize: 16 }, 'green'],
    // A hue saved elsewhere is kept as it is.
    [{ mode: 'dark', hue: 210 }, 'custom'],
  ] as [Theme, string][])('%j shows the accent %s and saves back the same', (theme, accent) => {
    const form = formOf(theme);
    expect(form.accent).toBe(accent);
    expect(accentOf(form)).toBe(theme.hue ?? null);
    expect(fromForm(form)).toEqual(theme);
  });

  it('saves the choices made', () => {
    const form = { ...formOf({ mode: 'light', hue: 210 }), mode: 'dark' as const, accent: 'default', fontSize: '18' };
    expect(fromForm(form)).toEqual({ mode: 'dark', fontSize: 18 });
  });
});
