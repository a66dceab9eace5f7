// The embedded browsing session of the Browser panel: the requests the
// page sends the desktop host (host calls "browser.open", "browser.move"
// ...), and the reading of the host's "browser:" events into what the pane
// shows. Outside the desktop window there is no host, and browsing is not
// offered.
import { hostCall, hostWindow } from '../../gateway/host_call';
import type { MessageKey } from '../../i18n';

// The one session the right panel's Browser tab shows.
export const SESSION_ID = 'panel';
// That tab's id in the right panel.
export const BROWSER_TAB = 'browser';
// The host methods' names are this prefix and the request's op.
export const METHOD_PREFIX = 'browser.';

export type Rect = { x: number; y: number; width: number; height: number };

export type SessionRequest =
  | { op: 'open'; id: string; kind: 'global'; url: string; rect: Rect }
  | { op: 'navigate'; id: string; url: string }
  | { op: 'back' | 'forward' | 'reload' | 'hide' | 'close'; id: string }
  | { op: 'move'; id: string; rect: Rect }
  | { op: 'overlay'; suppressed: boolean };

export interface BrowsingHost {
  // Sent without waiting: the host logs a failure, and the pane learns
  // what the session shows from the host's events.
  send(request: SessionRequest): void;
  on(name: string, listener: (detail: unknown) => void): () => void;
}

// The desktop host, when this page runs in the desktop window (its script
// marks the document); null in a plain browser.
export function browsingHost(doc: Document | undefined = globalThis.document): BrowsingHost | null {
  const win = hostWindow(doc);
  if (!doc || !win) return null;
  return {
    send: ({ op, ...params }) => {
      hostCall(METHOD_PREFIX + op, params, { doc }).catch(() => {});
    },
    on: (name, listener) => {
      const h = (e: Event) => listener((e as CustomEvent).detail);
      win.addEventListener(name, h);
      return () => win.removeEventListener(name, h);
    },
  };
}

export type NavState = {
  status: 'idle' | 'loading' | 'loaded' | 'failed';
  confirmedURL: string;
  title: string;
  error: string;
  attemptedURL: string;
};

export const IDLE: NavState = { status: 'idle', confirmedURL: '', title: '', error: '', attemptedURL: '' };

function str(o: Record<string, unknown>, k: string): string {
  const v = o[k];
  return typeof v === 'string' ? v : '';
}

// A "browser:state:" event's detail; anything unreadable is idle.
export function stateOf(detail: unknown): NavState {
  if (!detail || typeof detail !== 'object') return IDLE;
  const o = detail as Record<string, unknown>;
  const s = str(o, 'status');
  const status = s === 'loading' || s === 'loaded' || s === 'failed' ? s : 'idle';
  return { status, confirmedURL: str(o, 'confirmedURL'), title: str(o, 'title'), error: str(o, 'error'), attemptedURL: str(o, 'attemptedURL') };
}

// A "browser:navigated:" event: the page the session shows. The host sends
// it after a load it applied (when a state event has said as much) and when
// the pane opens a session that already has a window, which sends no state
// event: a pane mounted afresh (after a reload of the page, or the panel
// closed and opened again) learns the address from it, and a session that
// shows a page is loaded.
export function withNavigated(s: NavState, detail: unknown): NavState {
  if (typeof detail !== 'string' || !detail) return s;
  return { ...s, confirmedURL: detail, status: s.status === 'idle' ? 'loaded' : s.status };
}

export function historyOf(detail: unknown): { canBack: boolean; canForward: boolean } {
  const o = (detail && typeof detail === 'object' ? detail : {}) as Record<string, unknown>;
  return { canBack: o.canBack === true, canForward: o.canForward === true };
}

// The status line: its text key and values.
export function statusLine(s: NavState): { key: MessageKey; values: Record<string, string> } {
  switch (s.status) {
    case 'loading':
      return { key: 'browser.browse.loading', values: {} };
    case 'loaded':
      return { key: 'browser.browse.loaded', values: { url: s.confirmedURL } };
    case 'failed':
      return { key: 'browser.browse.failed', values: { code: s.error, url: s.attemptedURL || s.confirmedURL } };
    default:
      return { key: 'browser.browse.idle', values: {} };
  }
}

// What the address bar's text asks for: a web address as typed, or with
// "https://" when it names a host; empty for nothing.
export function addressOf(typed: string): string {
  const t = typed.trim();
  if (!t) return '';
  if (/^(https?:\/\/|about:blank$)/i.test(t)) return t;
  return 'https://' + t;
}

// The pane's place inside the window, in whole pixels.
export function rectOf(r: { left: number; top: number; width: number; height: number }): Rect {
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
}
