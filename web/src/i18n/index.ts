// One catalogue per locale; "zh-CN" unless the user chose another.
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

export function storedLocale(): Locale {
  const v = localStorage.getItem('qn.locale');
  return v === 'en' || v === 'zh-CN' ? v : DEFAULT_LOCALE;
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
