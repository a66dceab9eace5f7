// The Puppet page's logic: the tree as rows, the commands it sends, undo
// and redo over the revision log, and the controls per parameter kind.
import { describe, expect, it } from 'vitest';
import {
  afterRedo,
  afterUndo,
  badges,
  bindParam,
  colourInput,
  controlFor,
  createParam,
  formatVec2,
  nodeRows,
  padToVec2,
  parseVec2,
  redoTarget,
  reviewQueue,
  sliderRange,
  svgOf,
  undoTarget,
  type PuppetNode,
  type PuppetRevision,
} from '../../src/views/puppet/model';

const node = (guid: string, extra: Partial<PuppetNode> = {}, children: PuppetNode[] = []): PuppetNode => ({
  Guid: guid,
  Name: guid,
  Kind: 'part',
  Enabled: true,
  Children: children,
  ...extra,
});

const rev = (id: string, seq: number, parent?: string): PuppetRevision => ({
  Id: id,
  Sequence: seq,
  Author: 'a',
  CommandKind: 'x',
  Timestamp: 't',
  ...(parent ? { ParentRevisionId: parent } : {}),
});

describe('puppet model', () => {
  it('lists the tree in reading order with depths', () => {
    const root = node('r', {}, [node('a', {}, [node('a1')]), node('b')]);
    expect(nodeRows(root).map((r) => `${r.node.Guid}:${r.depth}`)).toEqual(['r:0', 'a:1', 'a1:2', 'b:1']);
    expect(nodeRows(undefined)).toEqual([]);
  });

  it('tags nodes in the preview order', () => {
    expect(badges(node('n', { TextureAssetId: 'asset_1', Mesh: { Vertices: [] }, Enabled: false }))).toEqual(['tex', 'mesh', 'disabled']);
    expect(badges(node('n', { Mesh: null }))).toEqual([]);
  });

  it('undoes to the head parent and redoes the heads undo left', () => {
    const log = [rev('r0', 0), rev('r1', 1, 'r0'), rev('r2', 2, 'r1')];
    expect(undoTarget(log)).toBe('r1');
    expect(undoTarget([rev('r0', 0)])).toBeNull();
    let stack = afterUndo([], 'r2');
    expect(redoTarget(stack)).toBe('r2');
    stack = afterRedo(stack);
    expect(redoTarget(stack)).toBeNull();
  });

  it('builds parameter and binding commands with only what was given', () => {
    expect(createParam({ id: 'p', name: 'P', kind: 'float', def: '0.5', min: ' 0 ', max: '' })).toEqual({
      Kind: 'param_create',
      TargetGuid: 'p',
      Params: { name: 'P', kind: 'float', default: '0.5', min: '0' },
    });
    expect(bindParam('remove', { param: 'p', node: 'n', property: 'z', multiplier: '2' })).toEqual({
      Kind: 'set_param_binding',
      TargetGuid: 'p',
      Params: { action: 'remove', node: 'n', property: 'z' },
    });
  });

  it('gives each parameter kind its control', () => {
    const cases: [string, string][] = [['float', 'slider'], ['int', 'slider'], ['bool', 'toggle'], ['vec2', 'pad'], ['color', 'colour'], ['other', 'text']];
    for (const [kind, control] of cases) expect(controlFor(kind)).toBe(control);
    expect(sliderRange({ Id: 'p', Name: 'P', Kind: 'int', Default: '3', Min: '-5', Max: '5' }, '3')).toEqual({ min: -5, max: 5, step: 1 });
    expect(parseVec2(' 0.5 , x')).toEqual([0.5, 0]);
    expect(formatVec2(...padToVec2(1, 0))).toBe('1,1');
    expect(formatVec2(...padToVec2(0.5, 0.5))).toBe('0,0');
    expect(colourInput('#A0B0C0FF')).toBe('#a0b0c0');
    expect(colourInput('red')).toBe('#000000');
  });

  it('queues only staged assets and reads the preview text', () => {
    const q = reviewQueue([
      { Id: 'a', State: 'staged', Kind: 'texture', CreatedAt: '' },
      { Id: 'b', State: 'committed', Kind: 'texture', CreatedAt: '' },
    ]);
    expect(q.map((a) => a.Id)).toEqual(['a']);
    expect(svgOf('data:image/svg+xml;base64,' + btoa('<svg>z=0 Root [group] [mesh]</svg>'))).toContain('[mesh]');
    expect(svgOf('data:image/png;base64,AAAA')).toBeNull();
  });
});
