// A plan, a goal-card proposal or a goal confirmation in the conversation,
// as a card the user answers: a plan is approved as it is, approved to run
// as a workflow, edited and approved, or rejected with a reason; a proposed
// goal card, the agent's reading of its goal and a workflow's start are
// approved or rejected with a reason. Once answered, the card says what
// was decided.
import { memo, useEffect, useState } from 'react';
import { AGENT_CALLS, WORKFLOW_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT, type MessageKey } from '../../i18n';
import { cardHeadline } from '../../ui/card_front';
import { shownName } from '../../ui/child_names';
import { presentError, type Presented } from '../../ui/errors';
import { Markdown } from '../../ui/Markdown';
import { Notice } from '../../ui/notice';
import { childAskerOf } from './child_agents';
import type { Step } from './model';
import {
  GOAL_CARD,
  GOAL_SUBMIT,
  goalAnswer,
  goalCardAnswer,
  goalCardRequest,
  goalProposal,
  planAnswer,
  planRequest,
  type FrontierTask,
  type PlanDecision,
} from './plan';
import './plan.css';

const DECIDED: Record<string, MessageKey> = {
  approve: 'plan.decided.approve',
  edit: 'plan.decided.edit',
  start_workflow: 'plan.decided.startWorkflow',
  confirm_goal: 'plan.decided.confirmGoal',
  reject: 'plan.decided.reject',
};

// A frontier card's status in the user's language; one the page does not
// know is shown as the card holds it.
const FRONTIER_STATUS: Record<string, MessageKey> = {
  backlog: 'wf.status.backlog',
  todo: 'wf.status.todo',
  doing: 'wf.status.doing',
  pending_review: 'wf.status.pending_review',
  done: 'wf.status.done',
  failed: 'wf.status.failed',
  blocked: 'wf.status.blocked',
  cancelled: 'wf.status.cancelled',
};

// `parentName` is the conversation's agent: a delegated child's proposal
// shown here says that the child works for it. `projectId` holds the cards
// a goal-card proposal names.
export const PlanCard = memo(function PlanCard({
  step,
  agentId,
  projectId,
  parentName,
}: {
  step: Step;
  agentId: string;
  projectId: string;
  parentName: string;
}) {
  const gw = useGateway();
  const t = useT();
  const it = step.interaction!;
  const child = shownName(childAskerOf(it.task), t);
  const [draft, setDraft] = useState<string | null>(null);
  const [reason, setReason] = useState('');
  const [notice, setNotice] = useState<Presented | null>(null);
  const [sent, setSent] = useState('');
  const answer = async (json: string, decision: string) => {
    try {
      await gw.agentCall(agentId, AGENT_CALLS.answer, { AnswersJson: json, RequestId: it.requestId });
      setNotice(null);
      setSent(decision);
      setDraft(null);
    } catch (e) {
      setNotice(presentError(e, t));
    }
  };
  const decided = it.decision ?? sent;
  const resolved = it.resolved || sent !== '';
  const outcome = resolved && (
    <div className="plan-outcome" data-decision={decided}>
      {DECIDED[decided] ? t(DECIDED[decided]!) : t('plan.decided.other')}
    </div>
  );
  const rejectRow = (onReject: () => void) => (
    <div className="row wrap">
      <input name="plan-reason" value={reason} placeholder={t('plan.reason')} onChange={(e) => setReason(e.target.value)} />
      <button data-action="plan-reject" className="danger" onClick={onReject}>
        {t('plan.reject')}
      </button>
    </div>
  );

  if (it.type === GOAL_SUBMIT) {
    const g = goalProposal(step.id, it.task);
    const decideRow = (approveKey: MessageKey) => (
      <div className="decide">
        <div className="row wrap">
          <button data-action="plan-approve" onClick={() => void answer(goalAnswer('approve'), 'approve')}>
            {t(approveKey)}
          </button>
        </div>
        {rejectRow(() => void answer(goalAnswer('reject', reason), 'reject'))}
      </div>
    );
    if (g.kind === 'workflow') {
      return (
        <div className="step plan-card" data-interaction={it.type} data-proposal="workflow" data-resolved={resolved}>
          <div className="plan-head">
            {child ? t('plan.childWorkflowAsk', { name: child, parent: parentName }) : t('plan.workflowAsk')}
          </div>
          {g.mapId && <CardName cardId={g.mapId} projectId={projectId} unnamed="plan.workflowUnnamed" />}
          {g.destination && <div className="plan-destination">{t('plan.destination', { destination: g.destination })}</div>}
          {g.frontier === null ? (
            <div className="plan-goal-text">{g.text}</div>
          ) : (
            <FrontierList tasks={g.frontier} />
          )}
          {notice && <Notice error={notice} />}
          {outcome || decideRow('plan.startWorkflow')}
        </div>
      );
    }
    return (
      <div className="step plan-card" data-interaction={it.type} data-proposal="goal" data-resolved={resolved}>
        <div className="plan-head">{child ? t('plan.childGoalAsk', { name: child, parent: parentName }) : t('plan.goalAsk')}</div>
        {g.condition && (
          <div className="plan-asked">
            <div className="plan-label">{t('plan.goalAsked')}</div>
            <div className="plan-condition">{g.condition}</div>
          </div>
        )}
        <div className="plan-understood">
          <div className="plan-label">{t('plan.goalUnderstood')}</div>
          <div className="plan-goal-text">{g.goal}</div>
        </div>
        {notice && <Notice error={notice} />}
        {outcome || decideRow('plan.confirmGoal')}
      </div>
    );
  }

  if (it.type === GOAL_CARD) {
    const g = goalCardRequest(it.task);
    return (
      <div className="step plan-card" data-interaction={it.type} data-resolved={resolved}>
        <div className="plan-head">{child ? t('plan.childGoalCardAsk', { name: child, parent: parentName }) : t('plan.goalCardAsk')}</div>
        <CardName cardId={g.cardId} projectId={projectId} unnamed="plan.goalCardUnnamed" />
        {g.goal && <div className="plan-goal-text">{g.goal}</div>}
        {notice && <Notice error={notice} />}
        {outcome || (
          <div className="decide">
            <div className="row wrap">
              <button data-action="plan-approve" onClick={() => void answer(goalCardAnswer('approve'), 'approve')}>
                {t('plan.approve')}
              </button>
            </div>
            {rejectRow(() => void answer(goalCardAnswer('reject', reason), 'reject'))}
          </div>
        )}
      </div>
    );
  }

  const p = planRequest(it.task);
  const decide = (d: PlanDecision, extra: { editedPlan?: string } = {}) =>
    void answer(planAnswer(d, { ...extra, feedback: d === 'reject' ? reason : '' }), d);
  return (
    <div className="step plan-card" data-interaction={it.type} data-resolved={resolved}>
      <div className="plan-head">{child ? t('plan.childAsk', { name: child, parent: parentName }) : t('plan.ask')}</div>
      {p.title && (
        <h3 className="plan-title" translate="no">
          {p.title}
        </h3>
      )}
      {draft === null ? (
        <div className="plan-body">
          <Markdown text={p.plan} />
        </div>
      ) : (
        <textarea name="plan-edit" rows={8} value={draft} onChange={(e) => setDraft(e.target.value)} />
      )}
      {p.tasks.length > 0 && (
        <ul className="plan-tasks">
          {p.tasks.map((x, i) => (
            <li key={x.id || i} data-task={x.id}>
              {x.subject}
            </li>
          ))}
        </ul>
      )}
      {notice && <Notice error={notice} />}
      {outcome ||
        (draft !== null ? (
          <div className="row wrap">
            <button data-action="plan-save-edit" onClick={() => decide('edit', { editedPlan: draft })}>
              {t('plan.saveEdit')}
            </button>
            <button onClick={() => setDraft(null)}>{t('common.cancel')}</button>
          </div>
        ) : (
          <div className="decide">
            <div className="row wrap">
              <button data-action="plan-approve" onClick={() => decide('approve')}>
                {t('plan.approve')}
              </button>
              <button data-action="plan-workflow" onClick={() => decide('start_workflow')}>
                {t('plan.approveWorkflow')}
              </button>
              {p.editable && (
                <button data-action="plan-edit" onClick={() => setDraft(p.plan)}>
                  {t('plan.edit')}
                </button>
              )}
            </div>
            {rejectRow(() => decide('reject'))}
          </div>
        ))}
    </div>
  );
});

// The card a proposal names (a task card for the goal, a workflow's map),
// by the name its text gives it (its title, else its first line), plainly
// as `unnamed` while none is known; its id is a detail below.
function CardName({ cardId, projectId, unnamed }: { cardId: string; projectId: string; unnamed: MessageKey }) {
  const gw = useGateway();
  const t = useT();
  const [name, setName] = useState('');
  useEffect(() => {
    if (!cardId || !projectId) return;
    const ctl = new AbortController();
    gw.call<{ Raw?: string } | null>(WORKFLOW_CALLS.getCard, { Id: cardId }, { target: projectId, signal: ctl.signal }).then(
      (r) => setName(cardHeadline(r?.Raw ?? '', cardId)),
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw, cardId, projectId]);
  return (
    <div className="plan-goal-card" data-card={cardId}>
      <div className="plan-goal-card-name">{name || t(unnamed)}</div>
      <code className="plan-goal-card-id muted" translate="no">
        {cardId}
      </code>
    </div>
  );
}

// The task cards a starting workflow can take at once, each with its
// status; none is said in words.
function FrontierList({ tasks }: { tasks: FrontierTask[] }) {
  const t = useT();
  if (tasks.length === 0) return <div className="plan-frontier-none">{t('plan.frontierNone')}</div>;
  return (
    <div className="plan-frontier">
      <div className="plan-label">{t('plan.frontier')}</div>
      <ul className="plan-tasks">
        {tasks.map((x) => (
          <li key={x.id} data-task={x.id}>
            <code translate="no">{x.id}</code>{' '}
            <span className="plan-task-status">{FRONTIER_STATUS[x.status] ? t(FRONTIER_STATUS[x.status]!) : x.status}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
