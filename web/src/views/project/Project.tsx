// A project's view: its panes as tabs (files, git, ...) and, beside them,
// the conversation of one of the project's agents, so the user can follow
// what an agent does while looking at what it changed. The chosen agent is
// remembered per project in this browser. At a phone's width the
// conversation goes under the pane.
import { useEffect, useState } from 'react';
import type { AgentRef, ProjectRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { shownName } from '../../ui/child_names';
import { presentError } from '../../ui/errors';
import { HotwordsEditor } from '../../ui/hotwords';
import { Notice } from '../../ui/notice';
import { navigate, routePath } from '../../ui/router';
import { ConversationPanel } from '../conversation';
import { PANES } from './panes';

const agentKey = (projectId: string) => `qn.project.${projectId}.agent`;

export function ProjectView({ projectId, pane }: { projectId: string; pane: string }) {
  const gw = useGateway();
  const t = useT();
  const [project, setProject] = useState<ProjectRef | null | undefined>(undefined);
  const [agents, setAgents] = useState<AgentRef[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [agentId, setAgentId] = useState(() => localStorage.getItem(agentKey(projectId)) ?? '');

  useEffect(() => {
    const ctl = new AbortController();
    gw.projects(ctl.signal).then(
      (ps) => setProject(ps.find((p) => p.ActorId === projectId) ?? null),
      (e) => {
        if (!ctl.signal.aborted) {
          setProject(null);
          setError(e);
        }
      },
    );
    gw.agents(projectId, ctl.signal).then(
      (as) => setAgents(as),
      () => setAgents([]),
    );
    return () => ctl.abort();
  }, [gw, projectId]);

  const chooseAgent = (id: string) => {
    setAgentId(id);
    if (id) localStorage.setItem(agentKey(projectId), id);
    else localStorage.removeItem(agentKey(projectId));
  };

  const current = PANES.find((p) => p.id === pane) ?? PANES[0];
  const Pane = current.component;
  // An agent remembered from before that is gone is not offered.
  const shown = agents.some((a) => a.Id === agentId) ? agentId : '';
  return (
    <div className="project" data-project-id={projectId} data-pane={current.id}>
      <div className="row project-head">
        <h2>{project?.Name ?? ''}</h2>
        <nav className="project-tabs">
          {PANES.map((p) => {
            const to = { view: 'project', projectId, pane: p.id } as const;
            return (
              <a
                key={p.id}
                href={routePath(to)}
                data-pane-tab={p.id}
                className={p.id === current.id ? 'active' : ''}
                onClick={(e) => {
                  e.preventDefault();
                  navigate(to);
                }}
              >
                {t(p.label)}
              </a>
            );
          })}
        </nav>
        <span className="spacer" />
        <label>
          {t('project.conversation')}{' '}
          <select data-action="choose-agent" value={shown} onChange={(e) => chooseAgent(e.target.value)}>
            <option value="">{t('project.noConversation')}</option>
            {agents.map((a) => (
              <option key={a.Id} value={a.Id}>
                {shownName(a.DisplayName || a.Id, t)}
              </option>
            ))}
          </select>
        </label>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      <HotwordsEditor projectId={projectId} agentId="" />
      <div className={shown ? 'project-split with-conversation' : 'project-split'}>
        <section className="project-pane">
          <Pane projectId={projectId} />
        </section>
        {shown && (
          <section className="project-conversation" data-agent-id={shown}>
            <ConversationPanel agentId={shown} />
          </section>
        )}
      </div>
    </div>
  );
}
