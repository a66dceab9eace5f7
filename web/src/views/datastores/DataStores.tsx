// The Data stores view: the saved connection profiles of databases and
// object stores, a dialog that edits one (its secrets are written only:
// the dialog never shows a stored one, and leaving one blank keeps it), a
// connection test per profile, and for the profile chosen a browser by its
// kind: the store's tree, a page of rows in a virtualised grid, a guarded
// read query in the kind's language, a table's structure, and for object
// stores the object browser.
import './datastores.css';
import { useCallback, useEffect, useRef, useState } from 'react';
import { DB_CALLS, SSH_CALLS, type Gateway } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  KINDS,
  PAGE_SIZE,
  describeOf,
  emptyForm,
  expandable,
  formOf,
  isObjectStore,
  isSql,
  offsetOf,
  parentFolder,
  profileOf,
  profilesOf,
  queryModeOf,
  readable,
  rowsOf,
  saveRequestOf,
  secretsOf,
  shownRange,
  testResultOf,
  treeOf,
  type Column,
  type Index,
  type Profile,
  type ProfileForm,
  type Rows,
  type Secret,
  type TestResult,
  type TreeNode,
} from './model';
import { ObjectBrowser } from './ObjectBrowser';
import type { QueryEditor } from './query_editor';
import { RowGrid } from './RowGrid';

const SELECTED_KEY = 'qn.db.profile';

const KIND_LABEL: Record<(typeof KINDS)[number], MessageKey> = {
  postgres: 'db.kind.postgres',
  mysql: 'db.kind.mysql',
  redis: 'db.kind.redis',
  mongo: 'db.kind.mongo',
  etcd: 'db.kind.etcd',
  oss: 'db.kind.oss',
  webdav: 'db.kind.webdav',
};

const SECRET_LABEL: Record<Secret, MessageKey> = { Password: 'db.password', Secret: 'db.secretKey', Token: 'db.token' };
const HAS_SECRET: Record<Secret, keyof Profile> = { Password: 'HasPassword', Secret: 'HasSecret', Token: 'HasToken' };

function kindLabel(kind: string, t: (k: MessageKey) => string): string {
  return kind in KIND_LABEL ? t(KIND_LABEL[kind as keyof typeof KIND_LABEL]) : kind;
}

interface SshHostChoice {
  Id: string;
  Name: string;
}

function sshHostsOf(v: Value): SshHostChoice[] {
  const items = v && typeof v === 'object' && 'Items' in v ? (v as { Items: Value }).Items : null;
  return (Array.isArray(items) ? items : []).map((h) => ({
    Id: String((h as Record<string, Value>)['Id'] ?? ''),
    Name: String((h as Record<string, Value>)['Name'] ?? ''),
  }));
}

function ProfileDialog({
  gw,
  hosts,
  initial,
  stored,
  onSaved,
  onClose,
}: {
  gw: Gateway;
  hosts: SshHostChoice[];
  initial: ProfileForm;
  stored: Profile | null;
  onSaved: (p: Profile) => void;
  onClose: () => void;
}) {
  const t = useT();
  const [form, setForm] = useState(initial);
  const [error, setError] = useState<unknown>(null);
  const [saving, setSaving] = useState(false);

  const set = (k: keyof ProfileForm, v: string) => setForm((f) => ({ ...f, [k]: v }));

  const submit = async () => {
    setSaving(true);
    setError(null);
    try {
      const r = (await gw.call(DB_CALLS.profileSave, saveRequestOf(form))) as Record<string, Value>;
      onSaved(profileOf(r['Profile']));
    } catch (e) {
      setError(e);
    } finally {
      setSaving(false);
    }
  };

  const tunnelKnown = form.TunnelRef === '' || hosts.some((h) => h.Id === form.TunnelRef);
  return (
    <div className="db-dialog-backdrop">
      <div className="db-dialog" role="dialog" aria-modal="true" aria-label={t(form.Id ? 'db.editProfile' : 'db.newProfile')} data-dialog="profile">
        <h3>{t(form.Id ? 'db.editProfile' : 'db.newProfile')}</h3>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <label>
            {t('db.name')}
            <input name="db-name" value={form.Name} required onChange={(e) => set('Name', e.target.value)} />
          </label>
          <label>
            {t('db.kind')}
            <select name="db-kind" value={form.Backend} onChange={(e) => set('Backend', e.target.value)}>
              {KINDS.map((k) => (
                <option key={k} value={k}>
                  {kindLabel(k, t)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('db.endpoint')}
            <input name="db-endpoint" value={form.Endpoint} placeholder={t(`db.endpointHint.${form.Backend}` as MessageKey)} onChange={(e) => set('Endpoint', e.target.value)} />
          </label>
          <label>
            {t('db.database')}
            <input name="db-database" value={form.Database} onChange={(e) => set('Database', e.target.value)} />
          </label>
          <label>
            {t('db.tunnel')}
            <select name="db-tunnel" value={form.TunnelRef} onChange={(e) => set('TunnelRef', e.target.value)}>
              <option value="">{t('db.noTunnel')}</option>
              {hosts.map((h) => (
                <option key={h.Id} value={h.Id}>
                  {h.Name}
                </option>
              ))}
              {!tunnelKnown && <option value={form.TunnelRef}>{form.TunnelRef}</option>}
            </select>
          </label>
          {form.Backend === 'oss' ? (
            <label>
              {t('db.accessKey')}
              <input name="db-access-key" value={form.AccessKey} autoComplete="off" onChange={(e) => set('AccessKey', e.target.value)} />
            </label>
          ) : (
            <label>
              {t('db.username')}
              <input name="db-username" value={form.Username} autoComplete="off" onChange={(e) => set('Username', e.target.value)} />
            </label>
          )}
          {secretsOf(form.Backend).map((s) => {
            const kept = stored !== null && stored[HAS_SECRET[s]] === true;
            return (
              <label key={s}>
                {t(SECRET_LABEL[s])}
                <input
                  name={`db-${s.toLowerCase()}`}
                  type="password"
                  autoComplete="new-password"
                  value={form[s]}
                  placeholder={kept ? t('db.secretKept') : ''}
                  data-kept={kept}
                  onChange={(e) => set(s, e.target.value)}
                />
              </label>
            );
          })}
          <p className="db-hint">{t('db.secretsWriteOnly')}</p>
          {error !== null && <Notice error={presentError(error, t)} />}
          <div className="db-dialog-buttons">
            <button type="submit" data-action="profile-save" disabled={saving || form.Name.trim() === ''}>
              {t('db.save')}
            </button>
            <button type="button" onClick={onClose}>
              {t('common.cancel')}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

function TestLine({ result, t }: { result: TestResult; t: (k: MessageKey, a?: Record<string, string | number>) => string }) {
  if (result.Ok) {
    return (
      <p className="db-test ok" data-test-result="ok">
        {result.ServerVersion ? t('db.testOk', { ms: result.LatencyMs, version: result.ServerVersion }) : t('db.testOkNoVersion', { ms: result.LatencyMs })}
      </p>
    );
  }
  return (
    <p className="db-test failed" data-test-result="failed">
      {t('db.testFailed', { ms: result.LatencyMs, error: result.Error })}
    </p>
  );
}

// One level of the tree below a path, listed when first opened; a level
// the store pages (Redis keys, etcd keys) offers the next page.
function TreeLevel({
  gw,
  profileId,
  path,
  selected,
  onSelect,
}: {
  gw: Gateway;
  profileId: string;
  path: string;
  selected: string;
  onSelect: (n: TreeNode) => void;
}) {
  const t = useT();
  const [nodes, setNodes] = useState<TreeNode[] | null>(null);
  const [cursor, setCursor] = useState('');
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());

  const load = useCallback(
    async (after: string) => {
      setError(null);
      try {
        const r = treeOf(await gw.call(DB_CALLS.tree, { ProfileId: profileId, Path: path, Cursor: after }));
        setNodes((prev) => (after === '' ? r.nodes : [...(prev ?? []), ...r.nodes]));
        setCursor(r.cursor);
        setHasMore(r.hasMore && r.cursor !== '');
      } catch (e) {
        setError(e);
      }
    },
    [gw, profileId, path],
  );

  useEffect(() => {
    void load('');
  }, [load]);

  const toggle = (p: string) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(p)) n.delete(p);
      else n.add(p);
      return n;
    });

  return (
    <ul className="db-tree-level" data-tree-level={path} data-loaded={nodes !== null}>
      {error !== null && (
        <li>
          <Notice error={presentError(error, t)} />
        </li>
      )}
      {nodes !== null && nodes.length === 0 && error === null && <li className="empty">{t('db.treeEmpty')}</li>}
      {(nodes ?? []).map((n) => (
        <li key={n.Path} data-node={n.Path} data-kind={n.Kind}>
          <span className="db-node">
            {expandable(n) ? (
              <button className="db-twisty" aria-expanded={open.has(n.Path)} aria-label={t(open.has(n.Path) ? 'db.collapse' : 'db.expand')} onClick={() => toggle(n.Path)}>
                {open.has(n.Path) ? '▾' : '▸'}
              </button>
            ) : (
              <span className="db-twisty" />
            )}
            <button className={selected === n.Path ? 'db-node-label selected' : 'db-node-label'} data-select={n.Path} onClick={() => onSelect(n)}>
              {n.Label}
            </button>
          </span>
          {open.has(n.Path) && <TreeLevel gw={gw} profileId={profileId} path={n.Path} selected={selected} onSelect={onSelect} />}
        </li>
      ))}
      {hasMore && (
        <li>
          <button data-action="tree-more" onClick={() => void load(cursor)}>
            {t('db.more')}
          </button>
        </li>
      )}
    </ul>
  );
}

// One table's (or key's) rows, a page at a time; a new node is a new pane
// (its parent keys it by path), so paging starts again from the first.
function RowsPane({ gw, profileId, node }: { gw: Gateway; profileId: string; node: TreeNode }) {
  const t = useT();
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState<Rows | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [fetching, setFetching] = useState(false);
  // The page the rows shown belong to. Right after a page change the pane
  // renders once before its fetch starts; it counts as loading until the
  // new page's rows are in, so it never labels old rows with the new page.
  const [shownPage, setShownPage] = useState(-1);
  const loading = fetching || shownPage !== page;

  useEffect(() => {
    const ctl = new AbortController();
    setFetching(true);
    setError(null);
    gw.call(DB_CALLS.read, { ProfileId: profileId, Path: node.Path, Limit: PAGE_SIZE, Offset: offsetOf(page) }, { signal: ctl.signal }).then(
      (v) => {
        setRows(rowsOf(v));
        setShownPage(page);
        setFetching(false);
      },
      (e: unknown) => {
        if (ctl.signal.aborted) return;
        setRows(null);
        setError(e);
        setShownPage(page);
        setFetching(false);
      },
    );
    return () => ctl.abort();
  }, [gw, profileId, node.Path, page]);

  const range = rows ? shownRange(shownPage, rows.Rows.length) : null;
  return (
    <section className="db-rows" data-rows-of={node.Path} data-page={page} data-loading={loading}>
      <div className="db-pager">
        <button data-action="page-previous" disabled={page === 0 || loading} onClick={() => setPage((p) => p - 1)}>
          {t('db.previous')}
        </button>
        <span data-range>{range ? t('db.range', { from: range.from, to: range.to }) : t('db.noRows')}</span>
        <button data-action="page-next" disabled={!rows?.Truncated || loading} onClick={() => setPage((p) => p + 1)}>
          {t('db.next')}
        </button>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      {rows?.Truncated && (
        <p className="db-banner" data-truncated>
          {t('db.moreRows', { n: rows.Rows.length })}
        </p>
      )}
      {rows?.Message && <p className="db-hint">{rows.Message}</p>}
      {rows && <RowGrid rows={rows} name="read" />}
    </section>
  );
}

const QUERY_PLACEHOLDER: Record<string, string> = {
  sql: 'SELECT 1',
  cmd: '',
  json: '{"collection": "", "filter": {}}',
};

function QueryPane({ gw, profile }: { gw: Gateway; profile: Profile }) {
  const t = useT();
  const mode = queryModeOf(profile.Backend)!;
  const box = useRef<HTMLDivElement>(null);
  const editor = useRef<QueryEditor | null>(null);
  const [rows, setRows] = useState<Rows | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [running, setRunning] = useState(false);

  const run = useCallback(async () => {
    const text = editor.current?.text() ?? '';
    setRunning(true);
    setError(null);
    try {
      setRows(rowsOf(await gw.call(DB_CALLS.query, { ProfileId: profile.Id, Text: text, Mode: mode })));
    } catch (e) {
      setRows(null);
      setError(e);
    } finally {
      setRunning(false);
    }
  }, [gw, profile.Id, mode]);
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let live = true;
    void import('./query_editor')
      .then((m) => m.mountQueryEditor(el, mode, profile.Backend, QUERY_PLACEHOLDER[mode] ?? '', () => void runRef.current()))
      .then((ed) => {
        if (!live) return ed.destroy();
        editor.current = ed;
        el.dataset['ready'] = 'true';
      });
    return () => {
      live = false;
      editor.current?.destroy();
      editor.current = null;
      delete el.dataset['ready'];
    };
  }, [mode, profile.Backend]);

  return (
    <section className="db-query">
      <div className="db-editor" ref={box} data-editor={mode} aria-label={t('db.queryEditor')} />
      <div className="db-query-buttons">
        <button data-action="query-run" disabled={running} onClick={() => void run()}>
          {t('db.run')}
        </button>
        <span className="db-hint">{t(`db.queryHint.${mode}` as MessageKey)}</span>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      {rows?.Truncated && (
        <p className="db-banner" data-truncated>
          {t('db.queryTruncated', { n: rows.Rows.length })}
        </p>
      )}
      {rows?.Message && <p className="db-hint">{rows.Message}</p>}
      {rows && <RowGrid rows={rows} name="query" />}
    </section>
  );
}

function StructurePane({ gw, profileId, node }: { gw: Gateway; profileId: string; node: TreeNode }) {
  const t = useT();
  const [data, setData] = useState<{ columns: Column[]; indexes: Index[] } | null>(null);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    const ctl = new AbortController();
    setError(null);
    gw.call(DB_CALLS.describe, { ProfileId: profileId, Path: node.Path }, { signal: ctl.signal }).then(
      (v) => setData(describeOf(v)),
      (e: unknown) => {
        if (!ctl.signal.aborted) setError(e);
      },
    );
    return () => ctl.abort();
  }, [gw, profileId, node.Path]);

  if (error !== null) return <Notice error={presentError(error, t)} />;
  if (!data) return <p className="empty">{t('common.loading')}</p>;
  return (
    <section className="db-structure" data-structure={node.Path}>
      <div className="db-table-scroll">
        <table>
          <thead>
            <tr>
              <th>{t('db.colName')}</th>
              <th>{t('db.colType')}</th>
              <th>{t('db.colNullable')}</th>
              <th>{t('db.colDefault')}</th>
              <th>{t('db.colKey')}</th>
              <th>{t('db.colExtra')}</th>
            </tr>
          </thead>
          <tbody>
            {data.columns.map((c) => (
              <tr key={c.Name} data-column={c.Name}>
                <td>{c.Name}</td>
                <td>{c.DataType}</td>
                <td>{c.Nullable ? t('db.yes') : t('db.no')}</td>
                <td>{c.Default}</td>
                <td>{c.Key}</td>
                <td>{c.Extra}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <h4>{t('db.indexes')}</h4>
      {data.indexes.length === 0 ? (
        <p className="empty">{t('db.noIndexes')}</p>
      ) : (
        <ul className="db-indexes">
          {data.indexes.map((i) => (
            <li key={i.Name} data-index={i.Name}>
              {t(i.Unique ? 'db.indexUnique' : 'db.index', { name: i.Name, columns: i.Columns })}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

type Tab = 'rows' | 'query' | 'structure' | 'objects';

function browserKey(p: Profile): string {
  return [p.Id, p.Backend, p.Endpoint, p.Database, p.TunnelRef, p.Username, p.AccessKey].join('\u0000');
}

function StoreBrowser({ gw, profile }: { gw: Gateway; profile: Profile }) {
  const t = useT();
  const objects = isObjectStore(profile.Backend);
  const mode = queryModeOf(profile.Backend);
  const [node, setNode] = useState<TreeNode | null>(null);
  const [tab, setTab] = useState<Tab>(objects ? 'objects' : 'rows');

  const select = (n: TreeNode) => {
    setNode(n);
    if (objects) setTab('objects');
    else if (readable(n) && tab !== 'structure') setTab('rows');
  };

  const tabs: { id: Tab; label: MessageKey; shown: boolean }[] = [
    { id: 'rows', label: 'db.tabRows', shown: !objects },
    { id: 'query', label: 'db.tabQuery', shown: mode !== null },
    { id: 'structure', label: 'db.tabStructure', shown: isSql(profile.Backend) },
    { id: 'objects', label: 'db.tabObjects', shown: objects },
  ];
  // An object chosen in the tree opens its folder.
  const objectStart = node ? (node.Kind === 'object' ? parentFolder(node.Path) : node.Path) : '';

  return (
    <div className="db-browser" data-browser={profile.Id}>
      <nav className="db-tree" aria-label={t('db.tree')}>
        <TreeLevel key={profile.Id} gw={gw} profileId={profile.Id} path="" selected={node?.Path ?? ''} onSelect={select} />
      </nav>
      <div className="db-work">
        <div className="db-tabs" role="tablist">
          {tabs
            .filter((x) => x.shown)
            .map((x) => (
              <button key={x.id} role="tab" aria-selected={tab === x.id} data-tab={x.id} className={tab === x.id ? 'active' : ''} onClick={() => setTab(x.id)}>
                {t(x.label)}
              </button>
            ))}
        </div>
        {tab === 'rows' && (node && readable(node) ? <RowsPane key={node.Path} gw={gw} profileId={profile.Id} node={node} /> : <p className="empty">{t('db.pickTable')}</p>)}
        {tab === 'query' && mode !== null && <QueryPane gw={gw} profile={profile} />}
        {tab === 'structure' && (node && node.Kind === 'table' ? <StructurePane gw={gw} profileId={profile.Id} node={node} /> : <p className="empty">{t('db.pickTable')}</p>)}
        {tab === 'objects' && objects && <ObjectBrowser gw={gw} profileId={profile.Id} start={objectStart} buckets={profile.Backend === 'oss'} />}
      </div>
    </div>
  );
}

export function DataStores() {
  const gw = useGateway();
  const t = useT();
  const [profiles, setProfiles] = useState<Profile[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<{ form: ProfileForm; stored: Profile | null } | null>(null);
  const [selected, setSelected] = useState(() => localStorage.getItem(SELECTED_KEY) ?? '');
  const [tests, setTests] = useState<Record<string, TestResult | 'running'>>({});
  const [removing, setRemoving] = useState<Profile | null>(null);
  const [hosts, setHosts] = useState<SshHostChoice[]>([]);

  const choose = (id: string) => {
    setSelected(id);
    localStorage.setItem(SELECTED_KEY, id);
  };

  const reload = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const v = await gw.call(DB_CALLS.profileList, {}, signal ? { signal } : {});
        if (!signal?.aborted) setProfiles(profilesOf(v));
      } catch (e) {
        if (!signal?.aborted) setError(e);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void reload(ctl.signal);
    // The saved SSH hosts a profile can tunnel through, by name; without
    // them the page offers no tunnel and names a profile's by its id.
    gw.call(SSH_CALLS.hostList, {}, { signal: ctl.signal }).then(
      (v) => setHosts(sshHostsOf(v)),
      () => undefined,
    );
    return () => ctl.abort();
  }, [gw, reload]);

  const test = async (p: Profile) => {
    setTests((s) => ({ ...s, [p.Id]: 'running' }));
    try {
      const r = testResultOf(await gw.call(DB_CALLS.dialTest, { ProfileId: p.Id }));
      setTests((s) => ({ ...s, [p.Id]: r }));
    } catch (e) {
      setTests((s) => {
        const n = { ...s };
        delete n[p.Id];
        return n;
      });
      setError(e);
    }
  };

  const remove = async (p: Profile) => {
    setError(null);
    try {
      await gw.call(DB_CALLS.profileRemove, { Id: p.Id });
      if (selected === p.Id) choose('');
      await reload();
    } catch (e) {
      setError(e);
    }
  };

  const current = profiles?.find((p) => p.Id === selected) ?? null;
  return (
    <div className="data-stores" data-view="datastores" data-loaded={profiles !== null}>
      <h2>{t('db.title')}</h2>
      {error !== null && <Notice error={presentError(error, t)} />}
      <div className="db-layout">
        <section className="db-profiles">
          <div className="db-profiles-head">
            <h3>{t('db.profiles')}</h3>
            <button data-action="profile-new" onClick={() => setEditing({ form: emptyForm(), stored: null })}>
              {t('db.newProfile')}
            </button>
          </div>
          {profiles !== null && profiles.length === 0 && <p className="empty">{t('db.noProfiles')}</p>}
          {removing && (
            <Confirm
              text={t('db.removeConfirm', { name: removing.Name })}
              onYes={() => {
                const p = removing;
                setRemoving(null);
                void remove(p);
              }}
              onNo={() => setRemoving(null)}
            />
          )}
          <ul>
            {(profiles ?? []).map((p) => {
              const r = tests[p.Id];
              return (
                <li key={p.Id} data-profile={p.Id} className={p.Id === selected ? 'selected' : ''}>
                  <button className="db-profile-name" data-action="profile-open" onClick={() => choose(p.Id)}>
                    {p.Name}
                  </button>
                  <span className="db-profile-meta">
                    {kindLabel(p.Backend, t)}
                    {p.Endpoint ? ` · ${p.Endpoint}` : ''}
                    {p.Database ? ` · ${p.Database}` : ''}
                  </span>
                  {p.TunnelRef && (
                    <span className="db-profile-meta" data-tunnel={p.TunnelRef}>
                      {t('db.viaTunnel', { host: hosts.find((h) => h.Id === p.TunnelRef)?.Name ?? p.TunnelRef })}
                    </span>
                  )}
                  <span className="db-profile-buttons">
                    <button data-action="profile-test" disabled={r === 'running'} onClick={() => void test(p)}>
                      {r === 'running' ? t('db.testing') : t('db.test')}
                    </button>
                    <button data-action="profile-edit" onClick={() => setEditing({ form: formOf(p), stored: p })}>
                      {t('db.edit')}
                    </button>
                    <button className="danger" data-action="profile-remove" onClick={() => setRemoving(p)}>
                      {t('db.remove')}
                    </button>
                  </span>
                  {r && r !== 'running' && <TestLine result={r} t={t} />}
                </li>
              );
            })}
          </ul>
        </section>
        <section className="db-main">
          {/* A profile saved with other settings is browsed afresh. */}
          {current ? <StoreBrowser key={browserKey(current)} gw={gw} profile={current} /> : <p className="empty">{t('db.pickProfile')}</p>}
        </section>
      </div>
      {editing && (
        <ProfileDialog
          gw={gw}
          hosts={hosts}
          initial={editing.form}
          stored={editing.stored}
          onClose={() => setEditing(null)}
          onSaved={(p) => {
            setEditing(null);
            // The client dials a changed profile anew with what was saved,
            // so an earlier test result no longer says anything.
            setTests((s) => {
              const n = { ...s };
              delete n[p.Id];
              return n;
            });
            choose(p.Id);
            void reload();
          }}
        />
      )}
    </div>
  );
}
