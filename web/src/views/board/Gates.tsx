// The workflow gates that wait for the user, on the board beside the
// agents that wait: each project's task cards are read, and read again
// when one of them changes; a gate is approved or rejected from its card.
import { useCallback, useEffect, useState } from 'react';
import { EVENTS, PROJECT_EVENTS, WORKFLOW_CALLS, type ProjectRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { gateSentence, waitingGates, type WaitingGate } from './model';

export function BoardGates({ onCount }: { onCount: (n: number) => void }) {
  const gw = useGateway();
  const t = useT();
  const [projects, setProjects] = useState<ProjectRef[]>([]);
  const [gates, setGates] = useState<Record<string, WaitingGate[]>>({});
  const [failure, setFailure] = useState<unknown>(null);

  const readProject = useCallback(
    async (p: ProjectRef, signal?: AbortSignal) => {
      const id = p.ActorId ?? '';
      try {
        // The task cards, and the maps whose names the gates are told by.
        const list = (Type: string) =>
          gw.call<{ Cards?: { Id: string; Status?: string; Parent?: string; Raw?: string }[] | null }>(
            WORKFLOW_CALLS.listCards,
            { Flat: true, Limit: -1, Type, IncludeRaw: true },
            { target: id, ...(signal ? { signal } : {}) },
          );
        const [tasks, maps] = await Promise.all([list('task'), list('workflow')]);
        if (!signal?.aborted) setGates((g) => ({ ...g, [id]: waitingGates(id, p.Name, tasks?.Cards ?? [], maps?.Cards ?? []) }));
      } catch {
        // the next change reads it again
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      gw.projects(ctl.signal).then(
        (ps) => setProjects(ps.filter((p) => !p.System && p.ActorId)),
        () => undefined,
      );
    void read();
    const sub = gw.onEvent(EVENTS.mounts, () => void read());
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw]);

  useEffect(() => {
    const ctl = new AbortController();
    const subs = projects.map((p) => {
      void readProject(p, ctl.signal);
      const again = () => void readProject(p, ctl.signal);
      return gw.onAgentEvent(p.ActorId ?? '', PROJECT_EVENTS.cardChanged.kind, { item: again, resubscribed: again });
    });
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw, projects, readProject]);

  const waiting = projects.flatMap((p) => gates[p.ActorId ?? ''] ?? []);
  useEffect(() => onCount(waiting.length), [onCount, waiting.length]);

  const decide = async (g: WaitingGate, approve: boolean) => {
    try {
      await gw.call(approve ? WORKFLOW_CALLS.gateApprove : WORKFLOW_CALLS.gateReject, {
        ProjectId: g.projectId,
        TaskCardId: g.cardId,
      });
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
    const p = projects.find((x) => x.ActorId === g.projectId);
    if (p) void readProject(p);
  };

  if (!waiting.length && failure === null) return null;
  return (
    <>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {waiting.map((g) => (
        <div key={`${g.projectId}/${g.cardId}`} className="board-gate row wrap" data-gate={g.cardId} data-project-id={g.projectId}>
          <div className="gate-text">
            <div className="gate-said">{gateSentence(g, t)}</div>
            <div className="gate-ids muted" translate="no">
              <code>{g.cardId}</code> <code>{g.mapId}</code>
            </div>
          </div>
          <span className="spacer" />
          <button data-action="gate-approve" onClick={() => void decide(g, true)}>
            {t('board.gate.approve')}
          </button>
          <button data-action="gate-reject" onClick={() => void decide(g, false)}>
            {t('board.gate.reject')}
          </button>
        </div>
      ))}
    </>
  );
}
