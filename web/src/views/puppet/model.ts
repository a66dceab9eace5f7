// The Puppet page's state logic, apart from its components so that unit
// tests read it: the document as the editor answers it, the node tree as
// rows, the edit commands the page sends, undo and redo over the immutable
// revision log, the control each parameter kind gets, and the review queue.

export interface PuppetMesh {
  Vertices?: number[];
  Indices?: number[];
  UVs?: number[];
}

export interface PuppetNode {
  Guid: string;
  Name: string;
  Kind: string;
  Enabled: boolean;
  Z?: number;
  TextureAssetId?: string;
  Mesh?: PuppetMesh | null;
  Params?: Record<string, string>;
  Children?: PuppetNode[] | null;
}

export interface PuppetParam {
  Id: string;
  Name: string;
  Kind: string;
  Default: string;
  Min?: string;
  Max?: string;
  Step?: string;
  Group?: string;
}

export interface PuppetBinding {
  ParamId: string;
  NodeGuid: string;
  Property: string;
  Multiplier?: number;
  Offset?: number;
}

export interface PuppetDocument {
  Id: string;
  Revision: number;
  Name: string;
  Root: PuppetNode;
  Params?: PuppetParam[] | null;
  ParamValues?: Record<string, string> | null;
  Bindings?: PuppetBinding[] | null;
}

export interface PuppetRevision {
  Id: string;
  Sequence: number;
  ParentRevisionId?: string;
  Author: string;
  CommandKind: string;
  Summary?: string;
  Timestamp: string;
}

export interface PuppetAsset {
  Id: string;
  State: string;
  Kind: string;
  Name?: string;
  Width?: number;
  Height?: number;
  GenParamsSummary?: string;
  NodeGuid?: string;
  CreatedAt: string;
}

export type EditCommand = {
  Kind: string;
  TargetGuid: string;
  Params: { [key: string]: string };
};

// The editor's answer to an edit: refusals are answers with the reason.
export interface EditResult {
  Applied: boolean;
  Detail?: string;
}

export const MESH_PRESETS = ['default', 'detailed', 'thin'] as const;
export type MeshPreset = (typeof MESH_PRESETS)[number];

export const PARAM_KINDS = ['float', 'int', 'bool', 'vec2', 'color'] as const;
export type ParamControl = 'slider' | 'toggle' | 'pad' | 'colour' | 'text';

// One row of the node tree: the node and how deep it sits.
export interface NodeRow {
  node: PuppetNode;
  depth: number;
}

// The tree in reading order (a node, then its children), as the editor's
// own views list it.
export function nodeRows(root: PuppetNode | undefined): NodeRow[] {
  const out: NodeRow[] = [];
  const walk = (n: PuppetNode, depth: number) => {
    out.push({ node: n, depth });
    for (const c of n.Children ?? []) walk(c, depth + 1);
  };
  if (root) walk(root, 0);
  return out;
}

// The tags a node shows, in the order the preview writes them.
export function badges(n: PuppetNode): ('tex' | 'mesh' | 'disabled')[] {
  const out: ('tex' | 'mesh' | 'disabled')[] = [];
  if (n.TextureAssetId) out.push('tex');
  if (n.Mesh) out.push('mesh');
  if (!n.Enabled) out.push('disabled');
  return out;
}

export const rename = (guid: string, name: string): EditCommand => ({ Kind: 'set_node_name', TargetGuid: guid, Params: { name } });
export const setEnabled = (guid: string, on: boolean): EditCommand => ({
  Kind: 'set_node_enabled',
  TargetGuid: guid,
  Params: { enabled: on ? 'true' : 'false' },
});
export const setZ = (guid: string, z: number): EditCommand => ({ Kind: 'set_node_z', TargetGuid: guid, Params: { z: String(Math.trunc(z)) } });
export const generateMesh = (guid: string, preset: MeshPreset): EditCommand => ({
  Kind: 'generate_node_mesh',
  TargetGuid: guid,
  Params: { method: 'contour', preset },
});
export const setParamValue = (id: string, value: string): EditCommand => ({ Kind: 'set_param_value', TargetGuid: id, Params: { value } });
export const removeParam = (id: string): EditCommand => ({ Kind: 'param_remove', TargetGuid: id, Params: {} });

// A new parameter; empty bounds are left out.
export function createParam(p: { id: string; name: string; kind: string; def: string; min: string; max: string }): EditCommand {
  const params: Record<string, string> = { name: p.name, kind: p.kind, default: p.def };
  if (p.min.trim()) params['min'] = p.min.trim();
  if (p.max.trim()) params['max'] = p.max.trim();
  return { Kind: 'param_create', TargetGuid: p.id, Params: params };
}

export function bindParam(
  action: 'add' | 'update' | 'remove',
  b: { param: string; node: string; property: string; multiplier?: string; offset?: string },
): EditCommand {
  const params: Record<string, string> = { action, node: b.node, property: b.property };
  if (action !== 'remove') {
    if (b.multiplier?.trim()) params['multiplier'] = b.multiplier.trim();
    if (b.offset?.trim()) params['offset'] = b.offset.trim();
  }
  return { Kind: 'set_param_binding', TargetGuid: b.param, Params: params };
}

// The control a parameter kind gets on the page.
export function controlFor(kind: string): ParamControl {
  switch (kind) {
    case 'float':
    case 'int':
      return 'slider';
    case 'bool':
      return 'toggle';
    case 'vec2':
      return 'pad';
    case 'color':
      return 'colour';
    default:
      return 'text';
  }
}

// A parameter's current value: its stored one, else its default.
export function currentValue(doc: PuppetDocument | null, p: PuppetParam): string {
  return doc?.ParamValues?.[p.Id] ?? p.Default;
}

// The slider's range: the parameter's bounds, or a span around the value.
export function sliderRange(p: PuppetParam, value: string): { min: number; max: number; step: number } {
  const v = Number(value);
  const min = p.Min !== undefined && p.Min !== '' ? Number(p.Min) : Math.min(0, Number.isFinite(v) ? v : 0);
  const max = p.Max !== undefined && p.Max !== '' ? Number(p.Max) : Math.max(1, Number.isFinite(v) ? v : 1);
  const step = p.Step ? Number(p.Step) : p.Kind === 'int' ? 1 : (max - min) / 100 || 0.01;
  return { min, max, step };
}

// "x,y" as two numbers (0 for a part that is not one) and back.
export function parseVec2(value: string): [number, number] {
  const [a, b] = value.split(',');
  const x = Number((a ?? '').trim());
  const y = Number((b ?? '').trim());
  return [Number.isFinite(x) ? x : 0, Number.isFinite(y) ? y : 0];
}
export function formatVec2(x: number, y: number): string {
  const r = (n: number) => String(Math.round(n * 1000) / 1000);
  return `${r(x)},${r(y)}`;
}

// A pad position (0..1 across, 0..1 down) as the vector it stands for, in
// -1..1 with y up.
export function padToVec2(fx: number, fy: number): [number, number] {
  const clamp = (n: number) => Math.min(1, Math.max(0, n));
  return [clamp(fx) * 2 - 1, 1 - clamp(fy) * 2];
}

// The colour input's "#rrggbb" of a stored colour (alpha dropped), and the
// stored form of a picked one.
export function colourInput(value: string): string {
  const hex = value.replace(/^#/, '');
  return /^[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$/.test(hex) ? `#${hex.slice(0, 6).toLowerCase()}` : '#000000';
}

// Undo reverts to the head's parent; nothing to undo at the first revision.
export function undoTarget(log: PuppetRevision[]): string | null {
  const head = log[log.length - 1];
  return head?.ParentRevisionId ? head.ParentRevisionId : null;
}

// Redo: the heads that undo left, newest last. An undo pushes the head it
// left; a redo pops it; any other change forgets them.
export function afterUndo(stack: string[], leftHead: string): string[] {
  return [...stack, leftHead];
}
export function redoTarget(stack: string[]): string | null {
  return stack.length ? stack[stack.length - 1]! : null;
}
export function afterRedo(stack: string[]): string[] {
  return stack.slice(0, -1);
}

// The review queue: assets still waiting, oldest first.
export function reviewQueue(assets: PuppetAsset[]): PuppetAsset[] {
  return assets.filter((a) => a.State === 'staged');
}

export function sizeText(a: PuppetAsset): string {
  return a.Width && a.Height ? `${a.Width}×${a.Height}` : '';
}

// The node a staged texture is committed to by default: the root.
export function defaultCommitTarget(doc: PuppetDocument | null): string {
  return doc?.Root?.Guid ?? '';
}

// The preview's SVG text from the capture's data URL (for the page's own
// checks and tests); null for anything else.
export function svgOf(uri: string): string | null {
  const prefix = 'data:image/svg+xml;base64,';
  if (!uri.startsWith(prefix)) return null;
  try {
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(Uint8Array.from(atob(uri.slice(prefix.length)), (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}
