// Media settings, for administrators: one tab per kind (image generation,
// video generation, image recognition). A tab lists the kind's accounts
// (provider, model, base URL, proxy, whether a key is stored) with a form
// that adds or edits one with a write-only key, activate and delete; and a
// picker that binds the kind to a model provider's model instead (for
// recognition also to a pool). Whichever serves the kind now is marked.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS, type Pool, type Provider } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import { isAdministrator } from './mcp_model';
import {
  MEDIA_KINDS,
  MEDIA_PROVIDERS,
  bindingChoice,
  bindingRequest,
  draftOf,
  listingOf,
  newDraft,
  requestOfDraft,
  servingOf,
  type AccountDraft,
  type MediaKind,
  type MediaListing,
} from './media_model';

const EMPTY: MediaListing = { items: [], activeId: '', boundProvider: '', boundModel: '', boundAggregator: '' };

function MediaAccounts() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [kind, setKind] = useState<MediaKind>('image');
  const [listing, setListing] = useState<MediaListing | null>(null);
  const [providers, setProviders] = useState<Provider[]>([]);
  const [pools, setPools] = useState<Pool[]>([]);
  const [draft, setDraft] = useState<AccountDraft | null>(null);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      setListing(listingOf(await gw.call(CALLS.mediaListAccounts, { Kind: kind })));
      setProviders(await gw.providers());
      setPools(await gw.pools());
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast, kind]);
  useEffect(() => {
    setListing(null);
    setDraft(null);
    void reload();
  }, [reload]);

  const act = async (call: string, payload: Record<string, Value>) => {
    try {
      await gw.call(call, payload);
      setFailure(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!draft) return;
    const made = requestOfDraft(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      await gw.call(made.create ? CALLS.mediaCreateAccount : CALLS.mediaUpdateAccount, made.payload);
      toast(t('media.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const shown = listing ?? EMPTY;
  const serving = servingOf(shown);
  const accountKind = kind === 'vision' ? null : kind;
  return (
    <section className="media" data-section="media" data-kind={kind} data-loaded={listing !== null}>
      <div className="row">
        <h2>{t('media.title')}</h2>
      </div>
      <div className="tabs media-tabs" role="tablist">
        {MEDIA_KINDS.map((k) => (
          <button
            key={k}
            role="tab"
            aria-selected={k === kind}
            className={k === kind ? 'tab active' : 'tab'}
            data-media-tab={k}
            onClick={() => setKind(k)}
          >
            {t(`media.kind.${k}`)}
          </button>
        ))}
      </div>
      <p className="hint">{t(accountKind ? 'media.hint' : 'media.hintVision')}</p>
      <div className="media-serving" data-serving={serving.by}>
        {serving.by === 'account' &&
          t('media.servedByAccount', { name: shown.items.find((a) => a.Id === serving.id)?.Name ?? serving.id })}
        {serving.by === 'binding' && t('media.servedByBinding', { provider: serving.provider, model: serving.model })}
        {serving.by === 'aggregator' && t('media.servedByPool', { pool: serving.pool })}
        {serving.by === 'none' && t('media.servedByNone')}
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {accountKind && (
        <>
          <div className="row">
            <h3>{t('media.accounts')}</h3>
            <span className="spacer" />
            <button
              data-action="new-media-account"
              onClick={() => {
                setProblem(null);
                setDraft(newDraft(accountKind));
              }}
            >
              {t('media.new')}
            </button>
          </div>
          {draft && (
            <form className="card media-form" data-form="media-account" onSubmit={(e) => void save(e)}>
              {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
              <label>
                {t('media.name')}
                <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
              </label>
              <label>
                {t('media.provider')}
                <select name="provider" value={draft.provider} onChange={(e) => setDraft({ ...draft, provider: e.target.value })}>
                  {[...new Set([...MEDIA_PROVIDERS[draft.kind], draft.provider])].map((p) => (
                    <option key={p} value={p}>
                      {p}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                {t('media.model')}
                <input
                  name="model"
                  value={draft.model}
                  placeholder={t('media.modelDefault')}
                  onChange={(e) => setDraft({ ...draft, model: e.target.value })}
                />
              </label>
              <label>
                {t('media.baseUrl')}
                <input
                  name="baseUrl"
                  value={draft.baseUrl}
                  placeholder={t('media.baseUrlDefault')}
                  onChange={(e) => setDraft({ ...draft, baseUrl: e.target.value })}
                />
              </label>
              <label>
                {t('media.proxy')}
                <input name="proxy" value={draft.proxy} onChange={(e) => setDraft({ ...draft, proxy: e.target.value })} />
              </label>
              <label>
                {t('media.key')}
                <input
                  name="key"
                  type="password"
                  autoComplete="off"
                  placeholder={draft.hasKey ? t('media.keyStored') : t('media.keyBorrowed')}
                  value={draft.key}
                  onChange={(e) => setDraft({ ...draft, key: e.target.value })}
                />
              </label>
              <div className="row">
                <button type="submit" data-action="save-media-account">
                  {t('media.save')}
                </button>
                <button
                  type="button"
                  onClick={() => {
                    setProblem(null);
                    setDraft(null);
                  }}
                >
                  {t('common.cancel')}
                </button>
              </div>
            </form>
          )}
          {listing?.items.length === 0 && (
            <p className="empty" data-empty="media">
              {t('media.none')}
            </p>
          )}
          <ul className="media-accounts">
            {shown.items.map((a) => {
              const active = serving.by === 'account' && serving.id === a.Id;
              return (
                <li key={a.Id} className="card media-account" data-account={a.Id} data-name={a.Name} data-active={active}>
                  <div className="row">
                    <strong className="media-account-name">{a.Name}</strong>
                    <span className="tag media-provider">{a.Provider}</span>
                    {a.Model && <code className="media-model">{a.Model}</code>}
                    <span className={`tag media-key${a.HasApiKey ? ' stored' : ''}`} data-key={a.HasApiKey}>
                      {t(a.HasApiKey ? 'media.keyBadge' : 'media.noKeyBadge')}
                    </span>
                    {active && <span className="tag media-active">{t('media.active')}</span>}
                  </div>
                  {(a.BaseUrl || a.Proxy) && (
                    <div className="media-endpoint">
                      {a.BaseUrl && <code>{a.BaseUrl}</code>}
                      {a.Proxy && <span className="media-proxy">{t('media.viaProxy', { proxy: a.Proxy })}</span>}
                    </div>
                  )}
                  <div className="row media-actions">
                    {!active && (
                      <button
                        data-action="activate-media-account"
                        onClick={() => void act(CALLS.mediaActivateAccount, { Kind: kind, Id: a.Id })}
                      >
                        {t('media.activate')}
                      </button>
                    )}
                    <button
                      data-action="edit-media-account"
                      onClick={() => {
                        setProblem(null);
                        setDraft(draftOf(a));
                      }}
                    >
                      {t('media.edit')}
                    </button>
                    <button className="danger" data-action="delete-media-account" onClick={() => setRemoving(a.Id)}>
                      {t('media.delete')}
                    </button>
                  </div>
                  {removing === a.Id && (
                    <Confirm
                      text={t('media.deleteConfirm', { name: a.Name })}
                      onYes={() => {
                        setRemoving(null);
                        void act(CALLS.mediaDeleteAccount, { Id: a.Id });
                      }}
                      onNo={() => setRemoving(null)}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      <label className="media-binding" data-binding-active={serving.by === 'binding' || serving.by === 'aggregator'}>
        {t(kind === 'vision' ? 'media.bindingVision' : 'media.binding')}
        <select
          name="binding"
          value={bindingChoice(shown)}
          onChange={(e) => void act(CALLS.mediaProviderModelSet, bindingRequest(kind, e.target.value))}
        >
          <option value="">{t('media.noBinding')}</option>
          {providers.flatMap((p) =>
            (p.Models ?? []).map((m) => (
              <option key={`${p.Name}/${m.Name}`} value={`model:${p.Name}/${m.Name}`}>
                {p.Name} / {m.Name}
              </option>
            )),
          )}
          {kind === 'vision' &&
            pools.map((p) => (
              <option key={p.Id} value={`pool:${p.Id}`}>
                {t('media.pool', { name: p.Name || p.Id })}
              </option>
            ))}
        </select>
      </label>
    </section>
  );
}

// The section as Settings shows it: to administrators only, who alone may
// change what serves each kind.
export function MediaSection() {
  const gw = useGateway();
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdministrator(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);
  return admin ? <MediaAccounts /> : null;
}
