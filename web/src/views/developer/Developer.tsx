// A project's developer pane: for one app folder, generate the plug-in
// project (from the template when the folder has no definition), check the
// seven registration gates, register the app; beside it the host
// capabilities a plug-in may declare, searchable, and the guide by topic.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  capabilitiesOf,
  capabilityTitle,
  filesOf,
  gateRowsOf,
  GUIDE_TOPICS,
  guideLines,
  reloadedOf,
  replyError,
  type GateRow,
  type Reloaded,
  type GeneratedFile,
  type GuideTopic,
  type HostCapability,
} from './model';

export function Developer({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const [appDir, setAppDir] = useState('');
  const [template, setTemplate] = useState(false);
  const [busy, setBusy] = useState('');
  const [failure, setFailure] = useState<unknown>(null);
  const [files, setFiles] = useState<GeneratedFile[] | null>(null);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [gates, setGates] = useState<GateRow[] | null>(null);
  const [registered, setRegistered] = useState('');
  const [appId, setAppId] = useState('');
  const [reloaded, setReloaded] = useState<Reloaded | null>(null);
  const [query, setQuery] = useState('');
  const [caps, setCaps] = useState<HostCapability[] | null>(null);
  const [topic, setTopic] = useState<GuideTopic>('workflow');
  const [guide, setGuide] = useState<string[]>([]);

  const run = async (what: string, fn: () => Promise<void>) => {
    setBusy(what);
    setFailure(null);
    try {
      await fn();
    } catch (e) {
      setFailure(e);
    } finally {
      setBusy('');
    }
  };
  const where = () => ({ ProjectId: projectId, AppDir: appDir.trim() });
  const generate = () =>
    run('generate', async () => {
      setFiles(null);
      const resp = await gw.call(CALLS.devGenerate, { ...where(), Template: template } as Value);
      const err = replyError(resp);
      if (err) throw new Error(err);
      setFiles(filesOf(resp));
      const w = (resp as { Warnings?: string[] } | null)?.Warnings;
      setWarnings(Array.isArray(w) ? w : []);
    });
  const check = () =>
    run('check', async () => {
      setGates(null);
      const resp = await gw.call(CALLS.devGate, where() as Value);
      const err = replyError(resp);
      if (err) throw new Error(err);
      setGates(gateRowsOf(resp));
    });
  const register = () =>
    run('register', async () => {
      const resp = (await gw.call(CALLS.registerProject, where() as Value)) as {
        Status?: { Id?: string; State?: string };
      } | null;
      setRegistered(`${resp?.Status?.Id ?? ''} ${resp?.Status?.State ?? ''}`.trim());
      setAppId(resp?.Status?.Id ?? '');
    });
  const reload = () =>
    run('reload', async () => {
      const before = await gw.call(CALLS.appsGet, { Id: appId } as Value);
      const resp = await gw.call(CALLS.reloadProject, { ...where(), AppId: appId } as Value);
      setReloaded(reloadedOf(before, resp));
    });

  const loadCaps = useCallback(
    async (q: string, signal?: AbortSignal) => {
      try {
        const resp = await gw.call(CALLS.hostProtocol, (q ? { Query: q } : {}) as Value, signal ? { signal } : {});
        setCaps(capabilitiesOf(resp));
      } catch (e) {
        if (!signal?.aborted) setFailure(e);
      }
    },
    [gw],
  );
  useEffect(() => {
    const ac = new AbortController();
    void loadCaps(query, ac.signal);
    return () => ac.abort();
  }, [loadCaps, query]);
  useEffect(() => {
    const ac = new AbortController();
    gw.call(CALLS.devGuide, (topic ? { Topic: topic } : {}) as Value, { signal: ac.signal })
      .then((resp) => setGuide(guideLines(resp)))
      .catch((e: unknown) => {
        if (!ac.signal.aborted) setFailure(e);
      });
    return () => ac.abort();
  }, [gw, topic]);

  return (
    <div className="developer" data-ui="developer" data-busy={busy}>
      <h2>{t('dev.title')}</h2>
      <div className="developer-folder">
        <label>
          {t('dev.appDir')}
          <input data-field="appdir" value={appDir} placeholder={t('dev.appDirHint')} onChange={(e) => setAppDir(e.target.value)} />
        </label>
        <label>
          <input type="checkbox" data-field="template" checked={template} onChange={(e) => setTemplate(e.target.checked)} />
          {t('dev.template')}
        </label>
        <div className="developer-actions">
          <button data-action="generate" disabled={busy !== ''} onClick={() => void generate()}>
            {t('dev.generate')}
          </button>
          <button data-action="check" disabled={busy !== ''} onClick={() => void check()}>
            {t('dev.check')}
          </button>
          <button data-action="register" disabled={busy !== ''} onClick={() => void register()}>
            {t('dev.register')}
          </button>
          <button data-action="reload" disabled={busy !== '' || appId === ''} onClick={() => void reload()}>
            {t('dev.reload')}
          </button>
        </div>
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {files && (
        <section className="developer-files" data-ui="developer.files">
          <h3>{t('dev.files')}</h3>
          <ul>
            {files.map((f) => (
              <li key={f.path} data-path={f.path} data-protected={f.isProtected}>
                <code>{f.path}</code> {f.hash && <code className="developer-hash">{f.hash.slice(0, 12)}</code>}{' '}
                {f.isProtected && <span className="badge">{t('dev.protected')}</span>}
              </li>
            ))}
          </ul>
          {warnings.map((w) => (
            <p key={w} className="developer-warning">
              {w}
            </p>
          ))}
        </section>
      )}
      {gates && (
        <section className="developer-gates" data-ui="developer.gates">
          <h3>{t('dev.gates')}</h3>
          <ol>
            {gates.map((g) => (
              <li key={g.gate} data-gate={g.gate} data-passed={g.passed}>
                <strong>{g.gate}</strong> {g.passed ? t('dev.passed') : t('dev.failed')}
                {!g.passed && (
                  <>
                    <p className="developer-detail">{g.detail}</p>
                    <p className="developer-fix">{g.fix}</p>
                  </>
                )}
              </li>
            ))}
          </ol>
        </section>
      )}
      {registered && (
        <p className="developer-registered" data-ui="developer.registered">
          {t('dev.registered', { status: registered })}
        </p>
      )}
      {reloaded && (
        <p className="developer-reloaded" data-ui="developer.reloaded" data-before={reloaded.generationBefore} data-generation={reloaded.generationAfter}>
          {t('dev.reloaded', {
            before: String(reloaded.generationBefore),
            after: String(reloaded.generationAfter),
            version: String(reloaded.stateVersion),
          })}
        </p>
      )}
      <section className="developer-caps" data-ui="developer.caps">
        <h3>{t('dev.caps')}</h3>
        <input data-field="caps-query" value={query} placeholder={t('dev.capsSearch')} onChange={(e) => setQuery(e.target.value)} />
        <ul>
          {(caps ?? []).map((c) => (
            <li key={c.id} data-capability={c.id}>
              <strong>{c.id}</strong> ({t(riskKey(c.risk))}) {capabilityTitle(c, locale, t)}
              <ul>
                {c.calls.map((k) => (
                  <li key={k.id} data-call={k.id}>
                    <code>{k.id}</code> → <code>{k.target}</code> {k.request && <code>{k.request}</code>}{' '}
                    {k.response && <code>{k.response}</code>}
                  </li>
                ))}
              </ul>
            </li>
          ))}
        </ul>
      </section>
      <section className="developer-guide" data-ui="developer.guide">
        <h3>{t('dev.guide')}</h3>
        <select data-field="topic" value={topic} onChange={(e) => setTopic(e.target.value as GuideTopic)}>
          {GUIDE_TOPICS.map((g) => (
            <option key={g} value={g}>
              {g || t('dev.guideAll')}
            </option>
          ))}
        </select>
        <ul>
          {guide.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      </section>
    </div>
  );
}

const RISK_KEYS: Record<string, MessageKey> = {
  low: 'conv.riskLow',
  medium: 'conv.riskMedium',
  high: 'conv.riskHigh',
};

function riskKey(risk: string): MessageKey {
  return RISK_KEYS[risk] ?? 'conv.riskUnknown';
}
