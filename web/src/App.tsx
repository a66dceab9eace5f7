// The page's entry and its shell: sign-in state, the one gateway session,
// the locale, the navigation, the current view and the right panel. It
// only composes: the views come from the route table (the panel's tabs
// from theirs) and take the session from the gateway module, so nothing
// imports this file.
import { lazy, Suspense, useContext, useEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { Gateway, programLocale } from './gateway/api';
import { GatewayContext } from './gateway/context';
import { rawSocketClass, windowHost } from './gateway/raw_socket';
import type { ConnectionState } from './gateway/session';
import { I18n, catalogueLoaded, chosenLocale, loadCatalogue, startLocale, storedLocale, translator, type Locale } from './i18n';
import { LocaleSwitch } from './ui/locale_switch';
import { RightPanel, RightPanelToggle } from './ui/right_panel';
import { setPanelTabs } from './ui/right_panel_state';
import { lazyView } from './ui/lazy_view';
import { ServiceToasts, ToastProvider, useToast } from './ui/toasts';
import { startThemes, useSavedTheme } from './ui/theme';
import { navigate, routePath, useRoute, type Route } from './ui/router';
import { AppViewOpener } from './views/apps';
import { PANEL_TABS } from './views/panel_tabs';
import { ROUTES, viewFor } from './views/routes';
import { SignIn } from './views/signin/SignIn';
import { SCREENSHOT_ROUTE } from './views/screenshot/model';
import './style.css';

// The notification sounds and their settings load after the page: nothing
// sounds before the first agent finishes.
const NotificationSounds = lazy(() => import('./ui/notify_sounds').then((m) => ({ default: m.NotificationSounds })));

// What only a signed-in page shows, and the screenshot window's overlay,
// come after the first paint: the sign-in form needs none of them.
const UpdateBanner = lazyView(() => import('./views/update/UpdateBanner').then((m) => m.UpdateBanner));
const CrashNotice = lazyView(() => import('./views/crash/CrashNotice').then((m) => m.CrashNotice));
const DataFolderNotice = lazyView(() => import('./ui/data_folder').then((m) => m.DataFolderNotice));
const InterfaceDriver = lazyView(() => import('./ui/interface_driver').then((m) => m.InterfaceDriver));
const ScreenshotOverlay = lazyView(() => import('./views/screenshot/Overlay').then((m) => m.ScreenshotOverlay));

const TOKEN_KEY = 'qn.token';
const USER_KEY = 'qn.user';

function wsURL(): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

// In the desktop window whose settings choose its own channel, the session
// goes over that channel; anywhere else over a WebSocket.
const rawHost = windowHost();
const transport = rawHost ? 'native' : 'ws';

setPanelTabs(PANEL_TABS.map((tab) => tab.id));
// The first paint is already in the theme the page will most likely keep.
startThemes();

function Shell() {
  const toast = useToast();
  const route = useRoute();
  const { t } = useContext(I18n);
  const [auth, setAuth] = useState<{ token: string; user: string } | null>(() => {
    const token = sessionStorage.getItem(TOKEN_KEY);
    return token ? { token, user: sessionStorage.getItem(USER_KEY) ?? '' } : null;
  });
  const [conn, setConn] = useState<ConnectionState>('connecting');
  const [guideSlot, setGuideSlot] = useState<HTMLElement | null>(null);

  // The one session lives as long as the sign-in: a change of language
  // only changes how its close reason is said, through the current `t`.
  const tRef = useRef(t);
  tRef.current = t;
  const gateway = useMemo(() => {
    if (!auth) return null;
    return new Gateway({
      url: wsURL(),
      token: auth.token,
      onState: setConn,
      onClosedWithReason: (reason) => toast(tRef.current('conn.closedWithReason', { reason }), 'warn'),
      ...(rawHost ? { WebSocketImpl: rawSocketClass(rawHost) } : {}),
      onAuthFailed: (msg) => {
        toast(msg);
        sessionStorage.removeItem(TOKEN_KEY);
        setAuth(null);
      },
    });
  }, [auth, toast]);
  useEffect(() => () => gateway?.close(), [gateway]);
  useSavedTheme(gateway);

  useEffect(() => {
    if (!auth && route.view !== 'signin') navigate({ view: 'signin' }, true);
    if (auth && route.view === 'signin') navigate({ view: 'board' }, true);
  }, [auth, route.view]);

  // The table's entry was found by the route's view, so the route is the
  // one its component takes.
  const View = viewFor(route).component as ComponentType<{ route: Route }>;

  const signOut = () => {
    sessionStorage.removeItem(TOKEN_KEY);
    setAuth(null);
  };

  if (!auth || !gateway) {
    return (
      <SignIn
        onSignedIn={(token, user) => {
          sessionStorage.setItem(TOKEN_KEY, token);
          sessionStorage.setItem(USER_KEY, user);
          setAuth({ token, user });
        }}
      />
    );
  }
  return (
    <GatewayContext.Provider value={gateway}>
      <ServiceToasts />
      <UpdateBanner />
      <CrashNotice />
      <header className="topbar">
        <span className="brand">{t('app.title')}</span>
        <nav>
          {ROUTES.map(
            (e) =>
              e.nav && (
                <a
                  key={e.route}
                  href={routePath(e.nav.to)}
                  className={route.view === e.route ? 'active' : ''}
                  onClick={link(e.nav.to)}
                  data-guide-id={e.nav.guideId}
                >
                  {t(e.nav.label)}
                </a>
              ),
          )}
        </nav>
        <span className="spacer" />
        <span className="conn-badge" data-transport={transport} data-conn={conn}>
          {t(`conn.transport.${transport}`)} · {t(`conn.state.${conn}`)}
        </span>
        {conn !== 'open' && (
          <span className="conn" data-conn={conn}>
            {t('conn.reconnecting')}
          </span>
        )}
        <RightPanelToggle />
        <InterfaceDriver guideSlot={guideSlot} />
        <AppViewOpener />
        <LocaleSwitch />
        <span className="user">{auth.user}</span>
        <button data-action="sign-out" onClick={signOut}>
          {t('nav.signOut')}
        </button>
      </header>
      <div className="shell-body">
        <main data-view={route.view} data-conn={conn}>
          <div className="guide-slot" ref={setGuideSlot} />
          <DataFolderNotice />
          <Suspense fallback={null}>
            <NotificationSounds />
          </Suspense>
          <View route={route} />
        </main>
        <RightPanel tabs={PANEL_TABS} />
      </div>
    </GatewayContext.Provider>
  );
}

function link(r: Route) {
  return (e: React.MouseEvent) => {
    e.preventDefault();
    navigate(r);
  };
}

function App() {
  const [locale, setLocaleState] = useState<Locale>(storedLocale);
  // Until the user chooses, the page speaks the program's language; a
  // choice made while the program is asked wins.
  useEffect(() => {
    if (chosenLocale()) return;
    let live = true;
    programLocale('').then(
      (program) => {
        if (!live || chosenLocale()) return;
        const l = startLocale(null, program);
        void loadCatalogue(l).then(() => {
          if (!live || chosenLocale()) return;
          document.documentElement.lang = l;
          setLocaleState(l);
        }, () => undefined);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const i18n = useMemo(
    () => ({
      t: translator(locale),
      locale,
      setLocale: (l: Locale) => {
        localStorage.setItem('qn.locale', l);
        const show = () => {
          document.documentElement.lang = l;
          setLocaleState(l);
        };
        // At once when the catalogue is there, else once it has come.
        if (catalogueLoaded(l)) show();
        else
          void loadCatalogue(l).then(() => {
            if (chosenLocale() === l) show();
          }, () => undefined);
      },
    }),
    [locale],
  );
  return (
    <I18n.Provider value={i18n}>
      <ToastProvider>
        {/* The desktop's screenshot window shows its overlay and nothing else. */}
        {location.pathname === SCREENSHOT_ROUTE ? <ScreenshotOverlay /> : <Shell />}
      </ToastProvider>
    </I18n.Provider>
  );
}

// The first paint waits for the start language's catalogue; were it not to
// come, the page still starts, showing its keys.
const render = () => createRoot(document.getElementById('app')!).render(<App />);
loadCatalogue(storedLocale()).then(render, render);
