// The agent conversation: the transcript (user and assistant messages,
// streamed text and folded reasoning, each tool call as a step with its
// arguments, result, duration and state, file changes with their diffs,
// permission requests and questions answered inline), the turn's controls,
// tokens and cost, and the agent's permission mode and model.
//
// Events are gathered and applied once per animation frame, so a fast
// stream costs one render and one layout per frame; the transcript is
// virtualised, so a long one costs what is on screen.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { useGateway, useNativeHost } from '../../gateway/context';
import {
  AGENT_CALLS,
  AGENT_EVENTS,
  EVENTS,
  PERMISSION_MODES,
  type AgentRef,
  type PermissionMode,
  type Provider,
} from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { I18n, useT, type MessageKey } from '../../i18n';
import { CallName, PermissionRequest, type PermissionCall } from '../../ui/approval';
import { shownName } from '../../ui/child_names';
import { callAction } from '../../ui/call_actions';
import { Confirm } from '../../ui/confirm';
import { agentStateLabel } from '../../ui/agent_state';
import { isUnreadable, keptOutUnits, presentError, type Presented } from '../../ui/errors';
import { Markdown } from '../../ui/Markdown';
import { storedNote } from '../../ui/server_errors';
import { Notice } from '../../ui/notice';
import { navigate, routePath } from '../../ui/router';
import { HotwordsEditor } from '../../ui/hotwords';
import { dictationHotwords } from '../../ui/speech';
import { MicButton, SpeakButton } from '../../ui/speech_controls';
import { errorText, useToast } from '../../ui/toasts';
import { ChildAgentBlock, ChildParent, ChildrenAsking } from './ChildAgentBlock';
import { ComponentPicker } from './Components';
import { childAskerOf, childCallOf, childrenAsking, shownAgentState } from './child_agents';
import { DiffView } from './DiffView';
import { ComposerImages, ComposerTools, imagesOf, pasteFromHost, screenshotFromHost, type ComposerImage } from './DesktopTools';
import { GoalBar } from './GoalBar';
import { PlanCard } from './PlanCard';
import { isProposal, type GoalSummary } from './plan';
import { importOf, rangeFile, rangeFileName, rangeTurns, readRangeFile } from './transfer';
import { webStepOf } from './web_steps';
import { WebStepResult } from './WebSteps';
import { mediaStepOf } from './media_steps';
import { MediaProject, MediaStepResult } from './MediaSteps';
import {
  applySteps,
  answeredBy,
  applyTurn,
  costText,
  turnEnds,
  denialReason,
  duration,
  empty,
  fromHistory,
  kindSaveRequest,
  lastAnswerEnd,
  rewoundFiles,
  toolList,
  sessionUsage,
  toolNames,
  turnUsage,
  type Step,
  type StepEvent,
  type StoredHistory,
  type Transcript,
  type TurnEvent,
} from './model';

const HISTORY_TURNS = 500;

// Each permission mode's name and the one line that says what it does.
const MODE_TEXT: Record<PermissionMode, { name: MessageKey; help: MessageKey }> = {
  permission: { name: 'conv.modeName.permission', help: 'conv.modeHelp.permission' },
  auto: { name: 'conv.modeName.auto', help: 'conv.modeHelp.auto' },
  'allow-all': { name: 'conv.modeName.allowAll', help: 'conv.modeHelp.allowAll' },
  autopilot: { name: 'conv.modeName.autopilot', help: 'conv.modeHelp.autopilot' },
  yolo: { name: 'conv.modeName.yolo', help: 'conv.modeHelp.yolo' },
};

function modeText(m: string): { name: MessageKey; help: MessageKey } | null {
  return (MODE_TEXT as Record<string, { name: MessageKey; help: MessageKey }>)[m] ?? null;
}

interface Status {
  State?: string;
  ActiveTurnRef?: string;
  CurrentUnit?: { model?: string; provider?: string } | null;
  DisplayName?: string;
  Title?: string;
  Goal?: GoalSummary | null;
}

export function Conversation({ agentId }: { agentId: string }) {
  const gw = useGateway();
  const t = useT();
  const { locale } = useContext(I18n);
  const toast = useToast();
  const [tr, setTr] = useState<Transcript>(empty);
  const [status, setStatus] = useState<Status>({});
  const [agent, setAgent] = useState<AgentRef | null>(null);
  const [mode, setMode] = useState('permission');
  const [providers, setProviders] = useState<Provider[]>([]);
  // The tools the agent's kind runs without asking; null until read. The
  // kind's whole configuration is kept for a change to send back.
  const [autoAllowed, setAutoAllowed] = useState<string[] | null>(null);
  const [kindConfig, setKindConfig] = useState<Record<string, Value> | null>(null);
  // The auto-allowed tools being edited, one a line; null while not.
  const [toolsDraft, setToolsDraft] = useState<string | null>(null);
  // The failure of this view's last history action (undo, export, import,
  // a change of the kind's tools), until the next one succeeds.
  const [notice, setNotice] = useState<Presented | null>(null);
  // The files the last undo left as they were, said until dismissed.
  const [undone, setUndone] = useState<string[]>([]);
  // A range read from a file that would replace turns shown, until the
  // user confirms or cancels.
  const [replacing, setReplacing] = useState<Record<string, Value> | null>(null);
  const [exportTurns, setExportTurns] = useState(20);
  // Until when each resting unit rests ("provider/model" to seconds since
  // the epoch), read when a failed turn names resting units.
  const [resting, setResting] = useState<Record<string, number>>({});
  const [text, setText] = useState('');
  const composer = useRef<HTMLTextAreaElement>(null);
  // In the desktop window: the host's clipboard and file picker, and the
  // images pasted for the next message.
  const host = useNativeHost();
  const [images, setImages] = useState<ComposerImage[]>([]);
  const [loaded, setLoaded] = useState(false);
  // Why the agent could not be opened, when it refused to start over a
  // stored file it cannot read; shown in place of the conversation.
  const [refused, setRefused] = useState<unknown>(null);
  const pending = useRef<{ steps: StepEvent[]; turns: TurnEvent[] }>({ steps: [], turns: [] });
  const frame = useRef(0);

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const [h, st] = await Promise.all([
          gw.agentCall<StoredHistory>(agentId, AGENT_CALLS.turnsList, { Limit: HISTORY_TURNS }, signal),
          gw.agentCall<Status>(agentId, AGENT_CALLS.status, {}, signal),
        ]);
        const unit = st?.CurrentUnit?.model ? { model: st.CurrentUnit.model, provider: st.CurrentUnit.provider ?? '' } : null;
        // Events that came while the history was read are applied on top.
        const queued = pending.current;
        setTr(applySteps(fromHistory(h ?? {}, unit), queued.steps));
        setStatus(st ?? {});
        setLoaded(true);
      } catch (e) {
        if (signal?.aborted) return;
        // An agent kept up over a stored file it could not read answers
        // every call with that cause: said in place of the conversation.
        if (isUnreadable(e)) {
          setRefused(e);
          setLoaded(true);
          return;
        }
        toast(errorText(e));
      }
    },
    [gw, agentId, toast],
  );

  useEffect(() => {
    const ctl = new AbortController();
    const flush = () => {
      frame.current = 0;
      const { steps, turns } = pending.current;
      pending.current = { steps: [], turns: [] };
      setTr((old) => turns.reduce(applyTurn, applySteps(old, steps)));
      if (turns.some((e) => e.Kind !== 'turn.context_budget' && e.Kind !== 'turn.unit_changed')) {
        void gw.agentCall<Status>(agentId, AGENT_CALLS.status).then((s) => setStatus(s ?? {}), () => undefined);
      }
      if (turns.some((e) => ['turn.completed', 'turn.failed', 'turn.cancelled', 'turn.undone', 'turn.history_imported'].includes(e.Kind))) {
        void reload();
      }
    };
    const queue = () => {
      if (!frame.current) frame.current = requestAnimationFrame(flush);
    };
    // The agent is loaded before its events are asked for; a subscription
    // that fails (the agent was not running, as after a restart of the
    // program) is made again once it is, with growing pauses.
    let subs: { close(): void }[] = [];
    let retry: ReturnType<typeof setTimeout> | undefined;
    let wait = 500;
    // The newest attach wins; an older one still waiting stops.
    let generation = 0;
    const detach = () => {
      subs.forEach((x) => x.close());
      subs = [];
    };
    const attach = async () => {
      const mine = ++generation;
      // What is shown is not known to be current until the read below.
      setLoaded(false);
      detach();
      try {
        await gw.loadAgent(agentId, ctl.signal);
        setRefused(null);
      } catch (e) {
        if (ctl.signal.aborted) return;
        if (isUnreadable(e)) {
          // Nothing is asked of the agent, nor asked again, until the
          // user has repaired the file and opens the conversation anew.
          setRefused(e);
          setLoaded(true);
          return;
        }
        toast(errorText(e));
      }
      if (ctl.signal.aborted || mine !== generation) return;
      const failed = () => {
        if (ctl.signal.aborted || retry) return;
        retry = setTimeout(() => {
          retry = undefined;
          void attach();
        }, wait);
        wait = Math.min(wait * 2, 8000);
      };
      subs = [
        gw.onAgentEvent(agentId, AGENT_EVENTS.step.kind, {
          item: (v: Value) => {
            pending.current.steps.push(v as unknown as StepEvent);
            queue();
          },
          // After a reconnect: the program may have restarted, so the
          // agent is loaded again and what was missed is read.
          resubscribed: () => void attach(),
          error: failed,
        }),
        gw.onAgentEvent(agentId, AGENT_EVENTS.turn.kind, {
          item: (v: Value) => {
            pending.current.turns.push(v as unknown as TurnEvent);
            queue();
          },
          error: failed,
        }),
      ];
      await reload(ctl.signal);
      wait = 500;
    };
    void attach();
    // The workspace's status pushes also tell of changes that come with no
    // turn event to this page (a turn the program gave up while loading the
    // agent again): each one for this agent has the status read again.
    let statusRead = 0;
    const statusPushes = gw.onEvent(EVENTS.agentListState, (v: Value) => {
      const items = (v as { State?: { Items?: { ActorId?: string }[] | null } } | null)?.State?.Items ?? [];
      if (!items.some((it) => it.ActorId === agentId) || statusRead) return;
      statusRead = requestAnimationFrame(() => {
        statusRead = 0;
        void gw.agentCall<Status>(agentId, AGENT_CALLS.status).then((st) => setStatus(st ?? {}), () => undefined);
      });
    });
    void gw.agents(undefined, ctl.signal).then(
      (as) => {
        const me = as.find((a) => a.ActorId === agentId) ?? null;
        setAgent(me);
        const m = (me as unknown as { PermissionMode?: string } | null)?.PermissionMode;
        if (m) setMode(m);
        if (me?.AgentKind) {
          void gw.kindConfig(me.AgentKind, ctl.signal).then(
            (k) => {
              setAutoAllowed(k?.AutoAllowTools ?? []);
              setKindConfig((k ?? null) as unknown as Record<string, Value> | null);
            },
            () => undefined,
          );
        }
      },
      () => undefined,
    );
    void gw.providers().then(setProviders, () => undefined);
    return () => {
      ctl.abort();
      detach();
      statusPushes.close();
      if (statusRead) cancelAnimationFrame(statusRead);
      if (retry) clearTimeout(retry);
      if (frame.current) cancelAnimationFrame(frame.current);
    };
  }, [gw, agentId, reload, toast]);

  // A control's effect is read back from the agent: a change it makes may
  // come with no event (cancelling a turn that already ended).
  const run = async (callId: string, payload?: Value) => {
    try {
      await gw.agentCall(agentId, callId, payload);
    } catch (e) {
      toast(errorText(e));
    }
    try {
      setStatus((await gw.agentCall<Status>(agentId, AGENT_CALLS.status)) ?? {});
    } catch {
      // the next event or reconnect reads it
    }
  };

  // A fork is a new agent of the same kind in the same project whose
  // history is this one's up to and with the chosen turn.
  const fork = useCallback(
    async (turnId: string) => {
      if (!agent) return;
      try {
        const history = await gw.forkSession(agentId, turnId);
        const made = await gw.createAgent(agent.ProjectId, t('conv.forkName', { name: agent.DisplayName }), agent.AgentKind);
        await gw.loadAgent(made.Id);
        await gw.importSession(made.ActorId, history);
        navigate({ view: 'agent', agentId: made.ActorId });
      } catch (e) {
        toast(errorText(e));
      }
    },
    [gw, agentId, agent, t, toast],
  );

  // A history action: its failure is said in the view until the next
  // action succeeds.
  const act = useCallback(
    async (action: () => Promise<void>) => {
      try {
        await action();
        setNotice(null);
      } catch (e) {
        setNotice(presentError(e, t));
      }
    },
    [t],
  );

  // The newest answer taken back; the agent refuses while a turn runs.
  const undo = useCallback(
    () =>
      act(async () => {
        const files = rewoundFiles(tr);
        await gw.agentCall(agentId, AGENT_CALLS.undo);
        setUndone(files);
        await reload();
      }),
    [act, gw, agentId, reload, tr],
  );

  // The newest turns, as a file the browser saves.
  const exportFile = () =>
    act(async () => {
      const range = await gw.exportRange(agentId, exportTurns);
      const url = URL.createObjectURL(new Blob([rangeFile(range)], { type: 'application/json' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = rangeFileName(agent?.DisplayName ?? agentId, new Date());
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    });

  // A file's range as the whole history of this agent: at once while it
  // has none, else once the user has confirmed the replacement.
  const importHere = (file: File) =>
    act(async () => {
      const range = readRangeFile(await file.text());
      if (tr.order.length) {
        setReplacing(range);
        return;
      }
      await gw.importSession(agentId, importOf(range));
      await reload();
    });
  const replace = (range: Record<string, Value>) =>
    act(async () => {
      setReplacing(null);
      await gw.importSession(agentId, importOf(range));
      await reload();
    });
  // A file's range as the history of a new agent of this one's kind and
  // project, which then opens.
  const importNew = (file: File) =>
    act(async () => {
      if (!agent) return;
      const range = readRangeFile(await file.text());
      const made = await gw.createAgent(agent.ProjectId, t('conv.importName', { name: agent.DisplayName }), agent.AgentKind);
      await gw.loadAgent(made.Id);
      await gw.importSession(made.ActorId, importOf(range));
      navigate({ view: 'agent', agentId: made.ActorId });
    });

  // The kind's auto-allowed tools changed as written, for every agent of
  // the kind; the workspace decides who may.
  const saveTools = (draft: string) =>
    act(async () => {
      if (!kindConfig) return;
      await gw.saveKindConfig(kindSaveRequest(kindConfig, toolList(draft)) as unknown as Value);
      // Read again as the next change sends it back, floats kept.
      const k = await gw.kindConfig(String(kindConfig['Kind'] ?? agent?.AgentKind ?? ''));
      setKindConfig(k as unknown as Record<string, Value>);
      setAutoAllowed(k?.AutoAllowTools ?? []);
      setToolsDraft(null);
    });

  const send = async (e: React.FormEvent) => {
    e.preventDefault();
    const msg = text.trim();
    if (!msg && !images.length) return;
    setText('');
    const attached = imagesOf(images);
    setImages([]);
    await run(AGENT_CALLS.chatSubmit, attached.length ? { Text: msg, Images: attached } : { Text: msg });
  };

  // Puts `inserted` where the composer's caret is (over its selection).
  const insertText = (inserted: string) => {
    const el = composer.current;
    if (!inserted) return;
    if (!el) {
      setText((was) => was + inserted);
      return;
    }
    const { selectionStart: from, selectionEnd: to, value } = el;
    setText(value.slice(0, from) + inserted + value.slice(to));
    requestAnimationFrame(() => el.setSelectionRange(from + inserted.length, from + inserted.length));
  };
  const pasteHost = () => {
    if (!host) return;
    void pasteFromHost(host, (img) => setImages((was) => [...was, img])).then(insertText, (e: unknown) => toast(errorText(e)));
  };
  const screenshotHost = () => {
    if (!host) return;
    void screenshotFromHost(host, (img) => setImages((was) => [...was, img])).catch((e: unknown) => toast(errorText(e)));
  };

  const units = useMemo(
    () => providers.flatMap((p) => (p.Models ?? []).map((m) => ({ provider: p.Name, model: m.Name }))),
    [providers],
  );
  const current = tr.unit ?? (status.CurrentUnit?.model ? { model: status.CurrentUnit.model, provider: status.CurrentUnit.provider ?? '' } : null);
  const lastTurn = [...tr.order].reverse().map((id) => tr.steps[id]!).find((s) => s.role !== 'user')?.turnId ?? '';
  const usage = lastTurn ? turnUsage(tr, lastTurn) : null;
  const total = useMemo(() => sessionUsage(tr), [tr]);
  const title = status.Title || agent?.Title || '';
  const state = status.State ?? '';
  // The newest turn's failure, with the message that started it, for a retry.
  const newest = tr.order.length ? tr.steps[tr.order[tr.order.length - 1]!]!.turnId : '';
  const failure = newest && tr.turns[newest]?.state === 'failed' ? (tr.turns[newest]!.error ?? '') : '';
  const asked = [...tr.order].reverse().map((id) => tr.steps[id]!).find((s) => s.role === 'user');
  const askedText = asked ? asked.blocks.map((b) => b.Text ?? '').join('') : '';
  useEffect(() => {
    if (!keptOutUnits(failure).length) return;
    const ctl = new AbortController();
    void gw.unitHealth(ctl.signal).then(
      (hs) => setResting(Object.fromEntries(hs.filter((h) => h.CooldownUntil).map((h) => [`${h.ProviderName}/${h.Model}`, h.CooldownUntil!]))),
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw, failure]);
  const running = state === 'running' || state === 'waiting';
  // The delegating steps whose child waits on the user: their blocks and
  // the header say so.
  const asking = useMemo(() => childrenAsking(Object.values(tr.steps)), [tr]);
  const shownState = shownAgentState(state, asking);

  // Whether the agent's memory is mounted, for the link to its view.
  const [memory, setMemory] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    gw.agentCall<{ Mounted?: boolean }>(agentId, AGENT_CALLS.memorySnapshot, {}, ctl.signal).then(
      (v) => setMemory(!!v?.Mounted),
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw, agentId]);
  // Whether the component picker is open.
  const [picking, setPicking] = useState(false);

  return (
    <ChildParent.Provider value={agentId}>
    <div className="conversation" data-view="agent" data-agent-id={agentId} data-state={state} data-loaded={loaded}>
      <div className="conv-head row">
        <h2>{shownName(agent?.DisplayName ?? status.DisplayName ?? agentId, t)}</h2>
        {title && (
          <span className="conv-title" data-title={title}>
            {title}
          </span>
        )}
        <span className="state" data-turn-state={shownState}>
          {agentStateLabel(shownState, t)}
        </span>
        {memory && (
          <a
            href={`/agents/${encodeURIComponent(agentId)}/memory`}
            data-action="open-memory"
            onClick={(e) => {
              e.preventDefault();
              navigate({ view: 'memory', agentId });
            }}
          >
            {t('mem.open')}
          </a>
        )}
        <button type="button" data-action="open-components" aria-expanded={picking} onClick={() => setPicking((v) => !v)}>
          {t('comp.open')}
        </button>
        <span className="spacer" />
        <label className="row">
          {t('conv.model')}
          <select
            name="model"
            value={current ? `${current.provider}/${current.model}` : ''}
            onChange={(e) => {
              const [provider, ...rest] = e.target.value.split('/');
              const model = rest.join('/');
              void run(AGENT_CALLS.configure, {
                Primary: { Candidates: [{ kind: 'unit', Unit: { model, provider: provider ?? '', thinkLevel: '' }, AggregatorID: '' }] },
              }).then(() => reload());
            }}
          >
            {!current && <option value="">{t('conv.modelAuto')}</option>}
            {current && !units.some((u) => u.provider === current.provider && u.model === current.model) && (
              <option value={`${current.provider}/${current.model}`}>{`${current.provider}/${current.model}`}</option>
            )}
            {units.map((u) => (
              <option key={`${u.provider}/${u.model}`} value={`${u.provider}/${u.model}`}>
                {u.provider}/{u.model}
              </option>
            ))}
          </select>
        </label>
        <label className="row">
          {t('conv.mode')}
          <select
            name="mode"
            value={mode}
            onChange={(e) => {
              const m = e.target.value;
              setMode(m);
              void run(AGENT_CALLS.setPermissionMode, { Mode: m });
            }}
          >
            {PERMISSION_MODES.map((m) => (
              <option key={m} value={m} title={t(MODE_TEXT[m].help)}>
                {t(MODE_TEXT[m].name)}
              </option>
            ))}
          </select>
        </label>
        <button data-action="pause" disabled={state !== 'running'} onClick={() => void run(AGENT_CALLS.pause)}>
          {t('conv.pause')}
        </button>
        <button data-action="resume" disabled={state !== 'paused'} onClick={() => void run(AGENT_CALLS.resume)}>
          {t('conv.resume')}
        </button>
        <button data-action="cancel" disabled={!running && state !== 'paused'} onClick={() => void run(AGENT_CALLS.cancel)}>
          {t('conv.cancel')}
        </button>
      </div>
      {picking && <ComponentPicker agentId={agentId} />}
      <div className="conv-rules">
        <div className="mode-help" data-mode-help={mode}>
          {modeText(mode) ? t(modeText(mode)!.help) : ''}
        </div>
        {autoAllowed && (
          <div className="auto-allowed" data-auto-allowed={autoAllowed.join(' ')}>
            {autoAllowed.length ? (
              <>
                {t('conv.autoAllowed')}{' '}
                {autoAllowed.map((x, i) => {
                  const action = callAction(x);
                  return (
                    <span key={x} className="auto-tool" data-tool={x}>
                      {action ? t(action) : <code>{x}</code>}
                      {i < autoAllowed.length - 1 ? t('common.listSep') : ''}
                    </span>
                  );
                })}
                <details className="auto-allowed-ids">
                  <summary>{t('call.ids')}</summary>
                  <code translate="no">{autoAllowed.join(' ')}</code>
                </details>
              </>
            ) : (
              t('conv.autoAllowedNone')
            )}{' '}
            {kindConfig && toolsDraft === null && (
              <button className="link" data-action="edit-auto-allowed" onClick={() => setToolsDraft(autoAllowed.join('\n'))}>
                {t('conv.autoAllowedEdit')}
              </button>
            )}
          </div>
        )}
        {toolsDraft !== null && (
          <form
            className="auto-allowed-edit"
            data-form="auto-allowed"
            onSubmit={(e) => {
              e.preventDefault();
              void saveTools(toolsDraft);
            }}
          >
            <label>
              {t('conv.autoAllowedHelp')}
              <textarea name="auto-allowed" rows={4} value={toolsDraft} onChange={(e) => setToolsDraft(e.target.value)} />
            </label>
            <div className="row wrap">
              <button type="submit">{t('conv.autoAllowedSave')}</button>
              <button type="button" onClick={() => setToolsDraft(null)}>
                {t('common.cancel')}
              </button>
            </div>
          </form>
        )}
      </div>
      {agent?.ProjectId && <HotwordsEditor projectId={agent.ProjectId} agentId={agent.Id} />}
      <div className="conv-history row wrap">
        <label className="row">
          {t('conv.exportTurns')}
          <input
            type="number"
            name="export-turns"
            min={1}
            value={exportTurns}
            onChange={(e) => setExportTurns(Math.max(1, Number(e.target.value) || 1))}
          />
        </label>
        <button data-action="export" disabled={!tr.order.length} onClick={() => void exportFile()}>
          {t('conv.export')}
        </button>
        <label className="button" data-action="import-here">
          {t('conv.importHere')}
          <input
            type="file"
            name="import-here"
            accept="application/json,.json"
            hidden
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (f) void importHere(f);
            }}
          />
        </label>
        <label className="button" data-action="import-new">
          {t('conv.importNew')}
          <input
            type="file"
            name="import-new"
            accept="application/json,.json"
            hidden
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (f) void importNew(f);
            }}
          />
        </label>
      </div>
      <GoalBar goal={status.Goal} tr={tr} />
      {replacing && (
        <Confirm
          text={t('conv.importReplace', { n: rangeTurns(replacing), turns: Object.keys(tr.turns).length })}
          onYes={() => void replace(replacing)}
          onNo={() => setReplacing(null)}
        />
      )}
      {notice && (
        <div className="conv-notice" data-notice={notice.kind}>
          <Notice error={notice} />
        </div>
      )}
      {undone.length > 0 && (
        <div className="undone-files" data-undone={undone.length}>
          <p>{t('conv.undone')}</p>
          <FileLinks files={undone} projectId={agent?.ProjectId ?? ''} />
          <button className="link" data-action="undone-dismiss" onClick={() => setUndone([])}>
            {t('conv.undoneDismiss')}
          </button>
        </div>
      )}
      {refused !== null && <Notice error={presentError(refused, t)} />}
      {refused === null && loaded && !tr.order.length && (
        <EmptyConversation kind={agent?.AgentKind ?? ''} onPick={(prompt) => {
          setText(prompt);
          composer.current?.focus();
        }} />
      )}
      {refused === null && (!loaded || tr.order.length > 0) && (
        <TranscriptView
          tr={tr}
          agentId={agentId}
          projectId={agent?.ProjectId ?? ''}
          failedTurn={failure && !running ? newest : ''}
          onFork={running ? null : fork}
          // A turn still at work cannot be taken back: undo is offered once
          // it has finished.
          onUndo={running ? null : undo}
          agentName={shownName(agent?.DisplayName ?? status.DisplayName ?? '', t)}
          asking={asking}
        />
      )}
      {refused === null && failure && !running && (
        <div className="turn-failure row">
          <Notice
            error={presentError(failure, t, (provider, model) => {
              const at = resting[`${provider}/${model}`];
              return at ? new Date(at * 1000) : null;
            })}
          />
          {askedText && (
            <button data-action="retry" onClick={() => void run(AGENT_CALLS.chatSubmit, { Text: askedText })}>
              {t('conv.retry')}
            </button>
          )}
        </div>
      )}
      <div className="conv-foot row">
        {/* A cost shows once the model's price priced the tokens; without
            a price it stays unknown, since 0 would say the turn was free. */}
        <span className="usage" data-tokens={usage?.TotalTokens ?? 0} data-cost={usage?.CostTotal ?? 0}>
          {usage
            ? t('conv.usageTurn', {
                input: usage.InputTokens ?? 0,
                output: usage.OutputTokens ?? 0,
                cost: costText(usage.CostTotal, t('conv.costUnknown'), locale),
              })
            : ''}
        </span>
        <span className="usage-session" data-tokens={total?.TotalTokens ?? 0} data-cost={total?.CostTotal ?? 0}>
          {total
            ? t('conv.usageSession', {
                tokens: total.TotalTokens ?? 0,
                cost: costText(total.CostTotal, t('conv.costUnknown'), locale),
              })
            : ''}
        </span>
      </div>
      {host && <ComposerImages host={host} images={images} onRemove={(i) => setImages((was) => was.filter((_, j) => j !== i))} />}
      <form className="composer row" onSubmit={send} hidden={refused !== null}>
        <textarea
          ref={composer}
          name="message"
          rows={2}
          value={text}
          placeholder={t('conv.placeholder')}
          onChange={(e) => setText(e.target.value)}
          onPaste={(e) => {
            // The desktop window's web view hands the page no images from
            // the system clipboard: the host reads it instead.
            if (!host) return;
            e.preventDefault();
            pasteHost();
          }}
          onKeyDown={(e) => {
            // Enter (or Ctrl+Enter) sends, Shift+Enter makes a new line; an
            // Enter that ends an input method's composition only ends it.
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) void send(e);
          }}
        />
        <MicButton
          onText={(said) => setText((was) => (was.trim() ? `${was.trimEnd()} ${said}` : said))}
          hotwords={agent ? () => dictationHotwords(gw, agent.ProjectId, agent.Id) : undefined}
        />
        {host && (
          <ComposerTools
            host={host}
            text={text}
            selection={() => {
              const el = composer.current;
              return el ? el.value.slice(el.selectionStart, el.selectionEnd) : '';
            }}
            onPaste={pasteHost}
            onScreenshot={screenshotHost}
            onFiles={(paths) => insertText((text && !text.endsWith('\n') ? '\n' : '') + paths.join('\n'))}
          />
        )}
        <button type="submit">{t('conv.send')}</button>
      </form>
    </div>
    </ChildParent.Provider>
  );
}

// The kinds whose agents only read: they are offered no call that changes
// anything.
const READ_ONLY_KINDS = ['explorer', 'reviewer', 'scout'];

// A conversation with nothing in it yet: what the agent can do, and three
// prompts to start from, each put in the composer to be sent or changed.
function EmptyConversation({ kind, onPick }: { kind: string; onPick: (prompt: string) => void }) {
  const t = useT();
  const readOnly = READ_ONLY_KINDS.includes(kind);
  const prompts: MessageKey[] = ['conv.example.explain', 'conv.example.errors', readOnly ? 'conv.example.review' : 'conv.example.test'];
  return (
    <div className="conv-empty" data-empty="true">
      <p>{t(readOnly ? 'conv.emptyReadOnly' : 'conv.empty')}</p>
      <div className="examples">
        {prompts.map((k) => (
          <button key={k} type="button" data-example={k} onClick={() => onPick(t(k))}>
            {t(k)}
          </button>
        ))}
      </div>
    </div>
  );
}

// The newest turn's failure is said once, below the transcript with its
// retry, so its steps do not say it again (failedTurn: that turn's id).
function TranscriptView({
  tr,
  agentId,
  projectId,
  failedTurn,
  onFork,
  onUndo,
  agentName,
  asking,
}: {
  tr: Transcript;
  agentId: string;
  projectId: string;
  failedTurn: string;
  onFork: ((turnId: string) => void) | null;
  onUndo: (() => void) | null;
  // The agent's own name: a child's request shown here says it works for it.
  agentName: string;
  asking: ReadonlySet<string>;
}) {
  const names = useMemo(() => toolNames(tr), [tr]);
  const undoAt = useMemo(() => lastAnswerEnd(tr), [tr]);
  const undoFiles = useMemo(() => rewoundFiles(tr), [tr]);
  const models = useMemo(() => answeredBy(tr), [tr]);
  const ends = useMemo(() => turnEnds(tr), [tr]);
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const v = useVirtualizer({
    count: tr.order.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 72,
    overscan: 6,
    getItemKey: (i) => tr.order[i]!,
  });
  // A newly measured row above the top shifts the view by its size change so
  // what is shown stays put. The offset the virtualizer last saw can trail the
  // element's own: a measurement that lands between a jump to the top and its
  // scroll event would shift from the old place and undo the jump. Rows count
  // as above only when they are above both.
  v.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, inst) => {
    const top = Math.min(inst.scrollElement?.scrollTop ?? 0, inst.scrollOffset ?? 0);
    if (!inst.itemSizeCache.has(item.key)) return item.start < top;
    return item.end <= top && inst.scrollDirection !== 'backward';
  };
  useEffect(() => {
    if (follow.current && tr.order.length) v.scrollToIndex(tr.order.length - 1, { align: 'end' });
  }, [tr, v]);
  return (
    <div
      className="transcript"
      ref={scroller}
      data-steps={tr.order.length}
      onScroll={(e) => {
        const el = e.currentTarget;
        follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      }}
    >
      <MediaProject.Provider value={projectId}>
      <ChildrenAsking.Provider value={asking}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((item) => {
          const step = tr.steps[tr.order[item.index]!]!;
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={v.measureElement}
              style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}
            >
              {isProposal(step.interaction) ? (
                <PlanCard step={step} agentId={agentId} projectId={projectId} parentName={agentName} />
              ) : step.interaction ? (
                <InteractionView step={step} agentId={agentId} projectId={projectId} names={names} parentName={agentName} />
              ) : (
                <StepView
                  step={step}
                  quiet={step.turnId === failedTurn}
                  model={models[step.id] ?? ''}
                  onFork={ends.has(step.id) ? onFork : null}
                  onUndo={step.id === undoAt ? onUndo : null}
                  undoFiles={step.id === undoAt ? undoFiles : NO_FILES}
                  projectId={projectId}
                />
              )}
            </div>
          );
        })}
      </div>
      </ChildrenAsking.Provider>
      </MediaProject.Provider>
    </div>
  );
}

// A step, and under the last step of a turn the model that answered it
// and the fork that starts from there; under the newest answer, its undo.
const StepView = memo(function StepView({
  step,
  quiet,
  model,
  onFork,
  onUndo,
  undoFiles,
  projectId,
}: {
  step: Step;
  quiet: boolean;
  model: string;
  onFork: ((turnId: string) => void) | null;
  onUndo: (() => void) | null;
  undoFiles: string[];
  projectId: string;
}) {
  const t = useT();
  return (
    <>
      <StepBody step={step} quiet={quiet} />
      {(model || onFork || onUndo) && (
        <div className="turn-end row wrap">
          {onUndo && (
            <button
              className="link"
              data-action="undo"
              data-turn={step.turnId}
              title={t('conv.undoHint')}
              aria-describedby={`undo-hint-${step.turnId}`}
              onClick={onUndo}
            >
              {t('conv.undo')}
            </button>
          )}
          {onFork && (
            <button className="link" data-action="fork" data-turn={step.turnId} onClick={() => onFork(step.turnId)}>
              {t('conv.fork')}
            </button>
          )}
          {model && (
            <span className="answered-by" data-model={model}>
              {model}
            </span>
          )}
        </div>
      )}
      {onUndo && (
        <div className="undo-hint" id={`undo-hint-${step.turnId}`} data-undo-files={undoFiles.length}>
          <span className="muted">{t('conv.undoHint')}</span>
          {undoFiles.length > 0 && (
            <>
              <span className="muted"> {t('conv.undoFiles')}</span>
              <FileLinks files={undoFiles} projectId={projectId} />
            </>
          )}
        </div>
      )}
    </>
  );
});

const NO_FILES: string[] = [];

// Files, each a link to its diff in the project's git pane.
function FileLinks({ files, projectId }: { files: string[]; projectId: string }) {
  return (
    <ul className="undo-files">
      {files.map((f) => {
        const href = `${routePath({ view: 'project', projectId, pane: 'git' })}?diff=${encodeURIComponent(f)}`;
        return (
          <li key={f}>
            <a
              href={href}
              data-diff-link={f}
              onClick={(e) => {
                e.preventDefault();
                history.pushState(null, '', href);
                dispatchEvent(new PopStateEvent('popstate'));
              }}
            >
              <code>{f}</code>
            </a>
          </li>
        );
      })}
    </ul>
  );
}

function StepBody({ step, quiet }: { step: Step; quiet: boolean }) {
  const t = useT();
  if (step.fileChanges.length && !step.blocks.length) {
    return (
      <div className="step files" data-step-type="file_changes">
        {step.fileChanges.map((c) => (
          <DiffView key={c.Path} change={c} />
        ))}
      </div>
    );
  }
  if (step.role === 'user') {
    return (
      <div className="step user" data-role="user">
        <div className="bubble" translate="no">
          {step.blocks.map((b) => b.Text ?? '').join('')}
        </div>
      </div>
    );
  }
  const child = childCallOf(step);
  if (child) return <ChildAgentBlock step={step} call={child} />;
  const tool = step.blocks.find((b) => b.Type === 'tool_use');
  if (tool || step.type === 'tool_call') {
    const result = step.blocks.find((b) => b.Type === 'tool_result');
    const ms = duration(step.startedAt, step.completedAt);
    // A refused call is the user's (or the mode's) decision, not a failure:
    // it shows as denied, with its reason once.
    const denied = result?.IsError ? denialReason(result.Text ?? '') : step.error ? denialReason(step.error) : null;
    const failed = denied === null && (!!step.error || !!result?.IsError);
    const state = denied !== null ? 'denied' : failed ? 'error' : step.closed ? 'done' : 'running';
    return (
      <div className="step tool" data-step-type="tool_call" data-tool={tool?.ToolName ?? ''} data-tool-state={state}>
        <div className="row">
          {tool?.ToolName ? <CallName id={tool.ToolName} /> : <strong>{t('conv.tool')}</strong>}
          <span className={`tool-state ${state}`}>{t(`conv.state.${state}`)}</span>
          {ms !== null && <span className="ms">{t('common.ms', { n: ms })}</span>}
        </div>
        <details>
          <summary>{t('conv.arguments')}</summary>
          <pre className="args" translate="no">
            {pretty(tool?.Input ?? '')}
          </pre>
        </details>
        {denied && (
          <div className="denied-reason" data-denied-reason={denied}>
            {t('conv.deniedBecause', { reason: denied })}
          </div>
        )}
        {result && denied === null && !failed && (() => {
          const web = webStepOf(tool?.ToolName ?? '', result.Text ?? '');
          if (web) return <WebStepResult step={web} />;
          const media = mediaStepOf(tool?.ToolName ?? '', result.Text ?? '');
          return media ? <MediaStepResult step={media} /> : null;
        })()}
        {result && denied === null && (
          <details open={failed}>
            <summary>{t('conv.result')}</summary>
            <pre className="result" translate="no">
              {result.Text ?? ''}
            </pre>
          </details>
        )}
        {step.error && denied === null && !quiet && <StepError text={step.error} />}
        {step.fileChanges.map((c) => (
          <DiffView key={c.Path} change={c} />
        ))}
      </div>
    );
  }
  const body = step.blocks
    .filter((b) => b.Type === 'text')
    .map((b) => b.Text ?? '')
    .join('');
  const thinking = step.reasoning || step.blocks.filter((b) => b.Type === 'thinking' || b.Type === 'reasoning').map((b) => b.Text ?? '').join('');
  const error = quiet ? '' : step.error;
  if (!body && !thinking && !error) return <div className="step empty-step" />;
  // A note the program writes into the session itself (the user stopped the
  // generation) is stored in one language; the page says it in its own.
  const note = storedNote(body);
  if (note && !thinking && !error) {
    return (
      <div className="step assistant step-note" data-role="assistant" data-note={note.id}>
        <p>{t(note.key)}</p>
      </div>
    );
  }
  return (
    <div className="step assistant" data-role="assistant">
      {thinking && (
        <details className="reasoning">
          <summary>{t('conv.reasoning')}</summary>
          <div className="reasoning-text">{thinking}</div>
        </details>
      )}
      {body && <Markdown text={body} />}
      {body && step.closed && (
        <div className="step-tools">
          <SpeakButton text={body} />
        </div>
      )}
      {error && <StepError text={error} />}
    </div>
  );
}

// A step's failure as the presenter says it, the program's text behind a
// toggle.
function StepError({ text }: { text: string }) {
  const t = useT();
  return <Notice error={presentError(text, t)} />;
}

function pretty(json: string): string {
  try {
    return JSON.stringify(JSON.parse(json), null, 2);
  } catch {
    return json;
  }
}

interface Question {
  question?: string;
  header?: string;
  options?: { label?: string; description?: string }[];
}

const InteractionView = memo(function InteractionView({
  step,
  agentId,
  projectId,
  names,
  parentName,
}: {
  step: Step;
  agentId: string;
  projectId: string;
  names: Record<string, string>;
  parentName: string;
}) {
  const gw = useGateway();
  const t = useT();
  const toast = useToast();
  const it = step.interaction!;
  // A delegated child's request says who asks and for whom it works.
  const child = shownName(childAskerOf(it.task), t);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const answer = async (json: string) => {
    try {
      await gw.agentCall(agentId, AGENT_CALLS.answer, { AnswersJson: json, RequestId: it.requestId });
    } catch (e) {
      toast(errorText(e));
    }
  };
  if (it.type === 'permission') {
    const calls = (it.task['toolCalls'] as PermissionCall[] | undefined) ?? [];
    return (
      <div className="step permission" data-interaction="permission" data-resolved={it.resolved}>
        <PermissionRequest
          calls={calls}
          resolved={it.resolved}
          allowed={it.allowed}
          projectId={projectId}
          names={names}
          ask={child ? t('conv.childPermissionAsk', { name: child, parent: parentName }) : undefined}
          onAnswer={(json) => void answer(json)}
        />
      </div>
    );
  }
  const questions = (it.task['questions'] as Question[] | undefined) ?? [];
  return (
    <div className="step ask" data-interaction="ask_user" data-resolved={it.resolved}>
      {child && <div className="ask-who">{t('conv.childAsks', { name: child, parent: parentName })}</div>}
      {questions.map((q, i) => {
        const key = q.header || q.question || String(i);
        return (
          <div key={i} className="question">
            <div>{q.question ?? q.header}</div>
            <div className="row">
              {(q.options ?? []).map((o, j) => (
                <button
                  key={j}
                  disabled={it.resolved}
                  className={answers[key] === o.label ? 'chosen' : ''}
                  onClick={() => setAnswers({ ...answers, [key]: o.label ?? '' })}
                >
                  {o.label}
                </button>
              ))}
              <input
                name={`answer-${i}`}
                disabled={it.resolved}
                value={answers[key] ?? ''}
                onChange={(e) => setAnswers({ ...answers, [key]: e.target.value })}
              />
            </div>
          </div>
        );
      })}
      {!it.resolved && (
        <button data-action="answer" onClick={() => void answer(JSON.stringify(answers))}>
          {t('conv.answer')}
        </button>
      )}
    </div>
  );
});
