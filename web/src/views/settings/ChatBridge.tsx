// The chat bridge, for administrators: bot accounts (name, provider, a
// write-only token, the allowed users, the API base, enabled; a disabled one
// can be enabled again), each with its connection, bot name and last error;
// the mounts (account, agent by name, mounted at) with unmount after a
// confirmation; and a picker that mounts an agent on an account that has
// none.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import {
  accountsOf,
  agentChoicesOf,
  CONNECTED,
  draftOf,
  freeAgents,
  mountsOf,
  newDraft,
  providerName,
  requestOfDraft,
  TELEGRAM,
  unmountedAccounts,
  type AgentChoice,
  type BotAccount,
  type BotDraft,
  type DraftProblem,
  type Mount,
} from './chatbridge_model';
import { isAdministrator } from './mcp_model';

// How often the accounts' connection is read again while the section shows.
const STATUS_EVERY_MS = 3000;

function ChatBridgeAccounts() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const toast = useToast();
  const [accounts, setAccounts] = useState<BotAccount[] | null>(null);
  const [mounts, setMounts] = useState<Mount[]>([]);
  const [agents, setAgents] = useState<AgentChoice[]>([]);
  const [draft, setDraft] = useState<BotDraft | null>(null);
  const [problem, setProblem] = useState<DraftProblem | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [unmounting, setUnmounting] = useState<string | null>(null);
  const [pickAccount, setPickAccount] = useState('');
  const [pickAgent, setPickAgent] = useState('');

  const reload = useCallback(async () => {
    try {
      setAccounts(accountsOf(await gw.call(CALLS.imStatus, {})));
      setMounts(mountsOf(await gw.call(CALLS.imRouteList, {})));
      setAgents(agentChoicesOf(await gw.agentListState()));
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);
  useEffect(() => {
    void reload();
    const timer = setInterval(() => {
      gw.call(CALLS.imStatus, {}).then(
        (v) => setAccounts(accountsOf(v)),
        () => undefined,
      );
    }, STATUS_EVERY_MS);
    return () => clearInterval(timer);
  }, [gw, reload]);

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
      await gw.call(made.create ? CALLS.imAccountCreate : CALLS.imAccountUpdate, made.payload);
      toast(t('im.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const accountName = (id: string) => accounts?.find((a) => a.Id === id)?.Name || id;
  const agentName = (id: string) => agents.find((a) => a.actorId === id)?.name || id;
  const mountedAt = (when: string) => {
    const d = new Date(when);
    return Number.isNaN(d.getTime()) ? when : d.toLocaleString(locale);
  };
  const openAccounts = unmountedAccounts(accounts ?? [], mounts);
  const openAgents = freeAgents(agents, mounts);
  const chosenAccount = openAccounts.some((a) => a.Id === pickAccount) ? pickAccount : (openAccounts[0]?.Id ?? '');
  const chosenAgent = openAgents.some((a) => a.actorId === pickAgent) ? pickAgent : (openAgents[0]?.actorId ?? '');

  return (
    <section className="chatbridge" data-section="chatbridge" data-loaded={accounts !== null}>
      <div className="row">
        <h2>{t('im.title')}</h2>
        <span className="spacer" />
        <button
          data-action="new-bot-account"
          onClick={() => {
            setProblem(null);
            setDraft(newDraft());
          }}
        >
          {t('im.new')}
        </button>
      </div>
      <p className="hint">{t('im.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {draft && (
        <form className="card chatbridge-form" data-form="bot-account" onSubmit={(e) => void save(e)}>
          {problem && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
          <label>
            {t('im.name')}
            <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <label>
            {t('im.provider')}
            <select name="provider" value={TELEGRAM} disabled={!!draft.id} onChange={() => undefined}>
              <option value={TELEGRAM}>{providerName(TELEGRAM)}</option>
            </select>
          </label>
          <label>
            {t('im.token')}
            <input
              name="token"
              type="password"
              autoComplete="off"
              placeholder={draft.hasToken ? t('im.tokenStored') : ''}
              value={draft.token}
              onChange={(e) => setDraft({ ...draft, token: e.target.value })}
            />
          </label>
          <label>
            {t('im.allowUsers')}
            <textarea
              name="allow"
              rows={3}
              placeholder={t('im.allowUsersHint')}
              value={draft.allowUsers}
              onChange={(e) => setDraft({ ...draft, allowUsers: e.target.value })}
            />
          </label>
          <label>
            {t('im.apiBase')}
            <input
              name="api-base"
              value={draft.apiBase}
              placeholder={t('im.apiBaseDefault')}
              onChange={(e) => setDraft({ ...draft, apiBase: e.target.value })}
            />
          </label>
          <div className="row">
            <button type="submit" data-action="save-bot-account">
              {t('im.save')}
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
        <p className="empty" data-empty="chatbridge">
          {t('im.none')}
        </p>
      )}
      <ul className="chatbridge-accounts">
        {(accounts ?? []).map((a) => (
          <li key={a.Id} className="card chatbridge-account" data-account={a.Id} data-name={a.Name} data-status={a.Status}>
            <div className="row">
              <strong className="chatbridge-name">{a.Name}</strong>
              <span className="tag chatbridge-provider">{providerName(a.Provider)}</span>
              <span className={`tag chatbridge-enabled${a.Enabled ? ' on' : ''}`}>
                {t(a.Enabled ? 'im.enabled' : 'im.disabled')}
              </span>
              {a.Enabled && (
                <span className={`tag chatbridge-status${a.Status === CONNECTED ? ' connected' : ''}`}>
                  {t(a.Status === CONNECTED ? 'im.connected' : 'im.disconnected')}
                </span>
              )}
              {a.BotUsername && <span className="chatbridge-bot">@{a.BotUsername}</span>}
            </div>
            <div className="chatbridge-details">
              <span className="chatbridge-token">{t(a.HasToken ? 'im.tokenBadge' : 'im.noToken')}</span>
              <span className="chatbridge-users">
                {a.AllowUsers.length ? t('im.allowed', { users: a.AllowUsers.join(', ') }) : t('im.nobodyAllowed')}
              </span>
              {a.ApiBase && <code className="chatbridge-api">{a.ApiBase}</code>}
            </div>
            {a.Enabled && a.Status !== CONNECTED && a.StatusDetail && (
              <p className="chatbridge-error" data-detail="status">
                {t('im.lastError', { error: a.StatusDetail })}
              </p>
            )}
            <div className="row chatbridge-actions">
              {!a.Enabled && (
                <button
                  data-action="enable-bot-account"
                  onClick={() => void act(CALLS.imAccountUpdate, { Id: a.Id, Enabled: true })}
                >
                  {t('im.enable')}
                </button>
              )}
              <button
                data-action="edit-bot-account"
                onClick={() => {
                  setProblem(null);
                  setDraft(draftOf(a));
                }}
              >
                {t('im.edit')}
              </button>
              <button className="danger" data-action="delete-bot-account" onClick={() => setRemoving(a.Id)}>
                {t('im.delete')}
              </button>
            </div>
            {removing === a.Id && (
              <Confirm
                text={t('im.deleteConfirm', { name: a.Name })}
                onYes={() => {
                  setRemoving(null);
                  void act(CALLS.imAccountDelete, { Id: a.Id });
                }}
                onNo={() => setRemoving(null)}
              />
            )}
          </li>
        ))}
      </ul>
      <h3>{t('im.mounts')}</h3>
      {mounts.length === 0 && (
        <p className="empty" data-empty="mounts">
          {t('im.noMounts')}
        </p>
      )}
      <ul className="chatbridge-mounts">
        {mounts.map((m) => (
          <li key={m.Id} className="card chatbridge-mount" data-mount={m.Id} data-agent={m.AgentActorId}>
            <div className="row">
              <span className="chatbridge-mount-account">{accountName(m.AccountId)}</span>
              <span aria-hidden="true">→</span>
              <strong className="chatbridge-mount-agent">{agentName(m.AgentActorId)}</strong>
              <span className="chatbridge-mounted-at">{t('im.mountedAt', { when: mountedAt(m.MountedAt) })}</span>
              <span className="spacer" />
              <button data-action="unmount" onClick={() => setUnmounting(m.Id)}>
                {t('im.unmount')}
              </button>
            </div>
            {unmounting === m.Id && (
              <Confirm
                text={t('im.unmountConfirm', { agent: agentName(m.AgentActorId), account: accountName(m.AccountId) })}
                onYes={() => {
                  setUnmounting(null);
                  void act(CALLS.imRouteDelete, { Id: m.Id });
                }}
                onNo={() => setUnmounting(null)}
              />
            )}
          </li>
        ))}
      </ul>
      {openAccounts.length > 0 && openAgents.length > 0 && (
        <div className="row chatbridge-picker" data-form="mount">
          <label>
            {t('im.account')}
            <select name="account" value={chosenAccount} onChange={(e) => setPickAccount(e.target.value)}>
              {openAccounts.map((a) => (
                <option key={a.Id} value={a.Id}>
                  {a.Name}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('im.agent')}
            <select name="agent" value={chosenAgent} onChange={(e) => setPickAgent(e.target.value)}>
              {openAgents.map((a) => (
                <option key={a.actorId} value={a.actorId}>
                  {a.name}
                </option>
              ))}
            </select>
          </label>
          <button
            data-action="mount"
            onClick={() => void act(CALLS.imRouteSet, { AccountId: chosenAccount, AgentActorId: chosenAgent })}
          >
            {t('im.mount')}
          </button>
        </div>
      )}
    </section>
  );
}

// The section as Settings shows it: to administrators only, who alone may
// change the accounts and mounts.
export function ChatBridgeSection() {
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
  return admin ? <ChatBridgeAccounts /> : null;
}
