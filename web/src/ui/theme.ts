// The page's theme: light or dark, the accent's hue and the base font
// size. It is one of the account's preferences, a JSON text under
// THEME_PREFERENCE, read with the same rules as the desktop window reads
// it before its first paint. The page starts in the theme the window
// handed it, else in the one this browser last showed, and once signed in
// takes the saved one; the theme in force is on the document (data-theme,
// --hue, --font-size) and kept here for whoever must pass it on, such as a
// plug-in's panel.
import { useEffect, useSyncExternalStore } from 'react';
import { CALLS, type Gateway } from '../gateway/api';

export const THEME_PREFERENCE = 'theme.ai-shell.v1';
// The global the desktop window's start-up script sets.
const WINDOW_THEME = '__QUILLNEST_THEME__';
const CACHE_KEY = 'qn.theme';

export type ThemeMode = 'light' | 'dark';
export const THEME_MODES: readonly ThemeMode[] = ['light', 'dark'];

export interface Theme {
  mode: ThemeMode;
  // Pixels; absent: the page's own size.
  fontSize?: number;
  // Degrees, a whole number from 0 to 360; absent: the page's own accent.
  hue?: number;
}

export const DEFAULT_THEME: Theme = { mode: 'light' };
// The sizes the page offers and applies; a saved size outside is clamped.
export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 20;

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

// The theme a preference's value gives (a JSON text or the object itself),
// or null for one that is not a theme: the mode must be exactly "dark" or
// "light", a font size or hue present must be a number; a hue that rounds
// to outside 0..360 is left out.
export function parseTheme(value: unknown): Theme | null {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v) as unknown;
    } catch {
      return null;
    }
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (o['mode'] !== 'dark' && o['mode'] !== 'light') return null;
  const theme: Theme = { mode: o['mode'] };
  const font = o['fontSize'];
  if (font !== undefined && font !== null) {
    if (!isNumber(font)) return null;
    theme.fontSize = font;
  }
  const hue = o['hue'];
  if (hue !== undefined && hue !== null) {
    if (!isNumber(hue)) return null;
    // Halves away from zero, as the window rounds them.
    const rounded = Math.sign(hue) * Math.round(Math.abs(hue));
    if (rounded >= 0 && rounded <= 360) theme.hue = rounded;
  }
  return theme;
}

// The preference's value for a theme.
export function themeText(theme: Theme): string {
  const out: Record<string, unknown> = { mode: theme.mode };
  if (theme.fontSize !== undefined) out['fontSize'] = theme.fontSize;
  if (theme.hue !== undefined) out['hue'] = theme.hue;
  return JSON.stringify(out);
}

export function clampFontSize(px: number): number {
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(px)));
}

// Puts the theme on the document: the style sheet does the rest.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-theme', theme.mode);
  if (theme.hue !== undefined) root.style.setProperty('--hue', String(theme.hue));
  else root.style.removeProperty('--hue');
  if (theme.fontSize !== undefined) root.style.setProperty('--font-size', `${clampFontSize(theme.fontSize)}px`);
  else root.style.removeProperty('--font-size');
}

// The theme to paint first: the window's, else this browser's last one.
export function startTheme(): Theme {
  const fromWindow = parseTheme((window as unknown as Record<string, unknown>)[WINDOW_THEME]);
  if (fromWindow) return fromWindow;
  try {
    return parseTheme(localStorage.getItem(CACHE_KEY)) ?? DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

// Starts the page in the theme to paint first, and follows a theme that
// another tab of this browser puts in force.
export function startThemes(): void {
  setTheme(startTheme());
  addEventListener('storage', (e) => {
    if (e.key !== CACHE_KEY) return;
    const theme = parseTheme(e.newValue);
    if (theme) show(theme);
  });
}

// The theme in force, and who listens for a change of it.
let current: Theme = DEFAULT_THEME;
// Counts the changes, so that a slow read does not undo a later choice.
let changes = 0;
const listeners = new Set<() => void>();

export function currentTheme(): Theme {
  return current;
}

// Makes the theme the one in force: on the document, remembered for the
// next start in this browser (and so told to its other tabs), and told to
// every listener.
export function setTheme(theme: Theme): void {
  show(theme);
  try {
    localStorage.setItem(CACHE_KEY, themeText(theme));
  } catch {
    // A browser that keeps nothing starts light next time.
  }
}

function show(theme: Theme): void {
  current = theme;
  changes++;
  applyTheme(theme);
  listeners.forEach((l) => l());
}

export function onThemeChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useTheme(): Theme {
  return useSyncExternalStore(onThemeChange, currentTheme);
}

// The account's preferences as the workspace answers them.
export interface Preferences {
  accountId: string;
  version: number;
  values: Record<string, string>;
}

export function preferencesOf(v: unknown): Preferences {
  const o = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const raw = (o['Preferences'] && typeof o['Preferences'] === 'object' ? o['Preferences'] : {}) as Record<string, unknown>;
  const values: Record<string, string> = {};
  for (const [k, x] of Object.entries(raw)) if (typeof x === 'string') values[k] = x;
  const id = o['AccountId'] ?? o['AccountID'];
  return {
    accountId: typeof id === 'string' ? id : '',
    version: isNumber(o['Version']) ? o['Version'] : 0,
    values,
  };
}

// The save that sets the theme and keeps every other preference: the
// workspace replaces the table whole.
export function savePayload(prefs: Preferences, theme: Theme) {
  return {
    AccountId: prefs.accountId,
    Version: prefs.version,
    Preferences: { ...prefs.values, [THEME_PREFERENCE]: themeText(theme) },
  };
}

// The saved theme, or null when none is saved (or it is not a theme).
export async function loadSavedTheme(gw: Gateway, signal?: AbortSignal): Promise<Theme | null> {
  const prefs = preferencesOf(await gw.call(CALLS.preferencesGet, {}, signal ? { signal } : {}));
  const text = prefs.values[THEME_PREFERENCE];
  return text === undefined ? null : parseTheme(text);
}

// Saves the theme as the account's and puts it in force.
export async function saveTheme(gw: Gateway, theme: Theme): Promise<void> {
  const prefs = preferencesOf(await gw.call(CALLS.preferencesGet, {}));
  await gw.call(CALLS.preferencesSave, savePayload(prefs, theme));
  setTheme(theme);
}

// Once signed in, the page takes the saved theme (light when none is
// saved), unless the user chose one meanwhile; a failed read keeps the
// theme shown.
export function useSavedTheme(gw: Gateway | null): void {
  useEffect(() => {
    if (!gw) return;
    const ctl = new AbortController();
    const before = changes;
    loadSavedTheme(gw, ctl.signal).then(
      (saved) => {
        if (!ctl.signal.aborted && changes === before) setTheme(saved ?? DEFAULT_THEME);
      },
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw]);
}
