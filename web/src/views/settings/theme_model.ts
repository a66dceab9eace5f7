// The theme settings' form: the mode, an accent among the offered ones
// (or the hue another client saved, kept as it is), and a text size or
// the page's own.
import type { MessageKey } from '../../i18n';
import { FONT_SIZE_MAX, FONT_SIZE_MIN, type Theme, type ThemeMode } from '../../ui/theme';

export interface Accent {
  id: string;
  label: MessageKey;
  // null: the page's own accent.
  hue: number | null;
}

export const ACCENTS: readonly Accent[] = [
  { id: 'default', label: 'theme.accent.default', hue: null },
  { id: 'teal', label: 'theme.accent.teal', hue: 174 },
  { id: 'green', label: 'theme.accent.green', hue: 142 },
  { id: 'orange', label: 'theme.accent.orange', hue: 25 },
  { id: 'red', label: 'theme.accent.red', hue: 0 },
  { id: 'purple', label: 'theme.accent.purple', hue: 270 },
  { id: 'pink', label: 'theme.accent.pink', hue: 330 },
];

export const FONT_SIZES: readonly number[] = Array.from(
  { length: FONT_SIZE_MAX - FONT_SIZE_MIN + 1 },
  (_, i) => FONT_SIZE_MIN + i,
);

export interface ThemeForm {
  mode: ThemeMode;
  // An accent's id, or "custom" for customHue.
  accent: string;
  customHue: number | null;
  // Pixels as text; "" for the page's own size.
  fontSize: string;
}

export function formOf(theme: Theme): ThemeForm {
  const preset = ACCENTS.find((a) => a.hue === (theme.hue ?? null));
  return {
    mode: theme.mode,
    accent: preset ? preset.id : 'custom',
    customHue: preset ? null : (theme.hue ?? null),
    fontSize: theme.fontSize !== undefined ? String(theme.fontSize) : '',
  };
}

// The hue the form chooses; null for the page's own.
export function accentOf(form: ThemeForm): number | null {
  if (form.accent === 'custom') return form.customHue;
  return ACCENTS.find((a) => a.id === form.accent)?.hue ?? null;
}

export function fromForm(form: ThemeForm): Theme {
  const theme: Theme = { mode: form.mode };
  const hue = accentOf(form);
  if (hue !== null) theme.hue = hue;
  const px = Number(form.fontSize);
  if (form.fontSize !== '' && Number.isFinite(px)) theme.fontSize = px;
  return theme;
}
