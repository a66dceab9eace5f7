// A project's git view: its branch and changed files as git sees them, or
// why it cannot say (the project's folder is gone, git is not installed,
// the folder is no repository), in a sentence that stays on the view.
import { useCallback, useEffect, useState } from 'react';
import type { GitStatus, ProjectRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { navigate } from '../../ui/router';

type Read = { status: GitStatus } | { error: unknown } | null;

export function GitView({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  // The project as the workspace lists it; undefined until that is read.
  const [project, setProject] = useState<ProjectRef | null | undefined>(undefined);
  const [read, setRead] = useState<Read>(null);

  const load = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const status = await gw.gitStatus(projectId, signal);
        if (!signal?.aborted) setRead({ status });
      } catch (error) {
        if (!signal?.aborted) setRead({ error });
      }
    },
    [gw, projectId],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    void gw.projects(ctl.signal).then(
      (ps) => setProject(ps.find((p) => p.ActorId === projectId) ?? null),
      () => setProject(null),
    );
    return () => ctl.abort();
  }, [gw, projectId, load]);

  const status = read && 'status' in read ? read.status : null;
  const files = status?.Files ?? [];
  return (
    <div className="git" data-view="git" data-project-id={projectId} data-loaded={read !== null && project !== undefined}>
      <div className="row">
        <h2>{t('git.title', { name: project?.Name ?? '' })}</h2>
        <span className="spacer" />
        <button data-action="reload" onClick={() => void load()}>
          {t('git.reload')}
        </button>
        <a
          href="/"
          onClick={(e) => {
            e.preventDefault();
            navigate({ view: 'workspace' });
          }}
        >
          {t('git.back')}
        </a>
      </div>
      {read === null && <p>{t('common.loading')}</p>}
      {read && 'error' in read && <Notice error={presentError(read.error, t)} />}
      {status && !status.IsGit && <p className="empty">{t('git.notRepo')}</p>}
      {status?.IsGit && (
        <div className="card">
          <p className="branch" data-branch={status.Branch ?? ''}>
            {t('git.branch', { branch: status.Branch || status.MainBranch || '' })}
          </p>
          <p>{files.length ? t('git.changes', { n: files.length }) : t('git.clean')}</p>
          <ul className="git-files">
            {files.map((f) => (
              <li key={f.Path} data-file={f.Path}>
                <code className="git-code">{`${f.Staging}${f.Worktree}`}</code> <code>{f.Path}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
