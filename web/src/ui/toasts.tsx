// The page's one toast overlay: its own notes and errors (shown with their
// text; an error the presenter knows as its sentence in the user's
// language), and the notices the program's services post, read from the
// toast service's queue and kept up by its events. A notice's action opens
// a form that shows the call and every argument; nothing is sent until the
// user confirms it.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { CALLS, EVENTS } from '../gateway/api';
import { useGateway } from '../gateway/context';
import { ERR_SESSION_ENDED } from '../gateway/session';
import type { Value } from '../gateway/tbc';
import { useT } from '../i18n';
import { presentError } from './errors';
import { actionForm, cardOf, withCard, withoutCard, type ActionForm, type ServiceCard } from './toast_cards';

// "error" is a failure the program answered with, shown through the error
// presenter (its own text behind the details); "warn" is a sentence the
// page wrote itself that says something went wrong; "info" a note.
export type ToastKind = 'error' | 'warn' | 'info';

interface Toast {
  id: number;
  text: string;
  detail: string;
  kind: ToastKind;
}

// What the service notices need of the gateway, given by ServiceToasts
// from inside the signed-in page.
interface ServiceNotices {
  cards: ServiceCard[];
  dismiss: (id: string) => void;
  act: (card: ServiceCard) => void;
  confirm: (form: ActionForm) => Promise<void>;
  form: ActionForm | null;
  closeForm: () => void;
}

const ToastContext = createContext<(text: string, kind?: ToastKind) => void>(() => undefined);
const NoticesContext = createContext<(n: ServiceNotices | null) => void>(() => undefined);

let nextId = 0;

export function ToastProvider({ children }: { children: ReactNode }) {
  // Read when a toast is pushed, so that the pushing function stays the
  // same across a change of language and the views' effects keep running.
  const translate = useT();
  const t = useRef(translate);
  t.current = translate;
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [notices, setNotices] = useState<ServiceNotices | null>(null);
  const push = useCallback((raw: string, kind: ToastKind = 'error') => {
    if (!raw) return;
    const presented = kind === 'error' ? presentError(new Error(raw), t.current) : null;
    const text = presented?.sentence ?? raw;
    // A cause the presenter has no sentence for keeps its text behind the
    // details; a known one says all a short-lived toast needs.
    const detail = presented?.kind === 'other' && presented.detail !== text ? presented.detail : '';
    const id = ++nextId;
    setToasts((ts) => [...ts.slice(-4), { id, text, detail, kind: kind === 'warn' ? 'error' : kind }]);
    setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), kind === 'info' ? 3000 : 8000);
  }, []);
  return (
    <ToastContext.Provider value={push}>
      <NoticesContext.Provider value={setNotices}>
        {children}
        <div className="toasts" role="status">
          {notices?.form && <ActionConfirm form={notices.form} notices={notices} />}
          {notices?.cards.map((c) => <NoticeCard key={c.Id} card={c} notices={notices} />)}
          {toasts.map((x) => (
            <div key={x.id} className={`toast toast-${x.kind}`} data-kind={x.kind}>
              {x.text}
              {x.detail && (
                <details>
                  <summary>{t.current('err.details')}</summary>
                  <code>{x.detail}</code>
                </details>
              )}
            </div>
          ))}
        </div>
      </NoticesContext.Provider>
    </ToastContext.Provider>
  );
}

function NoticeCard({ card, notices }: { card: ServiceCard; notices: ServiceNotices }) {
  const t = useT();
  return (
    <div className={`toast toast-${card.Kind} toast-card`} data-toast={card.Id} data-kind={card.Kind}>
      <div className="row">
        <strong>{card.Title}</strong>
        <span className="spacer" />
        <button className="toast-close" data-action="dismiss" aria-label={t('toast.dismiss')} onClick={() => notices.dismiss(card.Id)}>
          ×
        </button>
      </div>
      {card.Body && <div className="toast-body">{card.Body}</div>}
      {card.Source && <div className="toast-source">{t('toast.from', { source: card.Source })}</div>}
      {card.ActionCallable && (
        <button data-action="toast-action" onClick={() => notices.act(card)}>
          {card.ActionLabel || card.ActionCallable}
        </button>
      )}
    </div>
  );
}

// The confirmation of a notice's action: the call and every argument it
// would send; only the user's click on confirm sends it.
function ActionConfirm({ form, notices }: { form: ActionForm; notices: ServiceNotices }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  return (
    <form
      className="toast toast-form"
      data-form="toast-action"
      data-toast={form.cardId}
      onSubmit={(e) => {
        e.preventDefault();
        setBusy(true);
        void notices.confirm(form).finally(() => setBusy(false));
      }}
    >
      <div>{t('toast.confirmAsk', { label: form.label })}</div>
      {form.source && <div className="toast-source">{t('toast.from', { source: form.source })}</div>}
      <div>
        {t('toast.call')} <code data-call={form.callId}>{form.callId}</code>
      </div>
      {form.args.length === 0 ? (
        <div className="toast-source">{t('toast.noArgs')}</div>
      ) : (
        <dl className="toast-args">
          {form.args.map(([k, v]) => (
            <div key={k} data-arg={k}>
              <dt>{k}</dt>
              <dd>
                <code>{v}</code>
              </dd>
            </div>
          ))}
        </dl>
      )}
      <div className="row">
        <button type="submit" data-action="confirm" data-guide-id="toast.confirm" data-user-only="true" disabled={busy}>
          {t('toast.confirm')}
        </button>
        <button type="button" data-action="cancel" onClick={notices.closeForm}>
          {t('toast.cancel')}
        </button>
      </div>
    </form>
  );
}

// The toast service's notices, for the signed-in page: the queue read at
// the start (and after a reconnect), the events applied to it, and the
// calls behind the cards' buttons.
export function ServiceToasts() {
  const gw = useGateway();
  const toast = useToast();
  const t = useT();
  const tr = useRef(t);
  tr.current = t;
  const publish = useContext(NoticesContext);
  const [cards, setCards] = useState<ServiceCard[]>([]);
  const [form, setForm] = useState<ActionForm | null>(null);
  const cardsRef = useRef(cards);
  cardsRef.current = cards;

  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      gw.call<{ Cards?: Value[] | null }>(CALLS.toastState, {}, { signal: ctl.signal }).then(
        (r) => setCards((r?.Cards ?? []).map(cardOf).filter((c): c is ServiceCard => !!c)),
        (e) => {
          if (!ctl.signal.aborted) toast(errorText(e));
        },
      );
    void read();
    const subs = [
      gw.onEvent(
        EVENTS.toastAdded,
        (v) => {
          const c = cardOf(v);
          if (c) setCards((cs) => withCard(cs, c));
        },
        () => void read(),
      ),
      gw.onEvent(EVENTS.toastRemoved, (v) => {
        const id = cardOf(v)?.Id;
        if (id) setCards((cs) => withoutCard(cs, id));
      }),
      // Another window of the user's pressed an action: this one shows
      // the same form, which still waits for a confirmation here.
      gw.onEvent(EVENTS.toastAction, (v) => {
        const id = cardOf(v)?.Id;
        const card = cardsRef.current.find((c) => c.Id === id);
        const f = card && actionForm(card);
        if (f) setForm((old) => old ?? f);
      }),
    ];
    return () => {
      ctl.abort();
      subs.forEach((s) => s.close());
    };
  }, [gw, toast]);

  useEffect(() => {
    publish({
      cards,
      form,
      dismiss: (id) => {
        setCards((cs) => withoutCard(cs, id));
        gw.call(CALLS.toastDismiss, { Id: id }).catch((e: unknown) => toast(errorText(e)));
      },
      act: (card) => {
        const f = actionForm(card);
        if (!f) return;
        setForm(f);
        gw.call(CALLS.toastAction, { Id: card.Id }).catch((e: unknown) => toast(errorText(e)));
      },
      confirm: async (f) => {
        try {
          await gw.call(f.callId, f.payload);
          setForm(null);
          toast(tr.current('toast.done', { label: f.label }), 'info');
        } catch (e) {
          toast(errorText(e));
        }
      },
      closeForm: () => setForm(null),
    });
  }, [publish, gw, toast, cards, form]);
  useEffect(() => () => publish(null), [publish]);
  return null;
}

export function useToast() {
  return useContext(ToastContext);
}

// The text of a failure, for a toast; empty (no toast) for a call the page
// dropped itself by ending its session.
export function errorText(e: unknown): string {
  if (e instanceof Error && e.message === ERR_SESSION_ENDED) return '';
  return e instanceof Error ? e.message : String(e);
}
