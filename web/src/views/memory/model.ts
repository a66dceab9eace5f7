// What the memory view works out from an agent's memory graph, apart from
// its components so that unit tests read it: the nodes in the order the
// list shows them, the nodes a search finds, each node's links with the
// node at their other end, and the graph once a node is forgotten.

export interface MemoryNode {
  Id: string;
  Layer?: string;
  Content?: string;
  Head?: string;
  Energy?: number;
  Protected?: boolean;
}

export interface MemoryEdge {
  From: string;
  To: string;
  Type?: string;
}

export interface MemoryGraph {
  mounted: boolean;
  nodes: MemoryNode[];
  edges: MemoryEdge[];
}

// The answer of "memory_snapshot", as the view holds it.
export function fromSnapshot(v: unknown): MemoryGraph {
  const s = (v ?? {}) as { Mounted?: boolean; Nodes?: MemoryNode[] | null; Edges?: MemoryEdge[] | null };
  return { mounted: !!s.Mounted, nodes: s.Nodes ?? [], edges: s.Edges ?? [] };
}

// The layers, deepest first: the order the list shows them in.
export const LAYERS = ['ontology', 'experience', 'session'] as const;

function layerRank(layer: string | undefined): number {
  const i = (LAYERS as readonly string[]).indexOf(layer ?? '');
  return i < 0 ? LAYERS.length : i;
}

// A node's one line: its head, else its content's first line.
export function nodeTitle(n: MemoryNode): string {
  if (n.Head) return n.Head;
  return (n.Content ?? '').split('\n')[0] ?? '';
}

// The nodes a search finds (every word of `query`, ignoring case, in the
// node's content, head or id), deepest layer first, then the most alive.
export function listNodes(g: MemoryGraph, query: string): MemoryNode[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const found = g.nodes.filter((n) => {
    const text = `${n.Content ?? ''}\n${n.Head ?? ''}\n${n.Id}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
  return found.sort(
    (a, b) => layerRank(a.Layer) - layerRank(b.Layer) || (b.Energy ?? 0) - (a.Energy ?? 0) || a.Id.localeCompare(b.Id),
  );
}

export interface Link {
  type: string;
  // The node at the link's other end; its id alone when the graph lacks it.
  other: MemoryNode;
  outgoing: boolean;
}

// The links of node `id`, in the graph's order.
export function linksOf(g: MemoryGraph, id: string): Link[] {
  const byId = new Map(g.nodes.map((n) => [n.Id, n]));
  const out: Link[] = [];
  for (const e of g.edges) {
    if (e.From !== id && e.To !== id) continue;
    const outgoing = e.From === id;
    const otherId = outgoing ? e.To : e.From;
    out.push({ type: e.Type ?? '', other: byId.get(otherId) ?? { Id: otherId }, outgoing });
  }
  return out;
}

// The graph once node `id` is forgotten: the node and its links gone.
export function withoutNode(g: MemoryGraph, id: string): MemoryGraph {
  return {
    ...g,
    nodes: g.nodes.filter((n) => n.Id !== id),
    edges: g.edges.filter((e) => e.From !== id && e.To !== id),
  };
}
