// A delegated child agent in its parent's conversation: a block that can be
// folded, with the child's kind and task, its live progress (searches,
// reads, phase), its result once delivered, and, while it works, a link to
// its own conversation (a child leaves the workspace once it delivered).
import { createContext, useContext, useEffect, useState } from 'react';
import { CALLS, type AgentRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT, type MessageKey } from '../../i18n';
import { shownName } from '../../ui/child_names';
import { presentError } from '../../ui/errors';
import { Markdown } from '../../ui/Markdown';
import { Notice } from '../../ui/notice';
import { navigate } from '../../ui/router';
import { childProgressOf, childResultOf, isChildOf, type ChildCall } from './child_agents';
import type { Step } from './model';

const KIND_LABEL: Record<string, MessageKey> = {
  explorer: 'child.kindExplorer',
  reviewer: 'child.kindReviewer',
  general: 'child.kindGeneral',
};
const PHASE_LABEL: Record<string, MessageKey> = {
  searching: 'child.phaseSearching',
  reading: 'child.phaseReading',
  summarizing: 'child.phaseSummarizing',
};
const STATE_LABEL: Record<string, MessageKey> = {
  running: 'child.running',
  done: 'child.done',
  failed: 'child.failed',
};
// How often, and how many times, a running child is looked for among the
// workspace's agents before its link shows.
const FIND_EVERY_MS = 1000;
const FIND_TRIES = 30;

// The actor id of the agent whose conversation shows the blocks: the
// children are listed under it.
export const ChildParent = createContext('');
// The delegating steps whose child waits on the user (childrenAsking).
export const ChildrenAsking = createContext<ReadonlySet<string>>(new Set());

export function ChildAgentBlock({ step, call }: { step: Step; call: ChildCall }) {
  const gw = useGateway();
  const t = useT();
  const parent = useContext(ChildParent);
  const [open, setOpen] = useState(true);
  const [agent, setAgent] = useState<{ actorId: string; name: string } | null>(null);
  const progress = childProgressOf(step);
  const result = childResultOf(step);
  const asking = useContext(ChildrenAsking).has(step.id) && result.state === 'running';

  const running = result.state === 'running';
  useEffect(() => {
    if (agent || !call.toolUseId || !running || !parent) return;
    const ctl = new AbortController();
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const look = () => {
      gw.call<{ Items?: AgentRef[] | null }>(CALLS.listAgents, { ParentAgentId: parent }, { signal: ctl.signal }).then(
        (v) => {
          // A child is listed before it has an actor; its link waits for one.
          const found = (v?.Items ?? []).find((a) => isChildOf(a.Id, call.toolUseId) && a.ActorId);
          if (found) setAgent({ actorId: found.ActorId, name: found.DisplayName || found.Id });
          else if (++tries < FIND_TRIES) timer = setTimeout(look, FIND_EVERY_MS);
        },
        () => undefined,
      );
    };
    look();
    return () => {
      ctl.abort();
      if (timer) clearTimeout(timer);
    };
  }, [gw, call.toolUseId, agent, running, parent]);

  const phase = result.state === 'running' ? PHASE_LABEL[progress?.phase ?? ''] : undefined;
  return (
    <div
      className="step child-agent"
      data-step-type="child_agent"
      data-child-kind={call.kind}
      data-child-state={result.state}
      data-child-phase={progress?.phase ?? ''}
    >
      <div className="row">
        <button className="link" data-action="fold-child" aria-expanded={open} onClick={() => setOpen(!open)}>
          {t(open ? 'child.fold' : 'child.unfold')}
        </button>
        <strong>{t(KIND_LABEL[call.kind] ?? 'child.kindGeneral')}</strong>
        <span className="child-task" translate="no">
          {call.description}
        </span>
        <span className={`tool-state ${asking ? 'waiting' : result.state}`} data-child-asks={asking}>
          {t(asking ? 'child.waiting' : STATE_LABEL[result.state]!)}
        </span>
      </div>
      {open && (
        <div className="child-body">
          <p className="child-progress" data-searches={progress?.searches ?? 0} data-reads={progress?.reads ?? 0}>
            {phase ? `${t(phase)} · ` : ''}
            {t('child.counts', { searches: progress?.searches ?? 0, reads: progress?.reads ?? 0 })}
          </p>
          {result.state === 'done' && result.text && (
            <div className="child-result" data-child-result>
              <Markdown text={result.text} />
            </div>
          )}
          {result.state === 'failed' && <Notice error={presentError(new Error(result.text), t)} />}
          {agent && running && (
            <a
              data-action="open-child"
              data-child-agent={agent.actorId}
              href={`/agents/${agent.actorId}`}
              onClick={(e) => {
                e.preventDefault();
                navigate({ view: 'agent', agentId: agent.actorId });
              }}
            >
              {t('child.open', { name: shownName(agent.name, t) })}
            </a>
          )}
        </div>
      )}
    </div>
  );
}
