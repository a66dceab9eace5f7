// The Workflows pane's state: a project's workflow maps and templates as
// its card list gives them, a map's task cards as a graph (a node per card,
// an edge from each card to each card it depends on), its layout, and the
// checks of a template's inputs before an instance is asked for. Pure
// functions, so the pane can apply live changes in a batch and tests can
// run them without a page.
import dagre from '@dagrejs/dagre';
import type { Translate } from '../../i18n';
import { cardHeadline, mapDestination } from '../../ui/card_front';

export { execKindOf } from '../../ui/card_front';

// A card as the project's flat card list gives it.
export interface CardItem {
  Id: string;
  Type?: string;
  Status?: string;
  Parent?: string;
  Modified?: string;
  Data?: Record<string, unknown> | null;
  // The card's text, where the list was asked for it.
  Raw?: string;
}

// A task card of a map, as the graph shows it.
export interface TaskNode {
  id: string;
  // The name the user knows the card by ('' when its text says no more
  // than its id).
  title: string;
  status: string;
  dependsOn: string[];
  // The agent the card is bound to (its claim's holder), '' when none.
  owner: string;
  // The outputs the card's worker recorded, as their JSON texts.
  outputs: Record<string, string>;
}

// The statuses the project writes on a task card, each with its own colour
// and text; any other status a card holds (one a user typed) shows as
// "other" with its own word beside.
export const STATUSES = ['backlog', 'todo', 'doing', 'pending_review', 'done', 'failed', 'blocked', 'cancelled'] as const;
export type Status = (typeof STATUSES)[number] | 'other';

export function statusOf(s: string): Status {
  return (STATUSES as readonly string[]).includes(s) ? (s as Status) : 'other';
}

// A card's status in the user's language; one the page does not know is
// named as the card holds it.
export function statusLabel(t: Translate, status: string): string {
  const s = statusOf(status);
  if (s === 'other') return status ? t('wf.status.other', { status }) : t('wf.status.none');
  return t(`wf.status.${s}`);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : [];
}

function table(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

// A map card is a template when its data says so.
export function isTemplate(c: CardItem): boolean {
  return table(c.Data)['template'] === true;
}

// The project's workflow maps and its templates, each in id order.
export function mapsOf(cards: CardItem[]): { maps: CardItem[]; templates: CardItem[] } {
  const flows = cards.filter((c) => c.Type === 'workflow').sort((a, b) => (a.Id < b.Id ? -1 : a.Id > b.Id ? 1 : 0));
  return { maps: flows.filter((c) => !isTemplate(c)), templates: flows.filter(isTemplate) };
}

// The name a map is shown by: its title (or its text's first line), else
// where it leads, else its id; `named` says whether it is more than the id,
// which then goes on a detail line.
export function mapName(c: CardItem, t: Translate): { name: string; named: boolean } {
  const title = cardHeadline(c.Raw ?? '', c.Id);
  if (title) return { name: title, named: true };
  const destination = mapDestination(c.Raw ?? '');
  if (destination) return { name: t('wf.mapToward', { destination }), named: true };
  return { name: c.Id, named: false };
}

// The agent a map or card is bound to, '' when none.
export function ownerOf(c: CardItem): string {
  return text(table(c.Data)['ownerAgentId']);
}

// The task cards of a map as nodes, in the order the list gave them.
// Dependencies on cards outside the map are dropped: the graph has no
// node to draw them to.
export function taskNodes(cards: CardItem[]): TaskNode[] {
  const tasks = cards.filter((c) => c.Type === 'task');
  const ids = new Set(tasks.map((c) => c.Id));
  return tasks.map((c) => {
    const data = table(c.Data);
    const outputs: Record<string, string> = {};
    for (const [k, v] of Object.entries(table(data['task_outputs']))) outputs[k] = typeof v === 'string' ? v : JSON.stringify(v);
    return {
      id: c.Id,
      title: cardHeadline(c.Raw ?? '', c.Id),
      status: c.Status ?? '',
      dependsOn: texts(data['depends_on']).filter((d) => ids.has(d) && d !== c.Id),
      owner: text(data['ownerAgentId']),
      outputs,
    };
  });
}

// What the layout depends on: the nodes and their edges, not their
// statuses, so that a status change keeps the layout it has.
export function shapeKey(nodes: TaskNode[]): string {
  return nodes.map((n) => `${n.id}<${n.dependsOn.join(',')}`).join('\n');
}

export const NODE_WIDTH = 168;
export const NODE_HEIGHT = 58;

// `text` cut to `units` with an ellipsis, a wide (CJK) character counting
// as two, so that a line fits its box in either script.
export function clipText(text: string, units: number): string {
  const wide = (ch: string) => /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6]/.test(ch);
  const chars = [...text];
  let used = 0;
  for (let i = 0; i < chars.length; i++) {
    used += wide(chars[i]!) ? 2 : 1;
    if (used > units) {
      // Room for the ellipsis: the characters before it fill at most units - 1.
      let keep = i;
      let width = used - (wide(chars[i]!) ? 2 : 1);
      while (keep > 0 && width > units - 1) width -= wide(chars[--keep]!) ? 2 : 1;
      return `${chars.slice(0, keep).join('')}…`;
    }
  }
  return text;
}

export interface Placed {
  x: number; // the node's left
  y: number; // its top
}

export interface Layout {
  nodes: Record<string, Placed>;
  // Each edge from a card to the card it depends on, as the points of its
  // line (dependency first, so arrows point the way the work flows).
  edges: { from: string; to: string; points: { x: number; y: number }[] }[];
  width: number;
  height: number;
}

// From this many cards on, the layout takes the cheaper ranking and skips
// the crossing reduction's extra sweeps: on 500 cards they were most of its
// 400 ms, and a graph that size is read a part at a time anyway.
export const LARGE_GRAPH = 150;

// The graph laid out top to bottom, dependencies above the cards that
// wait for them.
export function layoutGraph(nodes: TaskNode[]): Layout {
  const large = nodes.length >= LARGE_GRAPH;
  const g = new dagre.graphlib.Graph();
  g.setGraph({
    rankdir: 'TB',
    nodesep: 24,
    ranksep: 40,
    marginx: 12,
    marginy: 12,
    ranker: large ? 'tight-tree' : 'network-simplex',
  });
  g.setDefaultEdgeLabel(() => ({}));
  for (const n of nodes) g.setNode(n.id, { width: NODE_WIDTH, height: NODE_HEIGHT });
  for (const n of nodes) for (const d of n.dependsOn) g.setEdge(d, n.id);
  dagre.layout(g, { disableOptimalOrderHeuristic: large });
  const out: Layout = { nodes: {}, edges: [], width: 0, height: 0 };
  for (const id of g.nodes()) {
    const p = g.node(id) as { x: number; y: number };
    out.nodes[id] = { x: p.x - NODE_WIDTH / 2, y: p.y - NODE_HEIGHT / 2 };
  }
  for (const e of g.edges()) {
    const points = ((g.edge(e) as { points?: { x: number; y: number }[] }).points ?? []).map((p) => ({ x: p.x, y: p.y }));
    out.edges.push({ from: e.v, to: e.w, points });
  }
  const graph = g.graph() as { width?: number; height?: number };
  out.width = Math.max(graph.width ?? 0, NODE_WIDTH + 24);
  out.height = Math.max(graph.height ?? 0, NODE_HEIGHT + 24);
  return out;
}

// The "d" of an edge's SVG path through its points.
export function edgePath(points: { x: number; y: number }[]): string {
  return points.map((p, i) => `${i ? 'L' : 'M'}${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' ');
}

// The counts of a map's cards by status, for the map's summary line.
export function statusCounts(nodes: TaskNode[]): Partial<Record<Status, number>> {
  const out: Partial<Record<Status, number>> = {};
  for (const n of nodes) {
    const s = statusOf(n.status);
    out[s] = (out[s] ?? 0) + 1;
  }
  return out;
}

// A template's declared inputs, name to type, from its data's "inputs"
// section (a table, or a text holding a JSON object), in name order.
export function templateInputs(template: CardItem): { name: string; type: string }[] {
  let decl = table(template.Data)['inputs'];
  if (typeof decl === 'string') {
    try {
      decl = JSON.parse(decl);
    } catch {
      decl = {};
    }
  }
  return Object.entries(table(decl))
    .map(([name, v]) => ({ name, type: typeof v === 'string' ? v : text(table(v)['type']) || 'any' }))
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// The inputs as the instance call takes them: a text field's value as it
// is for a text input, else read as JSON where it reads (a number, a list),
// else as the text. Blank fields are left out.
export function inputValues(declared: { name: string; type: string }[], given: Record<string, string>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const { name, type } of declared) {
    const raw = (given[name] ?? '').trim();
    if (!raw) continue;
    if (type === 'string') {
      out[name] = raw;
      continue;
    }
    try {
      out[name] = JSON.parse(raw);
    } catch {
      out[name] = raw;
    }
  }
  return out;
}

// The declared inputs still blank: every one is required, so the
// instance is not asked for while any is.
export function missingInputs(declared: { name: string }[], given: Record<string, string>): string[] {
  return declared.filter((d) => !(given[d.name] ?? '').trim()).map((d) => d.name);
}

// A card's text without its front matter ("---", a line break, ..., a line
// break and "---"), trimmed; a text without a complete front matter,
// trimmed.
export function cardBody(raw: string): string {
  const m = /^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/.exec(raw);
  return (m ? raw.slice(m[0].length) : raw).trim();
}

// The worker an owner spawned for a card: the agent with an owner that
// says it works on it; '' when none does.
export function workerOf(cardId: string, agents: { ActorId: string; ParentAgentId?: string; Mode?: { BoundTaskCardId?: string } | null }[]): string {
  return agents.find((a) => a.ParentAgentId && a.Mode?.BoundTaskCardId === cardId)?.ActorId ?? '';
}

// What the user may decide on a card: a gate waiting in progress, or the
// result of a worker that waits for its review; '' for anything else.
export function decisionOf(status: string, execKind: string, worker: string): 'gate' | 'review' | '' {
  if (execKind === 'gate') return status === 'doing' ? 'gate' : '';
  if (worker && (status === 'review' || status === 'pending_review')) return 'review';
  return '';
}
