// What the workspace view works out from the program's lists, apart from
// its components so that unit tests read it: the kinds a user may create
// in a project, the agents' states, the models a new agent may be given (each pool, then each
// provider's model) as the slots the workspace takes, the labels of both in
// the user's language, the branch of a new agent's own worktree, and the
// agents as a tree of parents and the children they delegated to.
import type { AgentKindInfo, AgentRef, ModelInfo, ModelSlot, Pool } from '../../gateway/api';
import type { MessageKey, Translate } from '../../i18n';

// The workspace's one global agent: the workspace refuses it in a project.
export const COORDINATOR_KIND = 'coordinator';
// The pool the program fills with every provider's models itself.
export const AUTOMATIC_POOL = 'system';

// The built-in kinds, whose names the catalogues translate; a kind the
// user made is shown by its own name.
const KIND_KEYS: Record<string, MessageKey> = {
  coder: 'kind.coder',
  reviewer: 'kind.reviewer',
  explorer: 'kind.explorer',
  general: 'kind.general',
  dreamer: 'kind.dreamer',
  coordinator: 'kind.coordinator',
  worker: 'kind.worker',
  scout: 'kind.scout',
  plugin: 'kind.plugin',
};

export function creatableKinds(kinds: AgentKindInfo[]): AgentKindInfo[] {
  return kinds.filter((k) => k.UserCreatable && k.Kind !== COORDINATOR_KIND);
}

export function kindLabel(kind: string, kinds: AgentKindInfo[], t: Translate): string {
  const key = KIND_KEYS[kind];
  if (key) return t(key);
  return kinds.find((k) => k.Kind === kind)?.DisplayName || kind;
}

// One entry of the model choice: `key` names it in the form and in the
// page's data attributes ("pool:<id>" or "unit:<provider>/<model>").
export interface ModelChoice {
  key: string;
  pool: boolean;
  label: string;
  slot: ModelSlot;
}

function poolChoice(id: string, name: string): ModelChoice {
  return { key: `pool:${id}`, pool: true, label: name || id, slot: { Candidates: [{ kind: 'aggregator', AggregatorID: id }] } };
}

function unitChoice(provider: string, model: string): ModelChoice {
  return {
    key: `unit:${provider}/${model}`,
    pool: false,
    label: `${provider} / ${model}`,
    slot: { Candidates: [{ kind: 'unit', Unit: { model, provider } }] },
  };
}

export function modelChoices(pools: Pool[], models: ModelInfo[]): ModelChoice[] {
  return [
    ...pools.filter((p) => !p.Disabled).map((p) => poolChoice(p.Id, p.Name)),
    ...models.filter((m) => m.Id && m.Provider).map((m) => unitChoice(m.Provider, m.Id)),
  ];
}

export function choiceLabel(c: ModelChoice, t: Translate): string {
  if (!c.pool) return c.label;
  const name = c.key === `pool:${AUTOMATIC_POOL}` ? t('models.automatic') : c.label;
  return t('ws.modelPool', { name });
}

// The choice an agent's main slot holds, by its first candidate; none for
// a slot the kind fills.
export function choiceOf(slot: ModelSlot | null | undefined): ModelChoice | null {
  const first = slot?.Candidates?.[0];
  if (!first) return null;
  if (first.kind === 'aggregator' && first.AggregatorID) return poolChoice(first.AggregatorID, first.AggregatorID);
  if (first.kind === 'unit' && first.Unit) return unitChoice(first.Unit.provider, first.Unit.model);
  return null;
}

export function modelLabel(slot: ModelSlot | null | undefined, t: Translate): string {
  const c = choiceOf(slot);
  return c ? choiceLabel(c, t) : t('ws.modelOfKind');
}

// A branch name git takes, from an agent's name: letters and digits kept,
// every other run one dash.
export function worktreeBranch(agentName: string): string {
  const slug = agentName
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
  return `agent/${slug || 'agent'}`;
}

// The agents in the order a tree shows them: each one followed by the
// children it delegated to (by actor id), a level deeper. A child whose
// parent is not among them stands at the top, and so does the first of
// agents whose records loop.
export function agentTree(agents: AgentRef[]): { agent: AgentRef; depth: number }[] {
  const present = new Set(agents.map((a) => a.ActorId));
  const children = new Map<string, AgentRef[]>();
  const roots: AgentRef[] = [];
  for (const a of agents) {
    const parent = a.ParentAgentId ?? '';
    if (parent && parent !== a.ActorId && present.has(parent)) {
      children.set(parent, [...(children.get(parent) ?? []), a]);
    } else {
      roots.push(a);
    }
  }
  const out: { agent: AgentRef; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (a: AgentRef, depth: number) => {
    if (seen.has(a.ActorId)) return; // a loop in the records
    seen.add(a.ActorId);
    out.push({ agent: a, depth });
    for (const c of children.get(a.ActorId) ?? []) walk(c, depth + 1);
  };
  for (const r of roots) walk(r, 0);
  // Agents whose parents delegate to each other in a loop have no root.
  for (const a of agents) walk(a, 0);
  return out;
}

// The kinds of app project the page offers, as the workspace names them.
export type AppProjectKind = 'native' | 'script';
export const APP_PROJECT_KINDS: Record<AppProjectKind, string> = { native: 'dev-app', script: 'zarvoapp' };

export interface AppProjectRequest {
  Path: string;
  Name: string;
  AppKind: string;
}

// The "workspace.create" request of a new app project: `folder` is the
// parent folder the project's own folder is made in; without one it goes
// in the system project's folder of its kind. Nothing without a name or a
// folder to put it in.
export function appProjectRequest(
  kind: AppProjectKind,
  name: string,
  folder: string,
  systemPath?: string,
): AppProjectRequest | null {
  const n = name.trim();
  const appKind = APP_PROJECT_KINDS[kind];
  let parent = folder.trim();
  if (!parent && systemPath) parent = `${systemPath.replace(/\/+$/, '')}/${appKind}`;
  if (!n || !parent) return null;
  return { Path: parent, Name: n, AppKind: appKind };
}
