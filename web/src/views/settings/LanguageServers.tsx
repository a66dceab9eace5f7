// The language servers of the code view: one switch per language. A
// language switched off starts no server, and its running ones stop.
import { useCallback, useContext, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';

interface LanguageState {
  Language: string;
  Enabled: boolean;
}

export function LanguageServers() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [languages, setLanguages] = useState<LanguageState[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState('');

  const reload = useCallback(async () => {
    try {
      const r = await gw.call<{ Languages?: LanguageState[] }>('lsp.state_get', {});
      setLanguages(r?.Languages ?? []);
    } catch (e) {
      setFailure(e);
    }
  }, [gw]);
  useEffect(() => void reload(), [reload]);

  const toggle = async (language: string, enabled: boolean) => {
    setBusy(language);
    try {
      const r = await gw.call<{ Languages?: LanguageState[] }>('lsp.state_save', { Language: language, Enabled: enabled });
      setLanguages(r?.Languages ?? []);
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
    setBusy('');
  };

  return (
    <section className="language-servers" data-loaded={languages !== null}>
      <h2>{t('lsp.title')}</h2>
      <p className="hint">{t('lsp.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <ul className="language-switches">
        {(languages ?? []).map((l) => (
          <li key={l.Language} data-language={l.Language} data-enabled={l.Enabled}>
            <label>
              <input
                type="checkbox"
                checked={l.Enabled}
                disabled={busy === l.Language}
                onChange={(e) => void toggle(l.Language, e.target.checked)}
              />{' '}
              {l.Language}
            </label>
          </li>
        ))}
      </ul>
    </section>
  );
}
