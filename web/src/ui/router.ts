// The page's client routes, read from and written to the address bar, and
// the shape in which a view registers itself in the route table. Views link
// to one another by Route, never by importing each other.
import { useEffect, useState, type ComponentType } from 'react';
import type { MessageKey } from '../i18n';

export type Route =
  | { view: 'signin' }
  | { view: 'board' }
  | { view: 'workspace' }
  | { view: 'agent'; agentId: string }
  // An agent's memory graph.
  | { view: 'memory'; agentId: string }
  // A project's panes (files, git, ...); pane '' is the first one.
  | { view: 'project'; projectId: string; pane: string }
  // The program's settings (tools, voice, bridges, ...); the model
  // providers and pools have a view of their own.
  | { view: 'settings' }
  | { view: 'models' }
  | { view: 'problems' }
  | { view: 'usage' }
  | { view: 'apps' }
  | { view: 'browser' }
  | { view: 'crawls' }
  // The saved SSH hosts, their terminals and remote files.
  | { view: 'ssh' }
  // The data-store profiles and their browser.
  | { view: 'datastores' }
  // The screen the agents see and drive, and the host's capabilities.
  | { view: 'desktop' }
  // Pairing and watching a pair of smart glasses.
  | { view: 'glasses' }
  // The puppet editor: nodes, parameters, textures and history.
  | { view: 'puppet' }
  // The cloud account and the extension stores.
  | { view: 'extensions' };

export type RouteOf<V extends Route['view']> = Extract<Route, { view: V }>;

// One view of the signed-in page: the route it answers, the component that
// shows it (given that route), and, for a view the top bar offers, its
// label and where the link goes.
export type ViewEntry = {
  [V in Route['view']]: {
    route: V;
    component: ComponentType<{ route: RouteOf<V> }>;
    // guideId: the anchor guides point at on the view's link.
    nav?: { label: MessageKey; to: RouteOf<V>; guideId?: string };
  };
}[Route['view']];

export function parseRoute(path: string): Route {
  const memory = /^\/agents\/([^/]+)\/memory\/?$/.exec(path);
  if (memory) return { view: 'memory', agentId: decodeURIComponent(memory[1]!) };
  const agent = /^\/agents\/([^/]+)\/?$/.exec(path);
  if (agent) return { view: 'agent', agentId: decodeURIComponent(agent[1]!) };
  const project = /^\/projects\/([^/]+)(?:\/([^/]+))?\/?$/.exec(path);
  if (project) return { view: 'project', projectId: decodeURIComponent(project[1]!), pane: project[2] ?? '' };
  if (path === '/signin') return { view: 'signin' };
  if (path === '/settings') return { view: 'settings' };
  if (path === '/models') return { view: 'models' };
  if (path === '/problems') return { view: 'problems' };
  if (path === '/usage') return { view: 'usage' };
  if (path === '/apps') return { view: 'apps' };
  if (path === '/browser') return { view: 'browser' };
  if (path === '/crawls') return { view: 'crawls' };
  if (path === '/ssh') return { view: 'ssh' };
  if (path === '/datastores') return { view: 'datastores' };
  if (path === '/desktop') return { view: 'desktop' };
  if (path === '/glasses') return { view: 'glasses' };
  if (path === '/puppet') return { view: 'puppet' };
  if (path === '/extensions') return { view: 'extensions' };
  if (/^\/projects\/?$/.test(path)) return { view: 'workspace' };
  return { view: 'board' };
}

export function routePath(r: Route): string {
  switch (r.view) {
    case 'signin':
      return '/signin';
    case 'agent':
      return `/agents/${encodeURIComponent(r.agentId)}`;
    case 'memory':
      return `/agents/${encodeURIComponent(r.agentId)}/memory`;
    case 'project':
      return `/projects/${encodeURIComponent(r.projectId)}${r.pane ? `/${encodeURIComponent(r.pane)}` : ''}`;
    case 'settings':
      return '/settings';
    case 'models':
      return '/models';
    case 'problems':
      return '/problems';
    case 'usage':
      return '/usage';
    case 'apps':
      return '/apps';
    case 'browser':
      return '/browser';
    case 'crawls':
      return '/crawls';
    case 'ssh':
      return '/ssh';
    case 'datastores':
      return '/datastores';
    case 'desktop':
      return '/desktop';
    case 'glasses':
      return '/glasses';
    case 'puppet':
      return '/puppet';
    case 'extensions':
      return '/extensions';
    case 'workspace':
      return '/projects';
    default:
      return '/';
  }
}

export function navigate(r: Route, replace = false): void {
  const path = routePath(r);
  if (location.pathname === path) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  dispatchEvent(new PopStateEvent('popstate'));
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.pathname));
  useEffect(() => {
    const on = () => setRoute(parseRoute(location.pathname));
    addEventListener('popstate', on);
    return () => removeEventListener('popstate', on);
  }, []);
  return route;
}
