// The agent's active goal above the transcript: what it works towards, the
// turns it has used of its budget, and the model's last assessment of it.
import { useMemo } from 'react';
import { useT, type MessageKey } from '../../i18n';
import type { Transcript } from './model';
import { lastAssessment, turnsLeft, type GoalSummary } from './plan';
import './plan.css';

const ASSESSED: Record<string, MessageKey> = {
  complete_candidate: 'goal.assess.complete',
  ready_for_review: 'goal.assess.review',
};

const GOAL_STATES: Record<string, MessageKey> = {
  active: 'goal.state.active',
  ready_for_review: 'goal.state.review',
};

export function GoalBar({ goal, tr }: { goal: GoalSummary | null | undefined; tr: Transcript }) {
  const t = useT();
  const assessment = useMemo(() => lastAssessment(tr), [tr]);
  if (!goal || !goal.Condition) return null;
  const left = turnsLeft(goal);
  const state = goal.Status ?? '';
  return (
    <div className="goal-bar" data-goal-status={state} data-turns={goal.TurnCount ?? 0} data-max-turns={goal.MaxTurns ?? 0}>
      <div className="row wrap">
        <strong>{t('goal.title')}</strong>
        {state && <span className="goal-state">{GOAL_STATES[state] ? t(GOAL_STATES[state]!) : state}</span>}
        <span className="goal-budget">
          {left === null
            ? t('goal.turnsUsed', { n: goal.TurnCount ?? 0 })
            : t('goal.budget', { used: goal.TurnCount ?? 0, max: goal.MaxTurns ?? 0, left })}
        </span>
      </div>
      <div className="goal-condition">{goal.Condition}</div>
      <div className="goal-assessment" data-assessment={assessment?.decision ?? ''}>
        {assessment
          ? t('goal.assessed', {
              decision: ASSESSED[assessment.decision] ? t(ASSESSED[assessment.decision]!) : assessment.decision,
              reason: assessment.reason,
            })
          : t('goal.notAssessed')}
      </div>
    </div>
  );
}
