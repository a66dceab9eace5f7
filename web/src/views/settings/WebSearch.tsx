// Web search accounts, for administrators: each account with its provider,
// whether a key is stored, its endpoint and whether it is the active one; a
// form that adds or edits one with a write-only key; activate, and delete
// with a confirmation. With no account, searches borrow a key from a
// matching model provider, which the hint says.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import { isAdministrator } from './mcp_model';
import {
  accountsOf,
  draftOf,
  newDraft,
  providersOf,
  requestOfDraft,
  type AccountDraft,
  type SearchAccount,
  type SearchProvider,
} from './websearch_model';

function WebSearchAccounts() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [accounts, setAccounts] = useState<SearchAccount[] | null>(null);
  const [activeId, setActiveId] = useState('');
  const [providers, setProviders] = useState<SearchProvider[]>([]);
  const [draft, setDraft] = useState<AccountDraft | null>(null);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const listed = accountsOf(await gw.call(CALLS.webSearchAccountList, {}));
      setAccounts(listed.items);
      setActiveId(listed.activeId);
      setProviders(providersOf(await gw.call(CALLS.webSearchProviderList, {})));
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);
  useEffect(() => void reload(), [reload]);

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
      await gw.call(made.create ? CALLS.webSearchAccountCreate : CALLS.webSearchAccountUpdate, made.payload);
      toast(t('websearch.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const providerName = (id: string) => providers.find((p) => p.Id === id)?.Name || id;

  return (
    <section className="websearch" data-section="websearch" data-loaded={accounts !== null}>
      <div className="row">
        <h2>{t('websearch.title')}</h2>
        <span className="spacer" />
        <button
          data-action="new-search-account"
          onClick={() => {
            setProblem(null);
            setDraft(newDraft(providers[0]?.Id));
          }}
        >
          {t('websearch.new')}
        </button>
      </div>
      <p className="hint">{t('websearch.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {draft && (
        <form className="card websearch-form" data-form="search-account" onSubmit={(e) => void save(e)}>
          {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
          <label>
            {t('websearch.name')}
            <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <label>
            {t('websearch.provider')}
            <select
              name="provider"
              value={draft.provider}
              onChange={(e) => setDraft({ ...draft, provider: e.target.value })}
            >
              {providers.map((p) => (
                <option key={p.Id} value={p.Id}>
                  {p.Name || p.Id}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('websearch.key')}
            <input
              name="key"
              type="password"
              autoComplete="off"
              placeholder={draft.hasKey ? t('websearch.keyStored') : t('websearch.keyBorrowed')}
              value={draft.key}
              onChange={(e) => setDraft({ ...draft, key: e.target.value })}
            />
          </label>
          <label>
            {t('websearch.endpoint')}
            <input
              name="endpoint"
              value={draft.endpoint}
              placeholder={t('websearch.endpointDefault')}
              onChange={(e) => setDraft({ ...draft, endpoint: e.target.value })}
            />
          </label>
          <div className="row">
            <button type="submit" data-action="save-search-account">
              {t('websearch.save')}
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
      {accounts?.length === 0 && (
        <p className="empty" data-empty="websearch">
          {t('websearch.none')}
        </p>
      )}
      <ul className="websearch-accounts">
        {(accounts ?? []).map((a) => (
          <li
            key={a.Id}
            className="card websearch-account"
            data-account={a.Id}
            data-name={a.Name}
            data-active={a.Id === activeId}
          >
            <div className="row">
              <strong className="websearch-name">{a.Name}</strong>
              <span className="tag websearch-provider">{providerName(a.Provider)}</span>
              <span className={`tag websearch-key${a.HasApiKey ? ' stored' : ''}`} data-key={a.HasApiKey}>
                {t(a.HasApiKey ? 'websearch.keyBadge' : 'websearch.noKeyBadge')}
              </span>
              {a.Id === activeId && <span className="tag websearch-active">{t('websearch.active')}</span>}
            </div>
            {a.Endpoint && (
              <div className="websearch-endpoint">
                <code>{a.Endpoint}</code>
              </div>
            )}
            <div className="row websearch-actions">
              {a.Id !== activeId && (
                <button data-action="activate" onClick={() => void act(CALLS.webSearchAccountActivate, { Id: a.Id })}>
                  {t('websearch.activate')}
                </button>
              )}
              <button
                data-action="edit-search-account"
                onClick={() => {
                  setProblem(null);
                  setDraft(draftOf(a));
                }}
              >
                {t('websearch.edit')}
              </button>
              <button className="danger" data-action="delete-search-account" onClick={() => setRemoving(a.Id)}>
                {t('websearch.delete')}
              </button>
            </div>
            {removing === a.Id && (
              <Confirm
                text={t('websearch.deleteConfirm', { name: a.Name })}
                onYes={() => {
                  setRemoving(null);
                  void act(CALLS.webSearchAccountDelete, { Id: a.Id });
                }}
                onNo={() => setRemoving(null)}
              />
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

// The section as Settings shows it: to administrators only, who alone may
// change the accounts.
export function WebSearchSection() {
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
  return admin ? <WebSearchAccounts /> : null;
}
