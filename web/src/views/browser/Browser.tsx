// The Browser panel: at its top the Browse section (a web view embedded by
// the desktop window, Browse.tsx); then the browser registry's named
// instances (name, address, title, mode, open state) as its component
// publishes them, a dialog that
// creates one, and per instance open, an address bar that navigates it and
// remove; for administrators its cookies exported as a JSON download and
// imported from a file. Below, the registry's events as they come, among
// them the addresses agents opened in the shared tab.
//
// Creating, opening, navigating and removing are answered at once and done
// in the background: the events and the component say how they ended.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { BROWSER_INSTANCES, CALLS, EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { Browse } from './Browse';
import { errorText, useToast } from '../../ui/toasts';
import {
  cookieCount,
  cookieFile,
  cookieFileName,
  cookiesOfFile,
  createRequest,
  EMPTY_CREATE,
  eventKey,
  eventOf,
  instancesOf,
  isAdministrator,
  withEvent,
  type BrowserEvent,
  type CreateDraft,
  type Instance,
} from './model';

function CreateDialog({ onDone }: { onDone: () => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [draft, setDraft] = useState<CreateDraft>({ ...EMPTY_CREATE });
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  const create = async (e: React.FormEvent) => {
    e.preventDefault();
    const made = createRequest(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      await gw.call(CALLS.browserCreate, made.req as Value);
      onDone();
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
  };

  return (
    <form className="card browser-create" data-form="browser-create" role="dialog" aria-label={t('browser.create')} onSubmit={create}>
      {problem !== null && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <label>
        {t('browser.name')}
        <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      </label>
      <label>
        {t('browser.address')}
        <input name="url" inputMode="url" value={draft.url} onChange={(e) => setDraft({ ...draft, url: e.target.value })} />
      </label>
      <label>
        {t('browser.proxy')}
        <input name="proxy" placeholder={t('browser.proxyHint')} value={draft.proxy} onChange={(e) => setDraft({ ...draft, proxy: e.target.value })} />
      </label>
      <label className="browser-check">
        <input type="checkbox" name="hidden" checked={draft.hidden} onChange={(e) => setDraft({ ...draft, hidden: e.target.checked })} />
        {t('browser.hidden')}
      </label>
      <div className="row">
        <button type="submit" data-action="create-instance">
          {t('browser.createSubmit')}
        </button>
        <button type="button" onClick={onDone}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

function InstanceRow({ inst, admin, failed }: { inst: Instance; admin: boolean; failed: (e: unknown) => void }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [address, setAddress] = useState(inst.Address);
  const [removing, setRemoving] = useState(false);
  const upload = useRef<HTMLInputElement>(null);
  // The bar follows the page the instance shows until the user types.
  const typed = useRef(false);
  useEffect(() => {
    if (!typed.current) setAddress(inst.Address);
  }, [inst.Address]);

  const act = async (call: string, payload: Value) => {
    try {
      const resp = await gw.call(call, payload);
      failed(null);
      return resp;
    } catch (err) {
      failed(err);
      return undefined;
    }
  };

  const go = async (e: React.FormEvent) => {
    e.preventDefault();
    typed.current = false;
    await act(CALLS.browserNavigate, { Id: inst.Id, Url: address.trim() });
  };

  const exportCookies = async () => {
    const resp = await act(CALLS.browserExportCookies, { Id: inst.Id });
    if (resp === undefined) return;
    const url = URL.createObjectURL(new Blob([cookieFile(resp)], { type: 'application/json' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = cookieFileName(inst);
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    toast(t('browser.exported', { count: cookieCount(resp) }), 'info');
  };

  const importCookies = async (file: File) => {
    const made = cookiesOfFile(await file.text());
    if ('problem' in made) {
      toast(t(made.problem), 'warn');
      return;
    }
    const resp = await act(CALLS.browserImportCookies, { Id: inst.Id, Cookies: made.cookies as Value });
    if (resp === undefined) return;
    const n = (resp as { Imported?: number } | null)?.Imported ?? 0;
    toast(t('browser.imported', { count: Number(n) }), 'info');
  };

  return (
    <li className="card browser-instance" data-instance={inst.Id} data-name={inst.Name} data-open={inst.Open}>
      <div className="row">
        <span className={`browser-open ${inst.Open ? 'is-open' : ''}`} aria-hidden="true" />
        <strong className="browser-name">{inst.Name}</strong>
        <span className="tag" data-col="mode">{inst.Mode === 'window' ? t('browser.modeWindow') : t('browser.modeTab')}</span>
        <span className="browser-state" data-col="open">{t(inst.Open ? 'browser.open' : 'browser.closed')}</span>
        {inst.Hidden && <span className="tag">{t('browser.hiddenTag')}</span>}
      </div>
      <div className="browser-title" data-col="title">{inst.Title || t('browser.noTitle')}</div>
      <div className="browser-address" data-col="address">
        <code>{inst.Address}</code>
      </div>
      <form className="row browser-bar" data-form="navigate" onSubmit={go}>
        <input
          name="address"
          inputMode="url"
          aria-label={t('browser.address')}
          value={address}
          onChange={(e) => {
            typed.current = true;
            setAddress(e.target.value);
          }}
        />
        <button type="submit" data-action="navigate">
          {t('browser.go')}
        </button>
      </form>
      <div className="row browser-actions">
        <button data-action="open" onClick={() => void act(CALLS.browserOpen, { Id: inst.Id })}>
          {t('browser.openAction')}
        </button>
        {admin && (
          <>
            <button data-action="export-cookies" onClick={() => void exportCookies()}>
              {t('browser.exportCookies')}
            </button>
            <button data-action="import-cookies" onClick={() => upload.current?.click()}>
              {t('browser.importCookies')}
            </button>
            <input
              ref={upload}
              type="file"
              accept="application/json,.json"
              name="cookies"
              hidden
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = '';
                if (f) void importCookies(f);
              }}
            />
          </>
        )}
        <button className="danger" data-action="remove" onClick={() => setRemoving(true)}>
          {t('browser.remove')}
        </button>
      </div>
      {removing && (
        <Confirm
          text={t('browser.removeConfirm', { name: inst.Name })}
          onYes={() => {
            setRemoving(false);
            void act(CALLS.browserRemove, { Id: inst.Id });
          }}
          onNo={() => setRemoving(false)}
        />
      )}
    </li>
  );
}

function EventLine({ e }: { e: BrowserEvent }) {
  const { t } = useContext(I18n);
  return (
    <li className="browser-event" data-kind={e.Kind} data-id={e.Id}>
      <span className="tag">{t(eventKey(e.Kind), { kind: e.Kind })}</span> <strong>{e.Kind === 'open_global' ? t('browser.sharedTab') : e.Name || e.Id}</strong>{' '}
      {e.Address && <code>{e.Address}</code>}
      {e.Error && <span className="browser-event-error">{e.Error}</span>}
    </li>
  );
}

export function Browser() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [instances, setInstances] = useState<Instance[] | null>(null);
  const [events, setEvents] = useState<BrowserEvent[]>([]);
  const [admin, setAdmin] = useState(false);
  const [creating, setCreating] = useState(false);
  // What the user's last action here failed with, said until the next one.
  const [failure, setFailure] = useState<unknown>(null);
  // null clears it.
  const failed = useCallback((e: unknown) => {
    if (e === null) setFailure(null);
    else if (errorText(e)) setFailure(e);
  }, []);

  const read = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const v = await gw.component(BROWSER_INSTANCES, signal);
        if (!signal?.aborted) setInstances(instancesOf(v));
      } catch (err) {
        if (!signal?.aborted) {
          setInstances((prev) => prev ?? []);
          failed(err);
        }
      }
    },
    [gw, failed],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void read(ctl.signal);
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdministrator(me)),
      () => setAdmin(false),
    );
    const watch = gw.watchComponent(BROWSER_INSTANCES, (v) => setInstances(instancesOf(v)), () => void read(ctl.signal));
    const sub = gw.onEvent(EVENTS.browserManager, (v) => {
      const e = eventOf(v);
      if (e) setEvents((prev) => withEvent(prev, e));
    });
    return () => {
      ctl.abort();
      watch.close();
      sub.close();
    };
  }, [gw, read]);

  return (
    <div className="browser-panel" data-view="browser" data-loaded={instances !== null}>
      <div className="row">
        <h2>{t('browser.title')}</h2>
        <span className="spacer" />
        <button data-action="new-instance" onClick={() => setCreating(true)}>
          {t('browser.create')}
        </button>
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <Browse />
      {creating && <CreateDialog onDone={() => setCreating(false)} />}
      {instances?.length === 0 && <p className="empty" data-empty="instances">{t('browser.none')}</p>}
      <ul className="browser-instances">
        {(instances ?? []).map((inst) => (
          <InstanceRow key={inst.Id} inst={inst} admin={admin} failed={failed} />
        ))}
      </ul>
      <h3>{t('browser.events')}</h3>
      {events.length === 0 && <p className="empty" data-empty="events">{t('browser.noEvents')}</p>}
      <ul className="browser-events">
        {events.map((e, i) => (
          <EventLine key={`${events.length - i}`} e={e} />
        ))}
      </ul>
    </div>
  );
}
