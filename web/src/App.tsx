// The application shell: sign-in state, the one gateway session, the
// locale, the navigation and the current view.
import { createContext, useContext, useEffect, useMemo, useState } from 'react';
import { Gateway } from './gateway/api';
import type { ConnectionState } from './gateway/session';
import { I18n, LOCALES, storedLocale, translator, type Locale } from './i18n';
import { ToastProvider, useToast } from './ui/toasts';
import { navigate, useRoute } from './ui/router';
import { SignIn } from './views/SignIn';
import { Workspace } from './views/Workspace';
import { Settings } from './views/Settings';
import { Conversation } from './views/Conversation';

const TOKEN_KEY = 'qn.token';
const USER_KEY = 'qn.user';

const GatewayContext = createContext<Gateway | null>(null);

export function useGateway(): Gateway {
  const g = useContext(GatewayContext);
  if (!g) throw new Error('no gateway session');
  return g;
}

function wsURL(): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

function Shell() {
  const toast = useToast();
  const route = useRoute();
  const { t, locale, setLocale } = useContext(I18n);
  const [auth, setAuth] = useState<{ token: string; user: string } | null>(() => {
    const token = sessionStorage.getItem(TOKEN_KEY);
    return token ? { token, user: sessionStorage.getItem(USER_KEY) ?? '' } : null;
  });
  const [conn, setConn] = useState<ConnectionState>('connecting');

  const gateway = useMemo(() => {
    if (!auth) return null;
    return new Gateway({
      url: wsURL(),
      token: auth.token,
      onState: setConn,
      onAuthFailed: (msg) => {
        toast(msg);
        sessionStorage.removeItem(TOKEN_KEY);
        setAuth(null);
      },
    });
  }, [auth, toast]);
  useEffect(() => () => gateway?.close(), [gateway]);

  useEffect(() => {
    if (!auth && route.view !== 'signin') navigate({ view: 'signin' }, true);
    if (auth && route.view === 'signin') navigate({ view: 'workspace' }, true);
  }, [auth, route.view]);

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
      <header className="topbar">
        <span className="brand">{t('app.title')}</span>
        <nav>
          <a href="/" className={route.view === 'workspace' ? 'active' : ''} onClick={link({ view: 'workspace' })}>
            {t('nav.workspace')}
          </a>
          <a href="/settings" className={route.view === 'settings' ? 'active' : ''} onClick={link({ view: 'settings' })}>
            {t('nav.settings')}
          </a>
        </nav>
        <span className="spacer" />
        {conn !== 'open' && (
          <span className="conn" data-conn={conn}>
            {t('conn.reconnecting')}
          </span>
        )}
        <select aria-label="locale" value={locale} onChange={(e) => setLocale(e.target.value as Locale)}>
          {LOCALES.map((l) => (
            <option key={l} value={l}>
              {l === 'en' ? 'English' : '中文'}
            </option>
          ))}
        </select>
        <span className="user">{auth.user}</span>
        <button onClick={signOut}>{t('nav.signOut')}</button>
      </header>
      <main data-view={route.view} data-conn={conn}>
        {route.view === 'settings' && <Settings />}
        {route.view === 'agent' && <Conversation key={route.agentId} agentId={route.agentId} />}
        {(route.view === 'workspace' || route.view === 'signin') && <Workspace />}
      </main>
    </GatewayContext.Provider>
  );
}

function link(r: Parameters<typeof navigate>[0]) {
  return (e: React.MouseEvent) => {
    e.preventDefault();
    navigate(r);
  };
}

export function App() {
  const [locale, setLocaleState] = useState<Locale>(storedLocale);
  const i18n = useMemo(
    () => ({
      t: translator(locale),
      locale,
      setLocale: (l: Locale) => {
        localStorage.setItem('qn.locale', l);
        document.documentElement.lang = l;
        setLocaleState(l);
      },
    }),
    [locale],
  );
  return (
    <I18n.Provider value={i18n}>
      <ToastProvider>
        <Shell />
      </ToastProvider>
    </I18n.Provider>
  );
}
