// The Puppet page: the puppet's node tree (rename, on/off, z order, tags,
// mesh generation), its parameters with a control per kind and their
// bindings to node properties, the queue of staged textures to commit or
// reject, the revision timeline with undo and redo, and the editor's SVG
// preview of the document.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { PUPPET_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { useT, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  MESH_PRESETS,
  PARAM_KINDS,
  afterRedo,
  afterUndo,
  badges,
  bindParam,
  colourInput,
  controlFor,
  createParam,
  currentValue,
  defaultCommitTarget,
  formatVec2,
  generateMesh,
  nodeRows,
  padToVec2,
  parseVec2,
  redoTarget,
  removeParam,
  rename,
  reviewQueue,
  setEnabled,
  setParamValue,
  setZ,
  sizeText,
  sliderRange,
  undoTarget,
  type EditCommand,
  type EditResult,
  type MeshPreset,
  type NodeRow,
  type PuppetAsset,
  type PuppetDocument,
  type PuppetParam,
  type PuppetRevision,
} from './model';

const BADGE_LABEL: Record<'tex' | 'mesh' | 'disabled', MessageKey> = {
  tex: 'puppet.badgeTexture',
  mesh: 'puppet.badgeMesh',
  disabled: 'puppet.badgeDisabled',
};

export function Puppet() {
  const gw = useGateway();
  const t = useT();
  const [doc, setDoc] = useState<PuppetDocument | null>(null);
  const [log, setLog] = useState<PuppetRevision[]>([]);
  const [assets, setAssets] = useState<PuppetAsset[]>([]);
  const [preview, setPreview] = useState('');
  const [failure, setFailure] = useState<unknown>(null);
  const [refusal, setRefusal] = useState('');
  const [redoStack, setRedoStack] = useState<string[]>([]);
  const [preset, setPreset] = useState<MeshPreset>('default');
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      const [snap, revs, list, cap] = await Promise.all([
        gw.call<{ Snapshot?: { Document?: PuppetDocument } }>(PUPPET_CALLS.snapshot, {}),
        gw.call<{ Revisions?: PuppetRevision[] | null }>(PUPPET_CALLS.revisionLog, {}),
        gw.call<{ Assets?: PuppetAsset[] | null }>(PUPPET_CALLS.assetList, {}),
        gw.call<{ Uri?: string }>(PUPPET_CALLS.capture, { Format: 'svg' }),
      ]);
      setDoc(snap?.Snapshot?.Document ?? null);
      setLog(revs?.Revisions ?? []);
      setAssets(list?.Assets ?? []);
      setPreview(cap?.Uri ?? '');
      setFailure(null);
    } catch (e) {
      setFailure(e);
    }
  }, [gw]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one change, then reads everything again; a refused edit is shown
  // with its reason and changes nothing.
  const change = useCallback(
    async (run: () => Promise<EditResult | null>, redo: (s: string[]) => string[] = () => []) => {
      setBusy(true);
      try {
        const r = await run();
        if (r && !r.Applied) {
          setRefusal(r.Detail ?? '');
        } else {
          setRefusal('');
          setRedoStack(redo);
        }
        setFailure(null);
      } catch (e) {
        setFailure(e);
      } finally {
        setBusy(false);
      }
      await reload();
    },
    [reload],
  );

  const edit = useCallback(
    (cmd: EditCommand) => change(() => gw.call<EditResult>(PUPPET_CALLS.edit, { Command: cmd })),
    [change, gw],
  );

  const head = log[log.length - 1];
  const undoTo = undoTarget(log);
  const redoTo = redoTarget(redoStack);
  const undo = () => {
    if (!undoTo || !head) return;
    const left = head.Id;
    void change(() => gw.call<EditResult>(PUPPET_CALLS.revertTo, { RevisionId: undoTo }), (s) => afterUndo(s, left));
  };
  const redo = () => {
    if (!redoTo) return;
    void change(() => gw.call<EditResult>(PUPPET_CALLS.revertTo, { RevisionId: redoTo }), afterRedo);
  };

  const rows = useMemo(() => nodeRows(doc?.Root), [doc]);
  const queue = useMemo(() => reviewQueue(assets), [assets]);

  return (
    <section className="puppet" data-loaded={doc !== null} aria-busy={busy}>
      <h2>
        {t('puppet.title')} {doc && <span className="puppet-doc-name">{doc.Name}</span>}
      </h2>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {refusal && (
        <div className="notice" role="alert" data-refusal>
          <span className="notice-text">{t('puppet.refused', { why: refusal })}</span>
        </div>
      )}
      <div className="puppet-grid">
        <div className="puppet-col">
          <NodeTree rows={rows} preset={preset} setPreset={setPreset} edit={edit} busy={busy} />
          <Params doc={doc} rows={rows} edit={edit} busy={busy} />
        </div>
        <div className="puppet-col">
          <section className="puppet-preview">
            <h3>{t('puppet.preview')}</h3>
            {preview && <img src={preview} alt={t('puppet.previewAlt')} data-preview />}
          </section>
          <Review
            queue={queue}
            rows={rows}
            fallback={defaultCommitTarget(doc)}
            busy={busy}
            commit={(id, node) =>
              change(async () => {
                await gw.call(PUPPET_CALLS.assetCommit, { AssetId: id, NodeGuid: node });
                return null;
              })
            }
            reject={(id, reason) =>
              change(async () => {
                await gw.call(PUPPET_CALLS.assetReject, { AssetId: id, Reason: reason });
                return null;
              })
            }
          />
          <section className="puppet-timeline">
            <h3>{t('puppet.history')}</h3>
            <div className="puppet-actions">
              <button data-action="undo" disabled={busy || !undoTo} onClick={undo}>
                {t('puppet.undo')}
              </button>
              <button data-action="redo" disabled={busy || !redoTo} onClick={redo}>
                {t('puppet.redo')}
              </button>
            </div>
            <ol className="puppet-revisions" reversed>
              {[...log].reverse().map((r) => (
                <li key={r.Id} data-revision={r.Id} data-sequence={r.Sequence} data-kind={r.CommandKind}>
                  <span className="puppet-seq">#{r.Sequence}</span> <strong>{r.CommandKind}</strong>{' '}
                  <span className="puppet-author">{t('puppet.by', { who: r.Author })}</span>
                  {r.Summary && <div className="puppet-summary">{r.Summary}</div>}
                </li>
              ))}
            </ol>
          </section>
        </div>
      </div>
    </section>
  );
}

function NodeTree(props: {
  rows: NodeRow[];
  preset: MeshPreset;
  setPreset: (p: MeshPreset) => void;
  edit: (c: EditCommand) => Promise<void>;
  busy: boolean;
}) {
  const t = useT();
  const { rows, preset, setPreset, edit, busy } = props;
  return (
    <section className="puppet-tree">
      <h3>{t('puppet.nodes')}</h3>
      <label className="puppet-preset">
        {t('puppet.meshPreset')}
        <select data-field="preset" value={preset} onChange={(e) => setPreset(e.target.value as MeshPreset)}>
          {MESH_PRESETS.map((p) => (
            <option key={p} value={p}>
              {t(`puppet.preset.${p}` as MessageKey)}
            </option>
          ))}
        </select>
      </label>
      <ul>
        {rows.map(({ node, depth }) => (
          <li key={node.Guid} data-node={node.Guid} style={{ paddingInlineStart: `${depth * 14}px` }}>
            <NameField
              key={node.Name}
              name={node.Name}
              label={t('puppet.nodeName')}
              onCommit={(name) => void edit(rename(node.Guid, name))}
            />
            <label className="puppet-inline">
              <input
                type="checkbox"
                data-field="enabled"
                checked={node.Enabled}
                disabled={busy}
                onChange={(e) => void edit(setEnabled(node.Guid, e.target.checked))}
              />
              {t('puppet.enabled')}
            </label>
            <label className="puppet-inline">
              {t('puppet.z')}
              <input
                key={node.Z ?? 0}
                type="number"
                data-field="z"
                className="puppet-z"
                defaultValue={node.Z ?? 0}
                onBlur={(e) => {
                  const z = Number(e.target.value);
                  if (Number.isFinite(z) && z !== (node.Z ?? 0)) void edit(setZ(node.Guid, z));
                }}
              />
            </label>
            <span className="puppet-kind">{node.Kind}</span>
            {badges(node).map((b) => (
              <span key={b} className={`puppet-badge puppet-badge-${b}`} data-badge={b}>
                {t(BADGE_LABEL[b])}
              </span>
            ))}
            <button data-action="generate-mesh" disabled={busy || !node.TextureAssetId} onClick={() => void edit(generateMesh(node.Guid, preset))}>
              {t('puppet.generateMesh')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// A text field that sends its value when the user leaves it or presses
// Enter, and only when it changed.
function NameField({ name, label, onCommit }: { name: string; label: string; onCommit: (v: string) => void }) {
  const [value, setValue] = useState(name);
  const send = () => {
    if (value !== name && value !== '') onCommit(value);
  };
  return (
    <input
      className="puppet-name"
      data-field="name"
      aria-label={label}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={send}
      onKeyDown={(e) => {
        if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
      }}
    />
  );
}

function Params({ doc, rows, edit, busy }: { doc: PuppetDocument | null; rows: NodeRow[]; edit: (c: EditCommand) => Promise<void>; busy: boolean }) {
  const t = useT();
  const [draft, setDraft] = useState({ id: '', name: '', kind: 'float', def: '0', min: '', max: '' });
  const params = doc?.Params ?? [];
  return (
    <section className="puppet-params">
      <h3>{t('puppet.params')}</h3>
      {params.length === 0 && <p className="empty">{t('puppet.noParams')}</p>}
      <ul>
        {params.map((p) => (
          <li key={p.Id} data-param={p.Id} data-kind={p.Kind}>
            <div className="puppet-param-head">
              <strong>{p.Name}</strong> <span className="puppet-kind">{p.Kind}</span>
              <button data-action="remove-param" disabled={busy} onClick={() => void edit(removeParam(p.Id))}>
                {t('puppet.remove')}
              </button>
            </div>
            <ParamControl param={p} value={currentValue(doc, p)} onSet={(v) => void edit(setParamValue(p.Id, v))} />
            <Bindings param={p} doc={doc} rows={rows} edit={edit} busy={busy} />
          </li>
        ))}
      </ul>
      <form
        className="puppet-param-new"
        onSubmit={(e) => {
          e.preventDefault();
          if (!draft.id.trim() || !draft.name.trim()) return;
          void edit(createParam({ ...draft, id: draft.id.trim() }));
        }}
      >
        <input placeholder={t('puppet.paramId')} aria-label={t('puppet.paramId')} value={draft.id} onChange={(e) => setDraft({ ...draft, id: e.target.value })} />
        <input placeholder={t('puppet.paramName')} aria-label={t('puppet.paramName')} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        <select aria-label={t('puppet.paramKind')} value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value })}>
          {PARAM_KINDS.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
        <input placeholder={t('puppet.paramDefault')} aria-label={t('puppet.paramDefault')} value={draft.def} onChange={(e) => setDraft({ ...draft, def: e.target.value })} />
        <input placeholder={t('puppet.paramMin')} aria-label={t('puppet.paramMin')} value={draft.min} onChange={(e) => setDraft({ ...draft, min: e.target.value })} />
        <input placeholder={t('puppet.paramMax')} aria-label={t('puppet.paramMax')} value={draft.max} onChange={(e) => setDraft({ ...draft, max: e.target.value })} />
        <button type="submit" disabled={busy}>
          {t('puppet.addParam')}
        </button>
      </form>
    </section>
  );
}

// The control of one parameter: a slider for numbers, a toggle for flags,
// a two-axis pad for vectors and a colour picker for colours.
function ParamControl({ param, value, onSet }: { param: PuppetParam; value: string; onSet: (v: string) => void }) {
  const t = useT();
  const pad = useRef<HTMLDivElement>(null);
  switch (controlFor(param.Kind)) {
    case 'slider': {
      const r = sliderRange(param, value);
      return (
        <label className="puppet-control">
          <input
            key={value}
            type="range"
            data-control="slider"
            min={r.min}
            max={r.max}
            step={r.step}
            defaultValue={Number(value)}
            onPointerUp={(e) => onSet(param.Kind === 'int' ? String(Math.round(Number(e.currentTarget.value))) : e.currentTarget.value)}
            onKeyUp={(e) => onSet(param.Kind === 'int' ? String(Math.round(Number(e.currentTarget.value))) : e.currentTarget.value)}
          />
          <output>{value}</output>
        </label>
      );
    }
    case 'toggle': {
      const on = ['1', 't', 'T', 'TRUE', 'true', 'True'].includes(value);
      return (
        <label className="puppet-control">
          <input type="checkbox" data-control="toggle" checked={on} onChange={(e) => onSet(e.target.checked ? 'true' : 'false')} />
          {on ? t('puppet.on') : t('puppet.off')}
        </label>
      );
    }
    case 'pad': {
      const [x, y] = parseVec2(value);
      return (
        <div className="puppet-control">
          <div
            ref={pad}
            className="puppet-pad"
            data-control="pad"
            role="slider"
            aria-label={param.Name}
            aria-valuetext={value}
            tabIndex={0}
            onPointerDown={(e) => {
              const box = pad.current?.getBoundingClientRect();
              if (!box) return;
              const [vx, vy] = padToVec2((e.clientX - box.left) / box.width, (e.clientY - box.top) / box.height);
              onSet(formatVec2(vx, vy));
            }}
          >
            <span className="puppet-pad-dot" style={{ left: `${((Math.max(-1, Math.min(1, x)) + 1) / 2) * 100}%`, top: `${((1 - Math.max(-1, Math.min(1, y))) / 2) * 100}%` }} />
          </div>
          <output>{value}</output>
        </div>
      );
    }
    case 'colour':
      return (
        <label className="puppet-control">
          <input type="color" data-control="colour" value={colourInput(value)} onChange={(e) => onSet(e.target.value)} />
          <output>{value}</output>
        </label>
      );
    default:
      return <output>{value}</output>;
  }
}

function Bindings({
  param,
  doc,
  rows,
  edit,
  busy,
}: {
  param: PuppetParam;
  doc: PuppetDocument | null;
  rows: NodeRow[];
  edit: (c: EditCommand) => Promise<void>;
  busy: boolean;
}) {
  const t = useT();
  const [node, setNode] = useState('');
  const [property, setProperty] = useState('z');
  const [multiplier, setMultiplier] = useState('1');
  const [offset, setOffset] = useState('0');
  if (param.Kind !== 'float' && param.Kind !== 'int') return null;
  const mine = (doc?.Bindings ?? []).filter((b) => b.ParamId === param.Id);
  const nameOf = (guid: string) => rows.find((r) => r.node.Guid === guid)?.node.Name ?? guid;
  const target = node || rows[0]?.node.Guid || '';
  return (
    <div className="puppet-bindings">
      <ul>
        {mine.map((b) => (
          <li key={`${b.NodeGuid}.${b.Property}`} data-binding={`${b.NodeGuid}.${b.Property}`}>
            {t('puppet.binding', { node: nameOf(b.NodeGuid), property: b.Property, multiplier: b.Multiplier ?? 0, offset: b.Offset ?? 0 })}
            <button
              data-action="unbind"
              disabled={busy}
              onClick={() => void edit(bindParam('remove', { param: param.Id, node: b.NodeGuid, property: b.Property }))}
            >
              {t('puppet.remove')}
            </button>
          </li>
        ))}
      </ul>
      <form
        className="puppet-bind-new"
        onSubmit={(e) => {
          e.preventDefault();
          if (!target || !property.trim()) return;
          void edit(bindParam('add', { param: param.Id, node: target, property: property.trim(), multiplier, offset }));
        }}
      >
        <select aria-label={t('puppet.bindNode')} value={target} onChange={(e) => setNode(e.target.value)}>
          {rows.map((r) => (
            <option key={r.node.Guid} value={r.node.Guid}>
              {r.node.Name}
            </option>
          ))}
        </select>
        <input aria-label={t('puppet.bindProperty')} value={property} onChange={(e) => setProperty(e.target.value)} />
        <input aria-label={t('puppet.bindMultiplier')} value={multiplier} onChange={(e) => setMultiplier(e.target.value)} />
        <input aria-label={t('puppet.bindOffset')} value={offset} onChange={(e) => setOffset(e.target.value)} />
        <button type="submit" disabled={busy}>
          {t('puppet.bind')}
        </button>
      </form>
    </div>
  );
}

function Review(props: {
  queue: PuppetAsset[];
  rows: NodeRow[];
  fallback: string;
  busy: boolean;
  commit: (id: string, node: string) => Promise<void>;
  reject: (id: string, reason: string) => Promise<void>;
}) {
  const t = useT();
  const { queue, rows, fallback, busy, commit, reject } = props;
  const [targets, setTargets] = useState<Record<string, string>>({});
  const [reasons, setReasons] = useState<Record<string, string>>({});
  return (
    <section className="puppet-review">
      <h3>{t('puppet.review')}</h3>
      {queue.length === 0 && <p className="empty">{t('puppet.noStaged')}</p>}
      <ul>
        {queue.map((a) => {
          const node = targets[a.Id] ?? fallback;
          return (
            <li key={a.Id} data-asset={a.Id} data-kind={a.Kind}>
              <div>
                <strong>{a.Name || a.Id}</strong> <span className="puppet-kind">{a.Kind}</span>{' '}
                {sizeText(a) && <span className="puppet-size">{sizeText(a)}</span>}
              </div>
              {a.GenParamsSummary && <div className="puppet-provenance">{t('puppet.provenance', { how: a.GenParamsSummary })}</div>}
              <div className="puppet-actions">
                {a.Kind === 'texture' && (
                  <>
                    <select aria-label={t('puppet.commitTo')} value={node} onChange={(e) => setTargets({ ...targets, [a.Id]: e.target.value })}>
                      {rows.map((r) => (
                        <option key={r.node.Guid} value={r.node.Guid}>
                          {r.node.Name}
                        </option>
                      ))}
                    </select>
                    <button data-action="commit" disabled={busy || !node} onClick={() => void commit(a.Id, node)}>
                      {t('puppet.commit')}
                    </button>
                  </>
                )}
                <input
                  aria-label={t('puppet.rejectReason')}
                  placeholder={t('puppet.rejectReason')}
                  value={reasons[a.Id] ?? ''}
                  onChange={(e) => setReasons({ ...reasons, [a.Id]: e.target.value })}
                />
                <button data-action="reject" disabled={busy} onClick={() => void reject(a.Id, reasons[a.Id] ?? '')}>
                  {t('puppet.reject')}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
