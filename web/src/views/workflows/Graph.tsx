// A workflow map's task cards as a graph: each card a box coloured by its
// status, each dependency a line from the card it waits for, the frontier
// (what can be taken now) ringed. Laid out once per shape of the graph, so
// a status change only repaints the boxes whose status changed.
import { memo, useEffect, useMemo, useRef } from 'react';
import { useT } from '../../i18n';
import { NODE_HEIGHT, NODE_WIDTH, clipText, edgePath, layoutGraph, shapeKey, statusLabel, statusOf, type Layout, type TaskNode } from './model';

// How much of a line a box holds, counting a wide (CJK) character as two.
const LINE_UNITS = 22;

// Props compared by what a box shows: a list read again makes new node
// objects for cards that did not change, and only a changed one repaints.
type NodeProps = {
  node: TaskNode;
  x: number;
  y: number;
  frontier: boolean;
  selected: boolean;
  label: string;
  onPick: (id: string) => void;
};
function sameBox(a: NodeProps, b: NodeProps): boolean {
  return (
    a.node.id === b.node.id &&
    a.node.title === b.node.title &&
    a.node.status === b.node.status &&
    a.x === b.x &&
    a.y === b.y &&
    a.frontier === b.frontier &&
    a.selected === b.selected &&
    a.label === b.label &&
    a.onPick === b.onPick
  );
}

const Node = memo(function Node({
  node,
  x,
  y,
  frontier,
  selected,
  label,
  onPick,
}: NodeProps) {
  const status = statusOf(node.status);
  return (
    <g
      className={`wf-node status-${status}${frontier ? ' frontier' : ''}${selected ? ' selected' : ''}`}
      transform={`translate(${x},${y})`}
      data-node={node.id}
      data-status={node.status}
      data-frontier={frontier}
      role="button"
      tabIndex={0}
      onClick={() => onPick(node.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') onPick(node.id);
      }}
    >
      <title>{node.title ? `${node.title}\n${node.id}` : node.id}</title>
      <rect width={NODE_WIDTH} height={NODE_HEIGHT} rx={6} />
      {/* The card by its name, its id below it on a detail line. */}
      <text x={8} y={17} className="wf-node-title">
        {clipText(node.title || node.id, LINE_UNITS)}
      </text>
      {node.title && (
        <text x={8} y={32} className="wf-node-id">
          {clipText(node.id, LINE_UNITS + 4)}
        </text>
      )}
      <text x={8} y={node.title ? 49 : 34} className="wf-node-status">
        {label}
      </text>
    </g>
  );
}, sameBox);

export function Graph({
  nodes,
  frontier,
  selected,
  onPick,
  onLayout,
}: {
  nodes: TaskNode[];
  frontier: Set<string>;
  selected: string;
  onPick: (id: string) => void;
  // How long the last layout took, in milliseconds.
  onLayout?: (ms: number) => void;
}) {
  const t = useT();
  const key = shapeKey(nodes);
  const timed = useRef(0);
  // The layout follows the graph's shape only; the nodes' statuses are read
  // at render.
  const layout: Layout = useMemo(() => {
    const start = performance.now();
    const l = layoutGraph(nodes);
    timed.current = performance.now() - start;
    return l;
  }, [key]);
  useEffect(() => {
    onLayout?.(timed.current);
  }, [layout, onLayout]);
  // The edges follow the layout alone.
  const edges = useMemo(
    () =>
      layout.edges.map((e) => (
        <path
          key={`${e.from}>${e.to}`}
          className="wf-edge"
          d={edgePath(e.points)}
          markerEnd="url(#wf-arrow)"
          data-edge={`${e.from}>${e.to}`}
        />
      )),
    [layout],
  );
  return (
    <div className="wf-graph" data-nodes={nodes.length} data-layout-ms={timed.current.toFixed(1)}>
      <svg width={layout.width} height={layout.height} viewBox={`0 0 ${layout.width} ${layout.height}`}>
        <defs>
          <marker id="wf-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
            <path d="M0,0 L10,5 L0,10 z" />
          </marker>
        </defs>
        {edges}
        {nodes.map((n) => {
          const p = layout.nodes[n.id];
          if (!p) return null;
          return (
            <Node
              key={n.id}
              node={n}
              x={p.x}
              y={p.y}
              frontier={frontier.has(n.id)}
              selected={selected === n.id}
              label={statusLabel(t, n.status)}
              onPick={onPick}
            />
          );
        })}
      </svg>
    </div>
  );
}
