// The language servers of the code view: one switch per language. A
// language switched off starts no server, and its running ones stop. Each
// language also shows whether its server is installed (managed, with its
// version, or from the search path, and where), and offers to install the
// pinned package, with a progress bar and the error of a failed install.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  LSP_INSTALL_PROGRESS,
  installText,
  mergeStatus,
  nextProgress,
  progressOf,
  type InstallState,
  type Progress,
} from './lsp_install_model';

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

  const [installs, setInstalls] = useState<Record<string, InstallState>>({});
  const [progress, setProgress] = useState<Record<string, Progress>>({});
  // Status reads may answer out of order (a read of every language runs
  // the probes and takes seconds): a language keeps the answer of the
  // latest read that asked for it.
  const asked = useRef(0);
  const stamps = useRef<Record<string, number>>({});
  const reloadInstalls = useCallback(
    async (language = '') => {
      const seq = ++asked.current;
      try {
        const r = await gw.call<{ Languages?: InstallState[] }>('lsp.status', { Language: language });
        setInstalls((prev) => mergeStatus(prev, stamps.current, r?.Languages ?? [], seq));
      } catch (e) {
        setFailure(e);
      }
    },
    [gw],
  );
  useEffect(() => void reloadInstalls(), [reloadInstalls]);
  useEffect(() => {
    const sub = gw.onEvent(
      LSP_INSTALL_PROGRESS,
      (v) => {
        const p = progressOf(v);
        if (!p) return;
        setProgress((prev) => ({ ...prev, [p.language]: nextProgress(prev[p.language], p.progress) }));
        if (p.progress.state === 'done') void reloadInstalls(p.language);
      },
      () => void reloadInstalls(),
    );
    return () => sub.close();
  }, [gw, reloadInstalls]);

  const install = async (language: string) => {
    setProgress((prev) => ({ ...prev, [language]: { state: 'running', percent: 0, error: '' } }));
    try {
      await gw.call('lsp.install', { Language: language });
      setFailure(null);
    } catch (e) {
      setProgress((prev) => {
        const next = { ...prev };
        delete next[language];
        return next;
      });
      setFailure(e);
    }
  };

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
        {(languages ?? []).map((l) => {
          const st = installs[l.Language];
          const p = progress[l.Language];
          const running = p?.state === 'running';
          return (
            <li
              key={l.Language}
              data-language={l.Language}
              data-enabled={l.Enabled}
              data-installed={st?.Installed ?? false}
              data-install={p?.state ?? ''}
            >
              <label>
                <input
                  type="checkbox"
                  checked={l.Enabled}
                  disabled={busy === l.Language}
                  onChange={(e) => void toggle(l.Language, e.target.checked)}
                />{' '}
                {l.Language}
              </label>
              <span className="install-state" data-source={st?.DownloadSource ?? ''}>
                {installText(st, t)}
              </span>
              {st?.BinaryPath && (
                <code className="install-path" title={st.BinaryPath}>
                  {st.BinaryPath}
                </code>
              )}
              <button type="button" className="install" disabled={running} onClick={() => void install(l.Language)}>
                {t('lsp.install.button')}
              </button>
              {running && (
                <progress className="install-progress" max={100} value={p.percent} aria-label={t('lsp.install.progress')} />
              )}
              {p?.state === 'failed' && (
                <span className="install-error" role="alert">
                  {t('lsp.install.failed', { error: p.error })}
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
