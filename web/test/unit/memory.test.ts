import { describe, expect, it } from 'vitest';
import { fromSnapshot, linksOf, listNodes, nodeTitle, withoutNode } from '../../src/views/memory/model';

const graph = fromSnapshot({
  Mounted: true,
  Nodes: [
    { Id: 's1', Layer: 'session', Content: 'Apples are red\nand sweet', Energy: 2 },
    { Id: 's2', Layer: 'session', Content: 'Pears are green', Energy: 5 },
    { Id: 'o1', Layer: 'ontology', Content: 'You write code.', Head: 'Role', Energy: 1 },
  ],
  Edges: [
    { From: 's1', To: 's2', Type: 'peer' },
    { From: 's1', To: 'gone', Type: 'cross' },
  ],
});

describe('memory model', () => {
  it('reads an empty or unmounted snapshot', () => {
    expect(fromSnapshot({})).toEqual({ mounted: false, nodes: [], edges: [] });
    expect(fromSnapshot({ Mounted: true, Nodes: null, Edges: null })).toEqual({ mounted: true, nodes: [], edges: [] });
  });

  it('lists the deepest layer first, then the most alive, and finds every word', () => {
    const cases: [string, string[]][] = [
      ['', ['o1', 's2', 's1']],
      ['apples', ['s1']],
      ['ARE green', ['s2']],
      ['role', ['o1']],
      ['s1', ['s1']],
      ['apples green', []],
    ];
    for (const [q, want] of cases) expect(listNodes(graph, q).map((n) => n.Id), q).toEqual(want);
  });

  it('titles a node by its head, else its first line', () => {
    expect(nodeTitle(graph.nodes[0]!)).toBe('Apples are red');
    expect(nodeTitle(graph.nodes[2]!)).toBe('Role');
  });

  it('gives each link the node at its other end', () => {
    expect(linksOf(graph, 's2')).toEqual([{ type: 'peer', other: graph.nodes[0], outgoing: false }]);
    expect(linksOf(graph, 's1').map((l) => [l.other.Id, l.outgoing])).toEqual([
      ['s2', true],
      ['gone', true],
    ]);
  });

  it('forgets a node with its links', () => {
    const g = withoutNode(graph, 's1');
    expect(g.nodes.map((n) => n.Id)).toEqual(['s2', 'o1']);
    expect(g.edges).toEqual([]);
    expect(linksOf(g, 's2')).toEqual([]);
  });
});
