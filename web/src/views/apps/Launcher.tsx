// The launcher: a switch between building (the icon picker for card
// visuals) and the registered apps as tiles (icon, name, version, state,
// generation, the stored error, what an app depends on and what depends on
// it). A tile opens a drawer with the app's callables, events, entry points
// and granted capabilities, and a native app's drawer its load and
// unload. Administrators register an app from a package
// folder ("Register app…"); the tiles follow the registry's lifecycle
// events.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { CALLS, EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { openPanel } from '../../ui/right_panel_state';
import { AppLifecycle } from './AppLifecycle';
import { APP_PANEL_TAB, showAppInPanel } from './app_panel';
import { AppIcon } from './icons';
import { IconPicker } from './IconPicker';
import { badgeKind, isKnownState, tileIcon, tilesOf, type AppTile, type KnownState } from './launcher';
import { isBuiltin } from './lifecycle';
import { ExportApp, InstallPackage } from './Packages';
import { shortHash } from './packages';
import { PROBLEM_KEY, packageOf, relativePath, type PackageFile } from './register';

const STATE_LABEL: Record<KnownState, MessageKey> = {
  registered: 'apps.stateRegistered',
  starting: 'apps.stateStarting',
  running: 'apps.stateRunning',
  active: 'apps.stateActive',
  stopped: 'apps.stateStopped',
  failed: 'apps.stateFailed',
  restart_pending: 'apps.stateRestartPending',
  unload_pending: 'apps.stateUnloadPending',
  unloading: 'apps.stateUnloading',
  unload_failed: 'apps.stateUnloadFailed',
  cleanup_pending: 'apps.stateCleanupPending',
  protocol_cleanup_pending: 'apps.stateProtocolCleanupPending',
};

export function StateBadge({ state }: { state: string }) {
  const { t } = useContext(I18n);
  return (
    <span className={`app-state app-state-${badgeKind(state)}`} data-state={state}>
      {isKnownState(state) ? t(STATE_LABEL[state]) : state}
    </span>
  );
}

function Tile({ app, open }: { app: AppTile; open: (id: string) => void }) {
  const { t } = useContext(I18n);
  return (
    <button type="button" className="app-tile" data-app={app.ID} onClick={() => open(app.ID)}>
      <span className="app-tile-head">
        <AppIcon name={tileIcon(app)} size={28} />
        <span className="app-tile-name">{app.Name}</span>
        {isBuiltin(app) && (
          <span className="app-builtin" data-field="builtin">
            {t('apps.builtin')}
          </span>
        )}
      </span>
      <span className="app-tile-meta">
        <span data-field="version">{app.Version}</span>
        <StateBadge state={app.State} />
        {app.Generation > 0 && <span data-field="generation">{t('apps.generation', { generation: app.Generation })}</span>}
      </span>
      {app.Error && (
        <span className="app-tile-error" data-field="error">
          {app.Error}
        </span>
      )}
      {app.SignedBy && (
        <span className="app-tile-signer" data-field="signed-by" title={app.SignedBy}>
          {t('apps.signedBy', { signer: shortHash(app.SignedBy) })}
        </span>
      )}
      {app.Dependencies.length > 0 && (
        <span className="app-tile-deps" data-field="dependencies">
          {t('apps.dependsOn', { ids: app.Dependencies.join(', ') })}
        </span>
      )}
      {app.Dependents.length > 0 && (
        <span className="app-tile-deps" data-field="dependents">
          {t('apps.usedBy', { ids: app.Dependents.join(', ') })}
        </span>
      )}
    </button>
  );
}

function Section({ heading, items, name }: { heading: MessageKey; items: string[]; name: string }) {
  const { t } = useContext(I18n);
  return (
    <section data-section={name}>
      <h4>{t(heading)}</h4>
      {items.length === 0 ? (
        <p className="muted">{t('apps.none')}</p>
      ) : (
        <ul>
          {items.map((i) => (
            <li key={i}>
              <code>{i}</code>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// A native app's load and unload, for administrators; the tile follows
// the lifecycle event that either sends.
function PluginActions({ app }: { app: AppTile }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const act = (callId: string) => {
    setBusy(true);
    setFailure(null);
    gw.call(callId, { Id: app.ID }).then(
      () => setBusy(false),
      (error) => {
        setBusy(false);
        setFailure(error);
      },
    );
  };
  return (
    <div className="app-drawer-actions" data-ui="launcher.plugin-actions">
      <button type="button" data-action="plugin-load" disabled={busy} onClick={() => act(CALLS.appsPluginLoad)}>
        {t('apps.pluginLoad')}
      </button>
      <button type="button" data-action="plugin-unload" disabled={busy} onClick={() => act(CALLS.appsPluginUnload)}>
        {t('apps.pluginUnload')}
      </button>
      {failure !== null && <Notice error={presentError(failure, t)} />}
    </div>
  );
}

function Drawer({
  app,
  close,
  admin,
  changed,
}: {
  app: AppTile;
  close: () => void;
  admin: boolean;
  changed: () => void;
}) {
  const { t } = useContext(I18n);
  return (
    <aside className="app-drawer" data-drawer={app.ID} aria-label={app.Name}>
      <header>
        <AppIcon name={tileIcon(app)} size={24} />
        <h3>{app.Name}</h3>
        <button type="button" data-action="drawer-close" onClick={close}>
          {t('apps.close')}
        </button>
      </header>
      <p>
        <code>{app.ID}</code> · {app.Runtime} · <StateBadge state={app.State} />
      </p>
      {admin && app.Runtime === 'native' && <PluginActions app={app} />}
      <AppLifecycle app={app} admin={admin} changed={changed} />
      {app.Entrypoints.some((e) => e.Kind === 'view' || e.Kind === 'panel') && (
        <button
          type="button"
          data-action="open-app-panel"
          onClick={() => {
            showAppInPanel(app.ID);
            openPanel(APP_PANEL_TAB);
            close();
          }}
        >
          {t('apps.panelOpen')}
        </button>
      )}
      <Section heading="apps.callables" name="callables" items={app.Callables.map((c) => c.ID)} />
      <Section heading="apps.events" name="events" items={app.Events} />
      <Section
        heading="apps.entrypoints"
        name="entrypoints"
        items={app.Entrypoints.map((e) => `${e.Kind}: ${e.Title || e.ID}`)}
      />
      <Section heading="apps.granted" name="granted" items={app.GrantedCapabilities} />
    </aside>
  );
}

// The folder picker and the registration it sends; a refusal shows its
// text, a success reloads the tiles.
function RegisterApp({ registered }: { registered: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [done, setDone] = useState('');

  const chosen = async (list: FileList | null) => {
    if (!list || list.length === 0) return;
    setProblem(null);
    setFailure(null);
    setDone('');
    const files: PackageFile[] = [];
    for (const f of Array.from(list)) {
      files.push({ path: relativePath(f.webkitRelativePath || f.name), bytes: new Uint8Array(await f.arrayBuffer()) });
    }
    const req = packageOf(files);
    if (typeof req === 'string') {
      setProblem(PROBLEM_KEY[req]);
      return;
    }
    setBusy(true);
    try {
      const status = (await gw.call(CALLS.appsRegister, req as unknown as Value)) as { Name?: string; Id?: string } | null;
      setDone(t('apps.registered', { name: status?.Name || status?.Id || '' }));
      registered();
    } catch (error) {
      setFailure(error);
    } finally {
      setBusy(false);
      if (input.current) input.current.value = '';
    }
  };

  return (
    <div className="launcher-register" data-ui="launcher.register">
      <label className="button" title={t('apps.registerHint')}>
        {busy ? t('apps.registerBusy') : t('apps.register')}
        <input
          ref={input}
          type="file"
          hidden
          multiple
          disabled={busy}
          data-action="register-app"
          {...{ webkitdirectory: '', directory: '' }}
          onChange={(e) => void chosen(e.currentTarget.files)}
        />
      </label>
      {problem && (
        <p className="notice" role="alert" data-error="register">
          {t(problem)}
        </p>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {done && (
        <p className="muted" data-registered="">
          {done}
        </p>
      )}
    </div>
  );
}

export function Launcher({ admin = false }: { admin?: boolean }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [mode, setMode] = useState<'build' | 'apps'>('apps');
  const [tiles, setTiles] = useState<AppTile[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [openID, setOpenID] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const reload = useCallback(() => setRevision((r) => r + 1), []);

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.appsList, {}, { signal: ctl.signal }).then(
      (resp) => {
        setTiles(tilesOf(resp));
        setFailure(null);
      },
      (error) => {
        if (!ctl.signal.aborted) setFailure(error);
      },
    );
    return () => ctl.abort();
  }, [gw, revision]);

  // Every lifecycle event may change a tile: read the list again.
  useEffect(() => {
    const sub = gw.onEvent(EVENTS.appLifecycle, reload, reload);
    return () => sub.close();
  }, [gw, reload]);

  const opened = tiles?.find((a) => a.ID === openID) ?? null;
  return (
    <div className="launcher" data-mode={mode} data-loaded={tiles !== null}>
      <div className="launcher-mode-switch" data-ui="launcher.mode-switch" role="radiogroup">
        {(['build', 'apps'] as const).map((m) => (
          <button key={m} type="button" role="radio" aria-checked={mode === m} data-mode={m} onClick={() => setMode(m)}>
            {t(m === 'build' ? 'apps.modeBuild' : 'apps.modeApps')}
          </button>
        ))}
      </div>
      {admin && mode === 'apps' && <RegisterApp registered={reload} />}
      {admin && mode === 'apps' && (
        <div className="launcher-packages" data-ui="launcher.packages">
          <InstallPackage installed={reload} />
          <ExportApp />
        </div>
      )}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {mode === 'build' && <IconPicker />}
      {mode === 'apps' && tiles !== null && tiles.length === 0 && (
        <p className="empty" data-empty="apps">
          {t('apps.noApps')}
        </p>
      )}
      {mode === 'apps' && tiles !== null && tiles.length > 0 && (
        <div className="launcher-app-grid" data-ui="launcher.app-grid">
          {tiles.map((a) => (
            <Tile key={a.ID} app={a} open={setOpenID} />
          ))}
        </div>
      )}
      {mode === 'apps' && opened && (
        <Drawer app={opened} close={() => setOpenID(null)} admin={admin} changed={reload} />
      )}
    </div>
  );
}
