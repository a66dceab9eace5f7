// The theme settings: light or dark, the accent and the text size, saved
// as the account's theme. The page shows the saved theme at once, the
// desktop window opens in it next time, and plug-in panels follow it.
import { useContext, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { THEME_MODES, loadSavedTheme, saveTheme, useTheme } from '../../ui/theme';
import { errorText, useToast } from '../../ui/toasts';
import { ACCENTS, FONT_SIZES, accentOf, formOf, fromForm, type ThemeForm } from './theme_model';

export function ThemeSection() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const shown = useTheme();
  const [form, setForm] = useState<ThemeForm | null>(null);
  const [failure, setFailure] = useState<Presented | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const ctl = new AbortController();
    loadSavedTheme(gw, ctl.signal).then(
      (saved) => setForm(formOf(saved ?? shown)),
      (e) => {
        if (ctl.signal.aborted) return;
        setForm(formOf(shown));
        if (errorText(e)) setFailure(presentError(e, t));
      },
    );
    return () => ctl.abort();
    // Read once: a change of language or theme must not undo an edit.
  }, [gw]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!form) return;
    setBusy(true);
    try {
      await saveTheme(gw, fromForm(form));
      setFailure(null);
      toast(t('theme.saved'), 'info');
    } catch (err) {
      if (errorText(err)) setFailure(presentError(err, t));
    } finally {
      setBusy(false);
    }
  };

  const set = (patch: Partial<ThemeForm>) => form && setForm({ ...form, ...patch });

  return (
    <section className="theme-settings" data-section="theme" data-loaded={form !== null}>
      <h2>{t('theme.title')}</h2>
      {failure && <Notice error={failure} />}
      {form && (
        <form className="card theme-form" data-form="theme" onSubmit={(e) => void save(e)}>
          <fieldset className="row">
            <legend>{t('theme.mode')}</legend>
            {THEME_MODES.map((m) => (
              <label key={m} className="row">
                <input type="radio" name="mode" value={m} checked={form.mode === m} onChange={() => set({ mode: m })} />
                {t(m === 'dark' ? 'theme.mode.dark' : 'theme.mode.light')}
              </label>
            ))}
          </fieldset>
          <label className="row">
            {t('theme.accent')}
            <select name="accent" value={form.accent} onChange={(e) => set({ accent: e.target.value })}>
              {ACCENTS.map((a) => (
                <option key={a.id} value={a.id}>
                  {t(a.label)}
                </option>
              ))}
              {form.customHue !== null && (
                <option value="custom">{t('theme.accent.custom', { hue: form.customHue })}</option>
              )}
            </select>
            <span className="theme-swatch" style={{ '--hue': accentOf(form) ?? undefined } as React.CSSProperties} />
          </label>
          <label className="row">
            {t('theme.fontSize')}
            <select name="fontSize" value={form.fontSize} onChange={(e) => set({ fontSize: e.target.value })}>
              <option value="">{t('theme.fontSize.default')}</option>
              {FONT_SIZES.map((px) => (
                <option key={px} value={String(px)}>
                  {t('theme.fontSize.px', { px })}
                </option>
              ))}
            </select>
          </label>
          <div className="row">
            <button type="submit" data-action="save-theme" disabled={busy}>
              {t('theme.save')}
            </button>
            <span className="hint" data-theme-shown={shown.mode}>
              {t('theme.hint')}
            </span>
          </div>
        </form>
      )}
    </section>
  );
}
