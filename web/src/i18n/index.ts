// One catalogue per locale; the program's `locale` setting until the user
// chooses one, "zh-CN" when neither names one. Each catalogue is a chunk of
// its own, loaded when its language is first wanted: a page in one language
// never downloads the other.
import { createContext, useContext } from 'react';
import type { MessageKey } from './en';

export type Locale = 'zh-CN' | 'en';
export const LOCALES: readonly Locale[] = ['zh-CN', 'en'];
export const DEFAULT_LOCALE: Locale = 'zh-CN';

type Catalogue = Record<MessageKey, string>;

const loaders: Record<Locale, () => Promise<Catalogue>> = {
  'zh-CN': () => import('./zh-CN').then((m) => m.zhCN),
  en: () => import('./en').then((m) => m.en),
};
// The catalogues loaded so far, and the loads under way.
const loaded: Partial<Record<Locale, Catalogue>> = {};
const loading: Partial<Record<Locale, Promise<void>>> = {};

export function catalogueLoaded(locale: Locale): boolean {
  return loaded[locale] !== undefined;
}

// Resolves once the locale's catalogue is there; a failed load may be
// tried again.
export function loadCatalogue(locale: Locale): Promise<void> {
  if (loaded[locale]) return Promise.resolve();
  loading[locale] ??= loaders[locale]().then(
    (cat) => {
      loaded[locale] = cat;
    },
    (err: unknown) => {
      delete loading[locale];
      throw err;
    },
  );
  return loading[locale];
}

export type Translate = (key: MessageKey, args?: Record<string, string | number>) => string;

// Reads the catalogue when called, so a translator made before its
// catalogue arrived speaks once it has; until then it shows the key.
export function translator(locale: Locale): Translate {
  return (key, args) => {
    let s = loaded[locale]?.[key] ?? loaded.en?.[key] ?? key;
    if (args) for (const [k, v] of Object.entries(args)) s = s.split(`{${k}}`).join(String(v));
    return s;
  };
}

// The language the user chose on the page; null while they chose none.
export function chosenLocale(): Locale | null {
  const v = localStorage.getItem('qn.locale');
  return v === 'en' || v === 'zh-CN' ? v : null;
}

export function storedLocale(): Locale {
  return chosenLocale() ?? DEFAULT_LOCALE;
}

// The page's language for the program's `locale` setting as the program
// names it ("en-US", "zh-CN"); null for one the page has no catalogue of.
export function pageLocale(program: string): Locale | null {
  const l = program.toLowerCase();
  if (l === 'en' || l.startsWith('en-')) return 'en';
  if (l === 'zh' || l.startsWith('zh-')) return 'zh-CN';
  return null;
}

// The language the page starts in: the user's choice, else the program's
// setting, else the default.
export function startLocale(chosen: Locale | null, program: string): Locale {
  return chosen ?? pageLocale(program) ?? DEFAULT_LOCALE;
}

export const I18n = createContext<{ t: Translate; locale: Locale; setLocale: (l: Locale) => void }>({
  t: translator(DEFAULT_LOCALE),
  locale: DEFAULT_LOCALE,
  setLocale: () => undefined,
});

export function useT(): Translate {
  return useContext(I18n).t;
}
export type { MessageKey };
