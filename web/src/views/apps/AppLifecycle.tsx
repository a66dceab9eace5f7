// An app's removal and reload in the launcher's drawer, for
// administrators: "Unregister" asks first and names what goes; a record
// that a removal left halfway shows its state and error with "Retry
// clean-up"; a running script app reloads from a new package folder, with
// an optional expected state version and state to migrate to, and shows
// its generation and state version before and after.
import { useContext, useRef, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import type { AppTile } from './launcher';
import { canReload, inCleanup, outcomeOf, RELOAD_PROBLEM_KEY, reloadOf, type ReloadOutcome } from './lifecycle';
import { relativePath, type PackageFile } from './register';

function Unregister({ app, done }: { app: AppTile; done: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const confirm = () => {
    setBusy(true);
    setFailure(null);
    gw.call(CALLS.appsUnregister, { Id: app.ID }).then(
      () => {
        setBusy(false);
        setAsking(false);
        done();
      },
      (error) => {
        setBusy(false);
        setFailure(error);
      },
    );
  };
  return (
    <div className="app-unregister" data-ui="launcher.unregister">
      {!asking && (
        <button type="button" data-action="unregister" onClick={() => setAsking(true)}>
          {t('apps.unregister')}
        </button>
      )}
      {asking && (
        <div className="app-confirm" role="alertdialog" data-confirm="unregister">
          <p>{t('apps.unregisterConfirm', { name: app.Name })}</p>
          <ul>
            <li>{t('apps.unregisterRuntime')}</li>
            <li>{t('apps.unregisterSessions')}</li>
            <li>{t('apps.unregisterAgents')}</li>
          </ul>
          <button type="button" data-action="unregister-confirm" disabled={busy} onClick={confirm}>
            {t('apps.unregisterConfirmButton')}
          </button>
          <button type="button" data-action="unregister-cancel" disabled={busy} onClick={() => setAsking(false)}>
            {t('apps.cancel')}
          </button>
        </div>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
    </div>
  );
}

function RetryCleanup({ app, done }: { app: AppTile; done: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const retry = () => {
    setBusy(true);
    setFailure(null);
    gw.call(CALLS.appsRetryCleanup, { Id: app.ID }).then(
      () => {
        setBusy(false);
        done();
      },
      (error) => {
        setBusy(false);
        setFailure(error);
      },
    );
  };
  return (
    <div className="app-cleanup" data-ui="launcher.cleanup" data-state={app.State}>
      <p>{t('apps.cleanupState', { state: app.State })}</p>
      {app.Error && <p className="app-tile-error">{app.Error}</p>}
      <button type="button" data-action="retry-cleanup" disabled={busy} onClick={retry}>
        {t('apps.retryCleanup')}
      </button>
      {failure !== null && <Notice error={presentError(failure, t)} />}
    </div>
  );
}

function Reload({ app }: { app: AppTile }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const input = useRef<HTMLInputElement>(null);
  const [expected, setExpected] = useState('');
  const [migrated, setMigrated] = useState('');
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [outcome, setOutcome] = useState<ReloadOutcome | null>(null);

  const chosen = async (list: FileList | null) => {
    if (!list || list.length === 0) return;
    setProblem(null);
    setFailure(null);
    const files: PackageFile[] = [];
    for (const f of Array.from(list)) {
      files.push({ path: relativePath(f.webkitRelativePath || f.name), bytes: new Uint8Array(await f.arrayBuffer()) });
    }
    const req = reloadOf(app.ID, files, expected, migrated);
    if (input.current) input.current.value = '';
    if (typeof req === 'string') {
      setProblem(RELOAD_PROBLEM_KEY[req]);
      return;
    }
    setBusy(true);
    try {
      const resp = await gw.call(CALLS.appsReload, req as unknown as Value);
      setOutcome(outcomeOf(resp, app.Generation, outcome ? outcome.stateVersionAfter : null));
    } catch (error) {
      setFailure(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="app-reload" data-ui="launcher.reload">
      <label>
        {t('apps.reloadExpected')}
        <input
          type="text"
          inputMode="numeric"
          data-field="expected-state-version"
          value={expected}
          onChange={(e) => setExpected(e.currentTarget.value)}
        />
      </label>
      <label>
        {t('apps.reloadMigrated')}
        <textarea data-field="migrated-state" rows={2} value={migrated} onChange={(e) => setMigrated(e.currentTarget.value)} />
      </label>
      <label className="button" title={t('apps.reloadHint')}>
        {busy ? t('apps.reloadBusy') : t('apps.reload')}
        <input
          ref={input}
          type="file"
          hidden
          multiple
          disabled={busy}
          data-action="reload-app"
          {...{ webkitdirectory: '', directory: '' }}
          onChange={(e) => void chosen(e.currentTarget.files)}
        />
      </label>
      {problem && (
        <p className="notice" role="alert" data-error="reload">
          {t(problem)}
        </p>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {outcome && (
        <p className="muted" data-reloaded={outcome.generationAfter} data-state-version={outcome.stateVersionAfter}>
          {t('apps.reloaded', {
            before: outcome.generationBefore,
            after: outcome.generationAfter,
            stateBefore: outcome.stateVersionBefore === null ? '–' : outcome.stateVersionBefore,
            stateAfter: outcome.stateVersionAfter,
          })}
        </p>
      )}
    </div>
  );
}

// The drawer's lifecycle block; nothing for a non-administrator.
export function AppLifecycle({ app, admin, changed }: { app: AppTile; admin: boolean; changed: () => void }) {
  if (!admin) return null;
  return (
    <div className="app-lifecycle" data-ui="launcher.lifecycle">
      {inCleanup(app.State) ? <RetryCleanup app={app} done={changed} /> : <Unregister app={app} done={changed} />}
      {canReload(app) && <Reload app={app} />}
    </div>
  );
}
