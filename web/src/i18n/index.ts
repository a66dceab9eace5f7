// One catalogue per locale; the program's `locale` setting until the user
// chooses one, "zh-CN" when neither names one.
import { createContext, useContext } from 'react';
import { en, type MessageKey } from './en';
import { zhCN } from './zh-CN';

export type Locale = 'zh-CN' | 'en';
export const LOCALES: readonly Locale[] = ['zh-CN', 'en'];
export const DEFAULT_LOCALE: Locale = 'zh-CN';

const catalogues: Record<Locale, Record<MessageKey, string>> = { 'zh-CN': zhCN, en };

export type Translate = (key: MessageKey, args?: Record<string, string | number>) => string;

export function translator(locale: Locale): Translate {
  const cat = catalogues[locale];
  return (key, args) => {
    let s = cat[key] ?? en[key];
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
