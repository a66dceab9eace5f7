// The board, the page's home: every agent of every project with its live
// state, those that wait on the user first and answered here; then the
// workbench as it watches the user's attention (main card, side column,
// terminal dock, hidden drawer) with its pin, hide, promote, freeze and
// capture, and what happened lately. The mounted projects sit between the
// agents and the workbench, each a click from its views.
import { useCallback, useContext, useEffect, useMemo, useState } from 'react';
import {
  AGENT_CALLS,
  AGENT_EVENTS,
  BOARD_SNAPSHOT,
  CALLS,
  EVENTS,
  type AgentListState,
} from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, useT, type MessageKey } from '../../i18n';
import { PermissionRequest, type PermissionCall } from '../../ui/approval';
import { shownName } from '../../ui/child_names';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { navigate, routePath } from '../../ui/router';
import { errorText, useToast } from '../../ui/toasts';
import { BoardGates } from './Gates';
import { BoardProjects } from './Projects';
import {
  AGENT_CARD_PREFIX,
  EMPTY_LIST,
  agentOf,
  applyListState,
  activitySentence,
  approvalAnswer,
  delegatedBy,
  eventTime,
  idleSeconds,
  cardReason,
  cardTitle,
  layoutOf,
  orderAgents,
  pendingRequest,
  snapshotOf,
  withStep,
  withWaitingParents,
  withoutLeftAgents,
  type ActivityEvent,
  type ActivitySentence,
  type BoardAgent,
  type BoardCard,
  type LiveList,
  type PendingRequest,
  type Snapshot,
} from './model';

const NEED_KEYS: Record<string, MessageKey> = {
  question: 'board.need.question',
  permission: 'board.need.permission',
  approval: 'board.need.approval',
  failure: 'board.need.failure',
};

const STATE_KEYS: Record<string, MessageKey> = {
  idle: 'agent.state.idle',
  running: 'agent.state.running',
  waiting: 'agent.state.waiting',
  paused: 'agent.state.paused',
  completed: 'agent.state.completed',
  failed: 'agent.state.failed',
  cancelled: 'agent.state.cancelled',
  loaded: 'agent.state.loaded',
  unloaded: 'agent.state.unloaded',
  error: 'agent.state.error',
};

// How many of the latest events the activity list shows.
const RECENT_EVENTS = 10;

function idleText(seconds: number | null, t: ReturnType<typeof useT>): string {
  if (seconds === null) return '';
  if (seconds < 60) return t('board.idleSeconds', { n: seconds });
  if (seconds < 3600) return t('board.idleMinutes', { n: Math.floor(seconds / 60) });
  return t('board.idleHours', { n: Math.floor(seconds / 3600) });
}

export function Board() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const toast = useToast();
  const [live, setLive] = useState<LiveList>(EMPTY_LIST);
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [recent, setRecent] = useState<ActivityEvent[]>([]);
  const [now, setNow] = useState(() => new Date());
  // The workflow gates waiting for the user, counted with the agents that wait.
  const [gateCount, setGateCount] = useState(0);

  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 15000);
    return () => clearInterval(timer);
  }, []);

  const apply = useCallback((state: AgentListState) => setLive((l) => applyListState(l, state)), []);
  const readList = useCallback(
    async (signal?: AbortSignal) => {
      try {
        apply({ ...(await gw.agentListState(signal)), Full: true });
      } catch (e) {
        if (!signal?.aborted) toast(errorText(e));
      }
    },
    [gw, toast, apply],
  );
  const readSnapshot = useCallback(
    async (signal?: AbortSignal) => {
      try {
        setSnapshot(snapshotOf(await gw.component(BOARD_SNAPSHOT, signal)));
      } catch (e) {
        if (!signal?.aborted) toast(errorText(e));
      }
    },
    [gw, toast],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void readList(ctl.signal);
    void readSnapshot(ctl.signal);
    const subs = [
      gw.onEvent(
        EVENTS.agentListState,
        (v) => {
          const state = (v as { State?: AgentListState } | null)?.State;
          if (state) apply(state);
        },
        () => {
          setLive(EMPTY_LIST);
          void readList(ctl.signal);
        },
      ),
      gw.watchComponent(
        BOARD_SNAPSHOT,
        (v) => setSnapshot(snapshotOf(v)),
        () => void readSnapshot(ctl.signal),
      ),
    ];
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw, apply, readList, readSnapshot]);

  // What happened lately, read again as the workbench moves.
  const generation = snapshot?.Generation ?? 0;
  useEffect(() => {
    const ctl = new AbortController();
    gw.call<{ Recent?: ActivityEvent[] | null }>(CALLS.boardReport, { LimitEvents: RECENT_EVENTS }, { signal: ctl.signal }).then(
      (r) => setRecent(r?.Recent ?? []),
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw, generation]);

  // Each agent named as the user reads it: a child's generated name in the
  // page's language.
  const agents = useMemo(
    () =>
      orderAgents(withWaitingParents([...live.items.values()].map(agentOf).filter((a) => a.actorId)), snapshot).map((a) => ({
        ...a,
        name: shownName(a.name, t),
      })),
    [live, snapshot, t],
  );
  const byId = useMemo(() => new Map(agents.map((a) => [a.actorId, a])), [agents]);
  const needing = agents.filter((a) => a.need);
  const layout = layoutOf(withoutLeftAgents(snapshot, live.version >= 0 ? new Set(byId.keys()) : null));

  const act = async (callId: string, payload: Record<string, Value>) => {
    try {
      await gw.call(callId, payload);
    } catch (e) {
      toast(errorText(e));
    }
  };

  const cardProps = { t, byId, act };
  // A card as a sentence names it: an agent's by the agent's name.
  const cardName = (id: string) => {
    if (id.startsWith(AGENT_CARD_PREFIX)) return byId.get(id.slice(AGENT_CARD_PREFIX.length))?.name || t('board.act.someAgent');
    if (id === 'terminal') return t('board.act.terminal');
    if (id.startsWith('app:')) return t('board.act.app', { app: id.slice(4) });
    return snapshot?.Cards?.find((c) => c.ID === id)?.Title || id;
  };
  const sentences = recent
    .map((e) => ({ e, s: activitySentence(e, byId, cardName) }))
    .filter((x): x is { e: ActivityEvent; s: ActivitySentence } => x.s !== null);
  return (
    <div data-view="board" data-loaded={live.version >= 0} data-frozen={snapshot?.Frozen === true}>
      <section className="board-needs" data-guide-id="board.needs">
        <h2>{t('board.needsYou')}</h2>
        {needing.length === 0 && gateCount === 0 && <p className="muted">{t('board.nothingNeeded')}</p>}
        {needing.map((a) => (
          <NeedCard key={a.actorId} agent={a} parent={delegatedBy(a, byId)} />
        ))}
        <BoardGates onCount={setGateCount} />
      </section>

      <section className="board-agents" data-guide-id="sidebar.agent-list">
        <h2>{t('board.agents')}</h2>
        {agents.length === 0 && <p className="muted">{t('board.noAgents')}</p>}
        <ul className="board-agent-list">
          {agents.map((a) => (
            <li key={a.actorId} data-agent={a.actorId} data-need={a.need ?? ''} data-state={a.state}>
              <a href={routePath({ view: 'agent', agentId: a.actorId })} onClick={go(a.actorId)}>
                {a.name}
              </a>
              {a.app && (
                <span className="app-badge" data-app={a.app}>
                  {t('board.appAgent', { app: a.app })}
                </span>
              )}
              <span className="agent-state">{STATE_KEYS[a.state] ? t(STATE_KEYS[a.state]!) : a.state}</span>
              {a.need && <span className="agent-need">{t(NEED_KEYS[a.need]!)}</span>}
              {a.step && <span className="agent-step">{a.step}</span>}
              <span className="agent-idle">{idleText(idleSeconds(a.lastActivity, now), t)}</span>
            </li>
          ))}
        </ul>
      </section>

      <BoardProjects />

      <section className="board-snapshot" data-guide-id="board.snapshot">
        <div className="row wrap">
          <h2>{t('board.snapshot')}</h2>
          <span className="spacer" />
          <button
            data-action="freeze"
            aria-pressed={snapshot?.Frozen === true}
            title={t('board.freezeHint')}
            onClick={() => void act(CALLS.boardSetFrozen, { Frozen: !snapshot?.Frozen })}
          >
            {snapshot?.Frozen ? t('board.unfreeze') : t('board.freeze')}
          </button>
          {layout.captured && (
            <button data-action="release" onClick={() => void act(CALLS.boardSetMaximized, { Id: '' })}>
              {t('board.release')}
            </button>
          )}
        </div>
        {layout.captured ? (
          <div className="board-captured">
            <Card card={layout.captured} place="captured" {...cardProps} />
          </div>
        ) : (
          <div className="board-field">
            <div className="board-main">
              {layout.main ? (
                <Card card={layout.main} place="main" {...cardProps} />
              ) : (
                <p className="muted">{t('board.empty')}</p>
              )}
            </div>
            {layout.side.length > 0 && (
              <div className="board-side">
                {layout.side.map((c) => (
                  <Card key={c.ID} card={c} place="side" {...cardProps} />
                ))}
              </div>
            )}
          </div>
        )}
        {layout.term.length > 0 && (
          <div className="board-dock">
            {layout.term.map((c) => (
              <Card key={c.ID} card={c} place="term" {...cardProps} />
            ))}
          </div>
        )}
        {layout.hidden.length > 0 && (
          <details className="board-drawer">
            <summary>{t('board.hidden', { n: layout.hidden.length })}</summary>
            {layout.hidden.map((c) => (
              <Card key={c.ID} card={c} place="hidden" {...cardProps} />
            ))}
          </details>
        )}
      </section>

      <section className="board-recent">
        <h2>{t('board.recent')}</h2>
        {sentences.length === 0 && <p className="muted">{t('board.noRecent')}</p>}
        <ul className="board-activity">
          {sentences.map(({ e, s }, i) => (
            <li key={i} data-action={e.Action ?? ''} data-agent={s.who?.agentId ?? ''}>
              <span className="muted activity-time">{eventTime(e.Time)?.toLocaleTimeString(locale) ?? ''}</span>{' '}
              <Sentence s={s} t={t} />
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}

// An event's sentence, the agent in it a link to its conversation.
function Sentence({ s, t }: { s: ActivitySentence; t: ReturnType<typeof useT> }) {
  const params = s.action ? { ...s.params, action: t(s.action) } : s.params;
  if (!s.who) return <span className="activity-text">{t(s.key, params)}</span>;
  const mark = '\u0001';
  const [before, after = ''] = t(s.key, { ...params, who: mark }).split(mark);
  // The names an event kept are the program's: a generated one is said in
  // the page's language.
  const name = shownName(s.who.name, t) || t('board.act.someAgent');
  const label = s.who.parent ? t('board.act.child', { name, parent: shownName(s.who.parent, t) }) : name;
  return (
    <span className="activity-text">
      {before}
      <a className="activity-agent" href={routePath({ view: 'agent', agentId: s.who.agentId })} onClick={go(s.who.agentId)}>
        {label}
      </a>
      {after}
    </span>
  );
}

function go(agentId: string) {
  return (e: React.MouseEvent) => {
    e.preventDefault();
    navigate({ view: 'agent', agentId });
  };
}

// One card of the workbench with what the user may do with it.
function Card({
  card,
  place,
  t,
  byId,
  act,
}: {
  card: BoardCard;
  place: 'main' | 'side' | 'term' | 'hidden' | 'captured';
  t: ReturnType<typeof useT>;
  byId: Map<string, BoardAgent>;
  act: (callId: string, payload: Record<string, Value>) => Promise<void>;
}) {
  const agentId = card.ID.startsWith(AGENT_CARD_PREFIX) ? card.ID.slice(AGENT_CARD_PREFIX.length) : '';
  const agent = agentId ? byId.get(agentId) : undefined;
  return (
    <article className="board-card" data-card={card.ID} data-kind={card.Kind} data-slot={card.Slot} data-pinned={card.Pinned}>
      <header className="row wrap">
        <strong className="card-title" data-icon={card.Icon ?? ''}>
          {agent?.name || cardTitle(card, t) || card.ID}
        </strong>
        {card.Pinned && <span className="card-pin">{t('board.pinned')}</span>}
      </header>
      {card.StatusText && <div className="card-status">{card.StatusText}</div>}
      {card.Why && (
        <details className="card-why">
          <summary>{t('board.why')}</summary>
          {cardReason(card.Why, t)}
        </details>
      )}
      {agent && place !== 'hidden' && (
        <div className="card-agent">
          <a href={routePath({ view: 'agent', agentId })} onClick={go(agentId)}>
            {t('board.open')}
          </a>
          {(place === 'main' || place === 'captured') && (
            <>
              <LiveTail agentId={agentId} />
              <Composer agentId={agentId} />
            </>
          )}
        </div>
      )}
      <div className="row wrap card-actions">
        <button data-action="pin" onClick={() => void act(CALLS.boardSetPinned, { Id: card.ID, Pinned: !card.Pinned })}>
          {card.Pinned ? t('board.unpin') : t('board.pin')}
        </button>
        {place === 'hidden' ? (
          <button data-action="show" onClick={() => void act(CALLS.boardSetHidden, { Id: card.ID, Hidden: false })}>
            {t('board.show')}
          </button>
        ) : (
          <button data-action="hide" onClick={() => void act(CALLS.boardSetHidden, { Id: card.ID, Hidden: true })}>
            {t('board.hide')}
          </button>
        )}
        {place !== 'main' && place !== 'captured' && (
          <button data-action="promote" onClick={() => void act(CALLS.boardPromote, { Id: card.ID })}>
            {t('board.promote')}
          </button>
        )}
        {place !== 'captured' && (
          <button data-action="capture" onClick={() => void act(CALLS.boardSetMaximized, { Id: card.ID })}>
            {t('board.capture')}
          </button>
        )}
      </div>
    </article>
  );
}

// What the main card's agent is writing now, as it streams.
function LiveTail({ agentId }: { agentId: string }) {
  const gw = useGateway();
  const [tail, setTail] = useState('');
  useEffect(() => {
    const sub = gw.onAgentEvent(agentId, AGENT_EVENTS.step.kind, {
      item: (v) => setTail((old) => withStep(old, v as { Kind?: string; Delta?: string; StepType?: string })),
    });
    return () => sub.close();
  }, [gw, agentId]);
  if (!tail) return null;
  return <div className="card-tail">{tail}</div>;
}

// A message to the main card's agent, sent as the conversation sends one.
function Composer({ agentId }: { agentId: string }) {
  const gw = useGateway();
  const t = useT();
  const toast = useToast();
  const [text, setText] = useState('');
  const send = async () => {
    if (!text.trim()) return;
    try {
      await gw.agentCall(agentId, AGENT_CALLS.chatSubmit, { Text: text });
      setText('');
    } catch (e) {
      toast(errorText(e));
    }
  };
  return (
    <div className="row board-composer">
      <input
        name="board-message"
        data-guide-id="composer.input"
        value={text}
        placeholder={t('board.message')}
        onChange={(e) => setText(e.target.value)}
      />
      <button data-action="send" data-guide-id="composer.send" data-user-only="true" onClick={() => void send()}>
        {t('board.send')}
      </button>
    </div>
  );
}

// One agent that waits on the user, with its request answered here
// through the agent's own answer call; a delegated child's says for whom
// it works (its parent's conversation shows the request too).
function NeedCard({ agent, parent }: { agent: BoardAgent; parent: string }) {
  const gw = useGateway();
  const t = useT();
  const toast = useToast();
  const [request, setRequest] = useState<PendingRequest | null>(null);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const asks = agent.need === 'question' || agent.need === 'permission' || agent.need === 'approval';

  useEffect(() => {
    if (!asks) return;
    const ctl = new AbortController();
    gw.agentCall<{ Steps?: [] }>(agent.actorId, AGENT_CALLS.turnsList, { Limit: 1 }, ctl.signal).then(
      (h) => setRequest(pendingRequest(h)),
      (e) => {
        if (!ctl.signal.aborted) toast(errorText(e));
      },
    );
    return () => ctl.abort();
  }, [gw, toast, agent.actorId, asks, agent.need]);

  const answer = async (json: string) => {
    if (!request) return;
    setBusy(true);
    try {
      await gw.agentCall(agent.actorId, AGENT_CALLS.answer, { AnswersJson: json, RequestId: request.requestId });
    } catch (e) {
      toast(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const questions =
    (request?.task['questions'] as { question?: string; header?: string; options?: { label?: string }[] }[] | undefined) ??
    [];
  const calls = (request?.task['toolCalls'] as PermissionCall[] | undefined) ?? [];
  return (
    <article className="need" data-need={agent.need ?? ''} data-agent={agent.actorId}>
      <header className="row wrap">
        <strong className="need-agent">{agent.name}</strong>
        {parent && (
          <span className="need-parent" data-parent={agent.parentId}>
            {t('board.delegatedBy', { name: parent })}
          </span>
        )}
        <span className="agent-need">{t(NEED_KEYS[agent.need ?? 'failure']!)}</span>
        <span className="spacer" />
        <a href={routePath({ view: 'agent', agentId: agent.actorId })} onClick={go(agent.actorId)}>
          {t('board.open')}
        </a>
      </header>
      {agent.need === 'failure' && agent.error && <Notice error={presentError(agent.error, t)} />}
      {request?.type === 'ask_user' &&
        questions.map((q, i) => {
          const key = q.header || q.question || String(i);
          return (
            <div key={i} className="question">
              <div>{q.question ?? q.header}</div>
              <div className="row wrap">
                {(q.options ?? []).map((o, j) => (
                  <button
                    key={j}
                    className={answers[key] === o.label ? 'chosen' : ''}
                    onClick={() => setAnswers({ ...answers, [key]: o.label ?? '' })}
                  >
                    {o.label}
                  </button>
                ))}
                <input
                  name={`need-answer-${i}`}
                  value={answers[key] ?? ''}
                  onChange={(e) => setAnswers({ ...answers, [key]: e.target.value })}
                />
              </div>
            </div>
          );
        })}
      {request?.type === 'ask_user' && (
        <button
          data-action="answer"
          data-guide-id="board.answer"
          data-user-only="true"
          disabled={busy}
          onClick={() => void answer(JSON.stringify(answers))}
        >
          {t('board.answer')}
        </button>
      )}
      {request?.type === 'approval' && (
        <div className="row wrap">
          <button
            data-action="approve"
            data-guide-id="board.approve"
            data-user-only="true"
            disabled={busy}
            onClick={() => void answer(approvalAnswer(true))}
          >
            {t('board.approve')}
          </button>
          <button
            data-action="reject"
            className="danger"
            data-user-only="true"
            disabled={busy}
            onClick={() => void answer(approvalAnswer(false))}
          >
            {t('board.reject')}
          </button>
        </div>
      )}
      {request?.type === 'permission' && (
        <PermissionRequest
          calls={calls}
          resolved={false}
          projectId={agent.projectId}
          busy={busy}
          guideId="board.allow"
          onAnswer={(json) => void answer(json)}
        />
      )}
    </article>
  );
}
