// Embedded browsing, shown in the right panel's Browser tab: an address
// bar, back, forward, reload, the title and a status line over a pane in
// which the desktop host lays a real web view. The host's window follows
// the pane's place, and stays hidden while a dialog or overlay of this page
// is up, so that it never covers one. In a plain browser the tab only says
// that browsing needs the desktop window. The Browser view's Browse section
// opens the tab.
import { useContext, useEffect, useRef, useState } from 'react';
import { I18n } from '../../i18n';
import { openPanel, usePanel } from '../../ui/right_panel_state';
import {
  addressOf,
  BROWSER_TAB,
  browsingHost,
  historyOf,
  IDLE,
  rectOf,
  SESSION_ID,
  stateOf,
  statusLine,
  withNavigated,
  type BrowsingHost,
  type NavState,
} from './embedded';

// The page's overlays (dialogs, guides, confirmations, menus, notices):
// while one is in the document the web view hides, so it never covers one.
const OVERLAYS = '[role="dialog"], [role="alertdialog"], [role="menu"], .toasts > *';

function useSession(host: BrowsingHost) {
  const [state, setState] = useState<NavState>(IDLE);
  const [history, setHistory] = useState({ canBack: false, canForward: false });
  useEffect(() => {
    const offs = [
      host.on(`browser:state:${SESSION_ID}`, (d) => setState(stateOf(d))),
      host.on(`browser:navigated:${SESSION_ID}`, (d) => setState((s) => withNavigated(s, d))),
      host.on(`browser:history-state:${SESSION_ID}`, (d) => setHistory(historyOf(d))),
      host.on(`browser:page-info:${SESSION_ID}`, (d) => {
        const t = d && typeof d === 'object' ? (d as Record<string, unknown>).t : '';
        if (typeof t === 'string' && t) setState((s) => ({ ...s, title: t }));
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [host]);
  return { state, history };
}

function Pane({ host }: { host: BrowsingHost }) {
  const { t } = useContext(I18n);
  const { state, history } = useSession(host);
  const [typed, setTyped] = useState('');
  const pane = useRef<HTMLDivElement>(null);
  const opened = useRef(false);
  const address = useRef<HTMLInputElement>(null);

  // The address bar shows the page shown, unless the user is typing in it.
  useEffect(() => {
    if (state.confirmedURL && document.activeElement !== address.current) setTyped(state.confirmedURL);
  }, [state.confirmedURL]);

  // The host's window follows the pane; it goes when the section does. The
  // pane also moves without changing size, when what is above it grows or
  // shrinks (a notice, a wrapped top bar after a change of language): any
  // change of the document is followed by a look at the pane's place, and
  // the host is told only when it changed.
  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    let last = '';
    let frame = 0;
    const place = () => {
      frame = 0;
      const rect = rectOf(el.getBoundingClientRect());
      if (!opened.current) {
        opened.current = true;
        host.send({ op: 'open', id: SESSION_ID, kind: 'global', url: '', rect });
      } else if (JSON.stringify(rect) !== last) {
        host.send({ op: 'move', id: SESSION_ID, rect });
      }
      last = JSON.stringify(rect);
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(place);
    };
    place();
    const ro = new ResizeObserver(soon);
    ro.observe(el);
    ro.observe(document.body);
    const mo = new MutationObserver(soon);
    mo.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    window.addEventListener('resize', soon);
    window.addEventListener('scroll', soon, true);
    return () => {
      ro.disconnect();
      mo.disconnect();
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('resize', soon);
      window.removeEventListener('scroll', soon, true);
      host.send({ op: 'hide', id: SESSION_ID });
      opened.current = false;
    };
  }, [host]);

  // Hidden under the page's own overlays.
  useEffect(() => {
    let covered = false;
    const check = () => {
      const now = document.querySelector(OVERLAYS) !== null;
      if (now === covered) return;
      covered = now;
      host.send({ op: 'overlay', suppressed: now });
    };
    const mo = new MutationObserver(check);
    mo.observe(document.body, { childList: true, subtree: true });
    check();
    return () => {
      mo.disconnect();
      if (covered) host.send({ op: 'overlay', suppressed: false });
    };
  }, [host]);

  const line = statusLine(state);
  const go = (e: React.FormEvent) => {
    e.preventDefault();
    const url = addressOf(typed);
    if (url) host.send({ op: 'navigate', id: SESSION_ID, url });
  };
  return (
    <div className="browse" data-status={state.status}>
      <form className="row browse-bar" onSubmit={go}>
        <button type="button" data-action="browse-back" disabled={!history.canBack} onClick={() => host.send({ op: 'back', id: SESSION_ID })}>
          {t('browser.browse.back')}
        </button>
        <button type="button" data-action="browse-forward" disabled={!history.canForward} onClick={() => host.send({ op: 'forward', id: SESSION_ID })}>
          {t('browser.browse.forward')}
        </button>
        <button type="button" data-action="browse-reload" onClick={() => host.send({ op: 'reload', id: SESSION_ID })}>
          {t('browser.browse.reload')}
        </button>
        <input
          ref={address}
          className="browse-address"
          aria-label={t('browser.browse.address')}
          placeholder={state.confirmedURL || t('browser.browse.address')}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <button type="submit" data-action="browse-go">
          {t('browser.go')}
        </button>
      </form>
      <div className="browse-title">{state.title || t('browser.noTitle')}</div>
      <div className="browse-status" data-status={state.status}>
        {t(line.key, line.values)}
      </div>
      <div className="browse-pane" ref={pane} />
    </div>
  );
}

// The right panel's Browser tab: the pane in the desktop window, else the
// sentence that browsing needs it.
export function BrowseTab() {
  const { t } = useContext(I18n);
  const [host] = useState(() => browsingHost());
  return (
    <section className="browse-tab" data-section="browse-tab">
      {host ? <Pane host={host} /> : <p className="empty" data-empty="browse">{t('browser.browse.desktopOnly')}</p>}
    </section>
  );
}

// The Browse section of the Browser view. The one browsing session lives
// in the right panel's Browser tab (two panes would fight over its web
// view), so the section opens that tab.
export function Browse() {
  const { t } = useContext(I18n);
  const [host] = useState(() => browsingHost());
  const panel = usePanel();
  const inPanel = panel.open && panel.tab === BROWSER_TAB;
  return (
    <section className="browse-section" data-section="browse">
      <h3>{t('browser.browse.title')}</h3>
      {!host ? (
        <p className="empty" data-empty="browse">{t('browser.browse.desktopOnly')}</p>
      ) : inPanel ? (
        <p className="hint" data-browse="in-panel">{t('browser.browse.inPanel')}</p>
      ) : (
        <button type="button" data-action="browse-in-panel" onClick={() => openPanel(BROWSER_TAB)}>
          {t('browser.browse.openInPanel')}
        </button>
      )}
    </section>
  );
}
