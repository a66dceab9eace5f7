// The launcher's package actions for administrators. "Install package…"
// reads a chosen .zip, shows what the app asks for (its id, name, version
// and capabilities, and whether it is signed) and installs it only once
// confirmed; a refusal shows the registry's text. "Export…" signs a
// project's app into a package archive the browser downloads, showing its
// package hash and the signing key's fingerprint.
import { useContext, useEffect, useRef, useState } from 'react';
import { CALLS, type ProjectRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  exportFileName,
  fingerprintOf,
  previewOf,
  PREVIEW_PROBLEM_KEY,
  shortHash,
  bytesOf,
  type PackagePreview,
  type PreviewProblem,
} from './packages';

interface Chosen {
  bytes: Uint8Array;
  preview: PackagePreview;
}

export function InstallPackage({ installed }: { installed: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const input = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<Chosen | null>(null);
  const [problem, setProblem] = useState<PreviewProblem | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState('');

  const reset = () => {
    setChosen(null);
    if (input.current) input.current.value = '';
  };
  const pick = async (list: FileList | null) => {
    const file = list?.[0];
    if (!file) return;
    setProblem(null);
    setFailure(null);
    setDone('');
    const bytes = new Uint8Array(await file.arrayBuffer());
    const preview = await previewOf(bytes);
    if (typeof preview === 'string') {
      setProblem(preview);
      reset();
      return;
    }
    setChosen({ bytes, preview });
  };
  const install = async () => {
    if (!chosen) return;
    setBusy(true);
    setFailure(null);
    try {
      const resp = (await gw.call(CALLS.appsInstallLocal, { PackageData: chosen.bytes } as Value)) as {
        Status?: { Name?: string; Id?: string };
      } | null;
      setDone(resp?.Status?.Name || resp?.Status?.Id || chosen.preview.name);
      installed();
    } catch (error) {
      setFailure(error);
    } finally {
      setBusy(false);
      reset();
    }
  };

  return (
    <div className="launcher-install" data-ui="launcher.install">
      <label className="button" title={t('apps.installHint')}>
        {t('apps.install')}
        <input
          ref={input}
          type="file"
          hidden
          accept=".zip,application/zip"
          disabled={busy}
          data-action="install-package"
          onChange={(e) => void pick(e.currentTarget.files)}
        />
      </label>
      {chosen && (
        <div className="package-preview" role="dialog" aria-label={t('apps.installTitle')} data-preview={chosen.preview.id}>
          <h4>{t('apps.installTitle')}</h4>
          <p>
            <strong>{chosen.preview.name}</strong> <code data-field="id">{chosen.preview.id}</code>{' '}
            <span className="muted">{chosen.preview.version}</span>
          </p>
          <p className="muted" data-field="signed">
            {chosen.preview.signed ? t('apps.installSigned') : t('apps.installUnsigned')}
          </p>
          <h5>{t('apps.installCapabilities')}</h5>
          {chosen.preview.permissions.length === 0 ? (
            <p className="muted">{t('apps.none')}</p>
          ) : (
            <ul data-field="permissions">
              {chosen.preview.permissions.map((p) => (
                <li key={p}>
                  <code>{p}</code>
                </li>
              ))}
            </ul>
          )}
          <div className="package-preview-actions">
            <button type="button" data-action="install-confirm" disabled={busy} onClick={() => void install()}>
              {busy ? t('apps.installBusy') : t('apps.installConfirm')}
            </button>
            <button type="button" data-action="install-cancel" disabled={busy} onClick={reset}>
              {t('apps.cancel')}
            </button>
          </div>
        </div>
      )}
      {problem && (
        <p className="notice" role="alert" data-error="install">
          {t(PREVIEW_PROBLEM_KEY[problem])}
        </p>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {done && (
        <p className="muted" data-installed="">
          {t('apps.installed', { name: done })}
        </p>
      )}
    </div>
  );
}

interface Exported {
  url: string;
  file: string;
  hash: string;
  fingerprint: string;
}

export function ExportApp() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [open, setOpen] = useState(false);
  const [projects, setProjects] = useState<ProjectRef[]>([]);
  const [project, setProject] = useState('');
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [exported, setExported] = useState<Exported | null>(null);

  useEffect(() => {
    if (!open) return;
    const ctl = new AbortController();
    gw.projects(ctl.signal).then(
      (list) => {
        const usable = list.filter((p) => p.ActorId);
        setProjects(usable);
        setProject((cur) => cur || usable[0]?.ActorId || '');
      },
      (error) => {
        if (!ctl.signal.aborted) setFailure(error);
      },
    );
    return () => ctl.abort();
  }, [gw, open]);
  useEffect(() => () => {
    if (exported) URL.revokeObjectURL(exported.url);
  }, [exported]);

  const run = async () => {
    setBusy(true);
    setFailure(null);
    setExported(null);
    try {
      const resp = (await gw.call(CALLS.appsAppExport, { ProjectId: project, AppDir: folder.trim() })) as {
        PackageData?: Uint8Array | string;
        PackageHash?: string;
        PublicKey?: string;
      } | null;
      const bytes = bytesOf(resp?.PackageData);
      const preview = await previewOf(bytes);
      const id = typeof preview === 'string' ? 'app' : preview.id;
      const url = URL.createObjectURL(new Blob([bytes.slice()], { type: 'application/zip' }));
      setExported({
        url,
        file: exportFileName(id),
        hash: resp?.PackageHash ?? '',
        fingerprint: await fingerprintOf(resp?.PublicKey ?? ''),
      });
    } catch (error) {
      setFailure(error);
    } finally {
      setBusy(false);
    }
  };

  if (!open) {
    return (
      <button type="button" className="launcher-export-open" data-action="export-open" onClick={() => setOpen(true)}>
        {t('apps.export')}
      </button>
    );
  }
  return (
    <form
      className="launcher-export"
      data-ui="launcher.export"
      onSubmit={(e) => {
        e.preventDefault();
        void run();
      }}
    >
      <label>
        {t('apps.exportProject')}
        <select name="export-project" value={project} onChange={(e) => setProject(e.currentTarget.value)}>
          {projects.map((p) => (
            <option key={p.ActorId} value={p.ActorId}>
              {p.Name}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t('apps.exportFolder')}
        <input
          name="export-folder"
          value={folder}
          placeholder={t('apps.exportFolderHint')}
          onChange={(e) => setFolder(e.currentTarget.value)}
        />
      </label>
      <div className="package-preview-actions">
        <button type="submit" data-action="export-run" disabled={busy || !project}>
          {busy ? t('apps.exportBusy') : t('apps.exportRun')}
        </button>
        <button type="button" data-action="export-close" onClick={() => setOpen(false)}>
          {t('apps.close')}
        </button>
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {exported && (
        <div className="export-result" data-exported="">
          <a href={exported.url} download={exported.file} data-action="export-download">
            {t('apps.exportDownload', { file: exported.file })}
          </a>
          <p>
            {t('apps.exportHash')} <code data-field="hash">{exported.hash}</code>
          </p>
          <p>
            {t('apps.exportKey')} <code data-field="fingerprint" title={exported.fingerprint}>
              {exported.fingerprint}
            </code>
          </p>
          <p className="muted">{t('apps.signedBy', { signer: shortHash(exported.fingerprint) })}</p>
        </div>
      )}
    </form>
  );
}
