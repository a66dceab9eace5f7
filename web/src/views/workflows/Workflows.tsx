// A project's Workflows pane: its workflow maps, the chosen map's task
// cards as a graph that follows the project's card events, a card's status,
// claim, owner agent, worker and outputs on click, the user's decision on a
// waiting gate or on a worker's result, the start, stop and pause of the
// map's workflow, and the templates: a map saved as one, an instance made
// of one with its inputs filled, and each template's runs.
//
// The project and the agents decide what may be done; the pane only shows
// their refusals, in a sentence.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AGENT_CALLS, PROJECT_EVENTS, WORKFLOW_CALLS, type AgentRef } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT } from '../../i18n';
import { shownName } from '../../ui/child_names';
import { presentError } from '../../ui/errors';
import { Markdown } from '../../ui/Markdown';
import { Notice } from '../../ui/notice';
import { navigate } from '../../ui/router';
import { Graph } from './Graph';
import { Templates } from './Templates';
import {
  cardBody,
  decisionOf,
  execKindOf,
  mapName,
  mapsOf,
  ownerOf,
  statusCounts,
  statusLabel,
  taskNodes,
  workerOf,
  STATUSES,
  type CardItem,
} from './model';
import './workflows.css';

// A new list read is asked for at most this often while events keep coming.
const REREAD_MS = 150;

export function Workflows({ projectId }: { projectId: string }) {
  const gw = useGateway();
  const t = useT();
  const [cards, setCards] = useState<CardItem[] | null>(null);
  const [templates, setTemplates] = useState<CardItem[]>([]);
  const [agents, setAgents] = useState<AgentRef[]>([]);
  const [mapId, setMapId] = useState('');
  const [frontier, setFrontier] = useState<Set<string>>(new Set());
  const [picked, setPicked] = useState('');
  const [starter, setStarter] = useState('');
  // The last refusal, said in the language shown until the next call succeeds.
  const [failure, setFailure] = useState<unknown>(null);
  const [layoutMs, setLayoutMs] = useState(0);
  const mapRef = useRef(mapId);
  mapRef.current = mapId;

  const readFrontier = useCallback(
    async (id: string, signal?: AbortSignal) => {
      if (!id) return setFrontier(new Set());
      try {
        const r = await gw.call<{ TaskCards?: { Id: string }[] | null }>(
          WORKFLOW_CALLS.frontier,
          { MapId: id },
          { target: projectId, ...(signal ? { signal } : {}) },
        );
        if (mapRef.current === id) setFrontier(new Set((r?.TaskCards ?? []).map((c) => c.Id)));
      } catch {
        // the next change reads it again
      }
    },
    [gw, projectId],
  );

  const read = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const r = await gw.call<{ Cards?: CardItem[] | null }>(
          WORKFLOW_CALLS.listCards,
          // The texts come along: a card is shown by the name they give it.
          { Flat: true, Limit: -1, IncludeRaw: true },
          { target: projectId, ...(signal ? { signal } : {}) },
        );
        // A template's declared inputs come only with the template list.
        const tpl = await gw.call<{ Templates?: CardItem[] | null }>(
          WORKFLOW_CALLS.listTemplates,
          {},
          { target: projectId, ...(signal ? { signal } : {}) },
        );
        if (signal?.aborted) return;
        // A worker comes and goes with the cards: the agents are read again.
        void gw.agents(projectId, signal).then(setAgents, () => undefined);
        setTemplates(tpl?.Templates ?? []);
        setCards(r?.Cards ?? []);
        void readFrontier(mapRef.current, signal);
      } catch (e) {
        if (!signal?.aborted) {
          setFailure(e);
          setCards((c) => c ?? []);
        }
      }
    },
    [gw, projectId, readFrontier],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void read(ctl.signal);
    void gw.agents(projectId, ctl.signal).then(setAgents, () => undefined);
    // Every card the project writes is read again with the rest, at most
    // once per REREAD_MS while writes keep coming.
    let timer: ReturnType<typeof setTimeout> | undefined;
    let again = false;
    const changed = () => {
      if (timer) {
        again = true;
        return;
      }
      void read(ctl.signal);
      timer = setTimeout(function next() {
        timer = undefined;
        if (again) {
          again = false;
          void read(ctl.signal);
          timer = setTimeout(next, REREAD_MS);
        }
      }, REREAD_MS);
    };
    const sub = gw.onAgentEvent(projectId, PROJECT_EVENTS.cardChanged.kind, { item: changed, resubscribed: changed });
    return () => {
      ctl.abort();
      sub.close();
      if (timer) clearTimeout(timer);
    };
  }, [gw, projectId, read]);

  const maps = useMemo(() => mapsOf(cards ?? []).maps, [cards]);
  // The newest map is shown until the user picks one.
  useEffect(() => {
    if (!maps.length) return;
    if (!mapId) {
      const newest = [...maps].sort((a, b) => ((a.Modified ?? '') < (b.Modified ?? '') ? 1 : -1))[0]!;
      setMapId(newest.Id);
      setPicked('');
      void readFrontier(newest.Id);
    }
  }, [maps, mapId, readFrontier]);

  const map = maps.find((m) => m.Id === mapId) ?? null;
  const mapShown = map ? mapName(map, t) : null;
  const nodes = useMemo(() => taskNodes((cards ?? []).filter((c) => c.Parent === mapId)), [cards, mapId]);
  const counts = useMemo(() => statusCounts(nodes), [nodes]);
  const node = nodes.find((n) => n.id === picked) ?? null;
  const nodeName = (id: string) => nodes.find((n) => n.id === id)?.title || id;
  // The picked card's text, read when picked and again when it changes.
  const [body, setBody] = useState<{ id: string; text: string; kind: string } | null>(null);
  const pickedModified = (cards ?? []).find((c) => c.Id === picked)?.Modified ?? '';
  useEffect(() => {
    if (!picked) return setBody(null);
    const ctl = new AbortController();
    void gw
      .call<{ Raw?: string }>(WORKFLOW_CALLS.getCard, { Id: picked }, { target: projectId, signal: ctl.signal })
      .then(
        (c) => setBody({ id: picked, text: cardBody(c?.Raw ?? ''), kind: execKindOf(c?.Raw ?? '') }),
        () => setBody(null),
      );
    return () => ctl.abort();
  }, [gw, projectId, picked, pickedModified]);
  const bound = map ? ownerOf(map) : '';
  // The map names the agent it was bound to; that agent says whether it
  // still runs the map's workflow (a stop, or an owner the project let go,
  // leaves the name on the map).
  const [running, setRunning] = useState<{ agent: string; map: string } | null>(null);
  useEffect(() => {
    if (!bound) return setRunning(null);
    const ctl = new AbortController();
    void gw
      .agentCall<{ ActiveWorkflowMapCardId?: string }>(bound, AGENT_CALLS.status, {}, ctl.signal)
      .then(
        (st) => setRunning({ agent: bound, map: st?.ActiveWorkflowMapCardId ?? '' }),
        () => setRunning(null),
      );
    return () => ctl.abort();
  }, [gw, bound, cards]);
  const owner = bound && running?.agent === bound && running.map === mapId ? bound : '';
  const nameOf = (actorId: string) => shownName(agents.find((a) => a.ActorId === actorId)?.DisplayName ?? actorId, t);
  const onPick = useCallback((id: string) => setPicked((p) => (p === id ? '' : id)), []);

  // A workflow call: its refusal is said in the pane until the next one
  // succeeds; the cards are read again either way.
  const act = async (action: () => Promise<unknown>) => {
    try {
      await action();
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
    void read();
  };
  const start = () =>
    act(() => gw.agentCall(starter || agents[0]?.ActorId || '', AGENT_CALLS.workflowStart, { MapCardId: mapId }));
  const stop = () => act(() => gw.agentCall(owner, AGENT_CALLS.workflowStop));
  // The picked card's worker and what the user may decide on it; the note
  // goes with the decision (a gate's note or reason, a review's feedback).
  const worker = node ? workerOf(node.id, agents) : '';
  const decision = node && body?.id === node.id ? decisionOf(node.status, body.kind, worker) : '';
  const [note, setNote] = useState('');
  useEffect(() => setNote(''), [picked]);
  const decide = (approve: boolean) => {
    if (!node) return;
    if (decision === 'gate') {
      return act(() =>
        approve
          ? gw.call(WORKFLOW_CALLS.gateApprove, { ProjectId: projectId, TaskCardId: node.id, ...(note ? { Note: note } : {}) })
          : gw.call(WORKFLOW_CALLS.gateReject, { ProjectId: projectId, TaskCardId: node.id, ...(note ? { Reason: note } : {}) }),
      );
    }
    return act(() =>
      gw.call(WORKFLOW_CALLS.agentReview, {
        AgentActorId: worker,
        TaskCardId: node.id,
        Decision: approve ? 'approve' : 'reject',
        ...(note ? { Feedback: note } : {}),
      }),
    );
  };
  const pause = () => act(() => gw.agentCall(owner, AGENT_CALLS.workflowPauseAll));

  return (
    <div className="workflows" data-view="workflows" data-project-id={projectId} data-loaded={cards !== null} data-map={mapId}>
      <div className="row wrap">
        <h2>{t('wf.title')}</h2>
        <span className="spacer" />
        {maps.length > 0 && (
          <label className="row">
            {t('wf.map')}
            <select
              name="map"
              value={mapId}
              onChange={(e) => {
                setMapId(e.target.value);
                setPicked('');
                void readFrontier(e.target.value);
              }}
            >
              {maps.map((m) => (
                <option key={m.Id} value={m.Id}>
                  {mapName(m, t).name}
                </option>
              ))}
            </select>
          </label>
        )}
        {mapShown?.named && (
          <code className="wf-map-id muted" data-map-id={mapId} translate="no">
            {mapId}
          </code>
        )}
      </div>
      {failure !== null && (
        <div className="wf-notice">
          <Notice error={presentError(failure, t)} />
        </div>
      )}
      {cards !== null && !maps.length && <p className="wf-empty" data-empty="true">{t('wf.none')}</p>}
      {map && (
        <>
          <div className="wf-controls row wrap" data-owner={owner}>
            <span className="wf-owner" data-map-status={map.Status ?? ''}>
              {owner ? t('wf.ownedBy', { name: nameOf(owner) }) : t('wf.notRunning')}
            </span>
            <span className="spacer" />
            {!owner && agents.length > 0 && (
              <>
                <select name="starter" value={starter || agents[0]!.ActorId} onChange={(e) => setStarter(e.target.value)}>
                  {agents.map((a) => (
                    <option key={a.ActorId} value={a.ActorId}>
                      {shownName(a.DisplayName, t)}
                    </option>
                  ))}
                </select>
                <button data-action="wf-start" onClick={() => void start()}>
                  {t('wf.start')}
                </button>
              </>
            )}
            {owner && (
              <>
                <button data-action="wf-pause" onClick={() => void pause()}>
                  {t('wf.pause')}
                </button>
                <button data-action="wf-stop" onClick={() => void stop()}>
                  {t('wf.stop')}
                </button>
              </>
            )}
          </div>
          <div className="wf-legend row wrap">
            {STATUSES.filter((s) => counts[s]).map((s) => (
              <span key={s} className={`wf-chip status-${s}`} data-count-status={s} data-count={counts[s]}>
                {statusLabel(t, s)} {counts[s]}
              </span>
            ))}
            {frontier.size > 0 && <span className="wf-chip frontier">{t('wf.frontier', { n: frontier.size })}</span>}
          </div>
          {nodes.length ? (
            <Graph nodes={nodes} frontier={frontier} selected={picked} onPick={onPick} onLayout={setLayoutMs} />
          ) : (
            <p className="wf-empty" data-empty-map="true">{t('wf.noCards')}</p>
          )}
          <span hidden data-layout-ms={layoutMs.toFixed(1)} />
          {node && (
            <div className="wf-card" data-card={node.id}>
              <h3 data-card-title={node.id}>{node.title || node.id}</h3>
              {node.title && (
                <div className="wf-card-id muted" translate="no">
                  <code>{node.id}</code>
                </div>
              )}
              {body?.id === node.id && body.text && (
                <div className="wf-card-body" data-card-body={node.id}>
                  <Markdown text={body.text} />
                </div>
              )}
              <dl>
                <dt>{t('wf.cardStatus')}</dt>
                <dd data-card-status={node.status}>{statusLabel(t, node.status)}</dd>
                <dt>{t('wf.claim')}</dt>
                <dd data-claim={node.owner}>
                  {node.owner
                    ? t(node.status === 'doing' ? 'wf.claimedBy' : 'wf.boundTo', { name: nameOf(node.owner) })
                    : t('wf.unclaimed')}
                </dd>
                {node.owner && (
                  <>
                    <dt>{t('wf.owner')}</dt>
                    <dd>
                      <a
                        href={`/agents/${node.owner}`}
                        data-owner-link={node.owner}
                        onClick={(e) => {
                          e.preventDefault();
                          navigate({ view: 'agent', agentId: node.owner });
                        }}
                      >
                        {nameOf(node.owner)}
                      </a>
                    </dd>
                  </>
                )}
                <dt>{t('wf.worker')}</dt>
                <dd data-worker={worker}>{worker ? nameOf(worker) : t('wf.noWorker')}</dd>
                <dt>{t('wf.dependsOn')}</dt>
                <dd>{node.dependsOn.length ? node.dependsOn.map(nodeName).join(', ') : t('wf.noDeps')}</dd>
                <dt>{t('wf.outputs')}</dt>
                <dd>
                  {Object.keys(node.outputs).length ? (
                    <ul className="wf-outputs">
                      {Object.entries(node.outputs).map(([k, v]) => (
                        <li key={k} data-output={k}>
                          <code>{k}</code> {v}
                        </li>
                      ))}
                    </ul>
                  ) : (
                    t('wf.noOutputs')
                  )}
                </dd>
              </dl>
              {decision && (
                <div className="wf-decide row wrap" data-decide={decision}>
                  <span>{t(decision === 'gate' ? 'wf.gate.waiting' : 'wf.review.waiting')}</span>
                  <input
                    name="decision-note"
                    value={note}
                    placeholder={t(decision === 'gate' ? 'wf.gate.note' : 'wf.review.feedback')}
                    onChange={(e) => setNote(e.target.value)}
                  />
                  <button data-action="decide-approve" onClick={() => void decide(true)}>
                    {t('wf.decide.approve')}
                  </button>
                  <button data-action="decide-reject" onClick={() => void decide(false)}>
                    {t('wf.decide.reject')}
                  </button>
                </div>
              )}
            </div>
          )}
        </>
      )}
      <Templates
        projectId={projectId}
        mapId={map ? mapId : ''}
        templates={templates}
        onDone={(instance) => {
          if (instance) setMapId(instance);
          void read();
        }}
      />
    </div>
  );
}

