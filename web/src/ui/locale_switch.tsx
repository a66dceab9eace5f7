// The language switch, in the page's frame and on the sign-in form alike.
// Each language is named in itself, so the same in both catalogues (and
// marked as a word of its own language, not the page's).
import { useContext } from 'react';
import { I18n, LOCALES, type Locale } from '../i18n';

export function LocaleSwitch() {
  const { t, locale, setLocale } = useContext(I18n);
  return (
    <select name="locale" aria-label={t('app.language')} value={locale} onChange={(e) => setLocale(e.target.value as Locale)}>
      {LOCALES.map((l) => (
        <option key={l} value={l} lang={l} translate="no">
          {t(l === 'en' ? 'lang.en' : 'lang.zh-CN')}
        </option>
      ))}
    </select>
  );
}
