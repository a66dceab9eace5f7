// A project's views as one row of links (files, git, knowledge, terminal,
// workflows, schedules, developer), so that wherever a project is shown it
// opens on any of its views in one click. The list follows the order of
// the project view's tabs; a unit test keeps the two the same.
import type { MessageKey } from '../i18n';
import { useT } from '../i18n';
import { navigate, routePath } from './router';

export const PROJECT_VIEW_LINKS: readonly { pane: string; label: MessageKey }[] = [
  { pane: 'files', label: 'files.tab' },
  { pane: 'git', label: 'ws.git' },
  { pane: 'knowledge', label: 'kn.pane' },
  { pane: 'terminal', label: 'terminal.pane' },
  { pane: 'workflows', label: 'wf.tab' },
  { pane: 'schedules', label: 'sched.tab' },
  { pane: 'developer', label: 'dev.tab' },
];

export function ProjectLinks({ projectId, name }: { projectId: string; name: string }) {
  const t = useT();
  return (
    <nav className="project-links" data-project-links={projectId} aria-label={t('ws.viewsOf', { name })}>
      {PROJECT_VIEW_LINKS.map(({ pane, label }) => {
        const to = { view: 'project', projectId, pane } as const;
        return (
          <a
            key={pane}
            href={routePath(to)}
            data-pane-link={pane}
            onClick={(e) => {
              e.preventDefault();
              navigate(to);
            }}
          >
            {t(label)}
          </a>
        );
      })}
    </nav>
  );
}
