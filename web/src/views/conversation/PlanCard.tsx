// A plan or a goal-card proposal in the conversation, as a card the user
// answers: a plan is approved as it is, approved to run as a workflow,
// edited and approved, or rejected with a reason; a proposed goal card is
// approved or rejected. Once answered, the card says what was decided.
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
import { GOAL_CARD, goalCardAnswer, goalCardRequest, planAnswer, planRequest, type PlanDecision } from './plan';
import './plan.css';

const DECIDED: Record<string, MessageKey> = {
  approve: 'plan.decided.approve',
  edit: 'plan.decided.edit',
  start_workflow: 'plan.decided.startWorkflow',
  confirm_goal: 'plan.decided.confirmGoal',
  reject: 'plan.decided.reject',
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

  if (it.type === GOAL_CARD) {
    const g = goalCardRequest(it.task);
    return (
      <div className="step plan-card" data-interaction={it.type} data-resolved={resolved}>
        <div className="plan-head">{child ? t('plan.childGoalCardAsk', { name: child, parent: parentName }) : t('plan.goalCardAsk')}</div>
        <GoalCardName cardId={g.cardId} projectId={projectId} />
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

// The task card a goal-card proposal names, by the name its text gives it
// (its title, else its question), plainly as a task card while none is
// known; its id is a detail below.
function GoalCardName({ cardId, projectId }: { cardId: string; projectId: string }) {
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
      <div className="plan-goal-card-name">{name || t('plan.goalCardUnnamed')}</div>
      <code className="plan-goal-card-id muted" translate="no">
        {cardId}
      </code>
    </div>
  );
}
