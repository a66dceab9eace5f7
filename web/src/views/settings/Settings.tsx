// Model settings: the providers (add, edit, test against the provider's
// model list) and the pools with their units, each provider and unit with
// its health, and a provider's cooldown or disabled state ended on demand.
// A failed action is said in the view until the next one succeeds. A stored key is never shown
// back: the form leaves the key empty and sends the hidden marker, which
// keeps the stored one. Below them, the prices each model call is
// charged at.
import { useCallback, useContext, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { HIDDEN_KEY, type Pool, type Provider, type UnitHealth } from '../../gateway/api';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import { AUTOMATIC_POOL, HEALTHY, healthText, providerHealth, unitHealth, type Health } from './model';
import { Prices } from './Prices';
import { LanguageServers } from './LanguageServers';
import { McpSection } from './McpServers';
import { WebSearchSection } from './WebSearch';
import { VoiceSection } from './Voice';
import { MediaSection } from './Media';
import { CookieBridgeSection } from './CookieBridge';
import { ChatBridgeSection } from './ChatBridge';
import { AppDataSection } from './AppData';
import { TunnelsSection } from './Tunnels';
import { CloudAccountSection } from './CloudAccount';
import { ThemeSection } from './Theme';

// A provider's or a unit's health, by its state for the browser test.
function HealthTag({ health }: { health: Health }) {
  const { t, locale } = useContext(I18n);
  return (
    <span className="health" data-health={health.state}>
      {healthText(health, t, locale)}
    </span>
  );
}

interface Draft {
  previous: string;
  name: string;
  kind: string;
  endpoint: string;
  key: string;
  hasKey: boolean;
  models: string;
}

const EMPTY: Draft = { previous: '', name: '', kind: 'openai', endpoint: '', key: '', hasKey: false, models: '' };
const KINDS = ['openai', 'anthropic', 'gemini', 'ollama'];

function draftOf(p: Provider): Draft {
  return {
    previous: p.Name,
    name: p.Name,
    kind: p.Kind,
    endpoint: p.Endpoint,
    key: '',
    hasKey: !!p.HasAuthToken,
    models: (p.Models ?? []).map((m) => m.Name).join('\n'),
  };
}

export function Settings() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const [pools, setPools] = useState<Pool[]>([]);
  const [units, setUnits] = useState<UnitHealth[]>([]);
  // What the user's last action here failed with: said in the view until
  // an action succeeds.
  const [failure, setFailure] = useState<unknown>(null);
  const failed = (e: unknown) => {
    if (errorText(e)) setFailure(e);
  };
  const [draft, setDraft] = useState<Draft | null>(null);

  const reload = useCallback(async () => {
    try {
      const ps = await gw.providers();
      const list = await gw.pools();
      const full = await Promise.all(list.map((p) => gw.pool(p.Id).catch(() => p)));
      const health = await gw.unitHealth();
      setProviders(ps);
      setPools(full);
      setUnits(health);
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);
  useEffect(() => void reload(), [reload]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!draft) return;
    const models = draft.models
      .split('\n')
      .map((s) => s.trim())
      .filter((s) => s)
      .map((Name) => ({ Name }));
    try {
      await gw.configureProvider({
        Name: draft.name.trim(),
        ...(draft.previous && draft.previous !== draft.name.trim() ? { PreviousName: draft.previous } : {}),
        Kind: draft.kind,
        Endpoint: draft.endpoint.trim(),
        ...(draft.key ? { AuthToken: draft.key } : draft.hasKey ? { AuthToken: HIDDEN_KEY } : {}),
        Models: models,
      });
      toast(t('models.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      failed(err);
    }
    await reload();
  };

  const test = async () => {
    if (!draft) return;
    try {
      const names = await gw.fetchModels({
        Name: draft.name.trim(),
        Kind: draft.kind,
        Endpoint: draft.endpoint.trim(),
        ...(draft.key ? { AuthToken: draft.key } : draft.hasKey ? { AuthToken: HIDDEN_KEY } : {}),
      });
      toast(t('models.testOk', { n: names.length }), 'info');
      setFailure(null);
      if (names.length && !draft.models.trim()) setDraft({ ...draft, models: names.join('\n') });
    } catch (err) {
      failed(err);
    }
  };

  const resetHealth = async (name: string) => {
    try {
      await gw.resetProviderHealth(name);
      setFailure(null);
    } catch (err) {
      failed(err);
    }
    await reload();
  };

  return (
    <div className="settings" data-view="settings">
      <ThemeSection />
      <div className="row">
        <h2>{t('models.title')}</h2>
        <span className="spacer" />
        <button data-action="new-provider" onClick={() => setDraft({ ...EMPTY })}>
          {t('models.new')}
        </button>
      </div>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {draft && (
        <form className="card provider-form" onSubmit={save} data-form="provider">
          <label>
            {t('models.name')}
            <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <label>
            {t('models.kind')}
            <select name="kind" value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value })}>
              {KINDS.map((k) => (
                <option key={k} value={k}>
                  {k}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('models.endpoint')}
            <input
              name="endpoint"
              value={draft.endpoint}
              onChange={(e) => setDraft({ ...draft, endpoint: e.target.value })}
            />
          </label>
          <label>
            {t('models.key')}
            <input
              name="key"
              type="password"
              autoComplete="off"
              placeholder={draft.hasKey ? t('models.keyStored') : ''}
              value={draft.key}
              onChange={(e) => setDraft({ ...draft, key: e.target.value })}
            />
          </label>
          <label>
            {t('models.models')}
            <textarea
              name="models"
              rows={3}
              value={draft.models}
              onChange={(e) => setDraft({ ...draft, models: e.target.value })}
            />
          </label>
          <div className="row">
            <button type="submit" data-guide-id="settings.save" data-user-only="true">
              {t('models.save')}
            </button>
            <button type="button" data-action="test" onClick={() => void test()}>
              {t('models.test')}
            </button>
            <button type="button" onClick={() => setDraft(null)}>
              {t('common.cancel')}
            </button>
          </div>
        </form>
      )}
      {providers?.length === 0 && <p className="empty">{t('models.none')}</p>}
      <ul className="providers">
        {providers?.map((p) => (
          <li key={p.Name} className="card" data-provider={p.Name}>
            <div className="row">
              <strong>{p.Name}</strong>
              <span className="kind">{p.Kind}</span>
              <code>{p.Endpoint}</code>
              <span className="key">{p.HasAuthToken ? HIDDEN_KEY : ''}</span>
              <HealthTag health={providerHealth(p)} />
              <span className="spacer" />
              {providerHealth(p).state !== HEALTHY && (
                <button data-action="reset-health" onClick={() => void resetHealth(p.Name)}>
                  {t('models.resetHealth')}
                </button>
              )}
              <button data-action="edit" onClick={() => setDraft(draftOf(p))}>
                {t('models.edit')}
              </button>
            </div>
            <ul className="models">
              {(p.Models ?? []).map((m) => (
                <li key={m.Name} data-model={m.Name}>
                  {m.Name} <HealthTag health={unitHealth(units, p.Name, m.Name)} />
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
      <h2>{t('models.pools')}</h2>
      <ul className="pools">
        {pools.map((p) => (
          <li key={p.Id} className="card" data-pool={p.Id}>
            <strong className="pool-name">{p.Id === AUTOMATIC_POOL ? t('models.systemPool') : p.Name || p.Id}</strong>{' '}
            {p.Id === AUTOMATIC_POOL && <span className="tag">{t('models.automatic')}</span>}
            <ul>
              {(p.Units ?? []).map((u) => (
                <li key={`${u.ProviderName}/${u.Model}`} data-unit={`${u.ProviderName}/${u.Model}`}>
                  {u.ProviderName} / {u.Model} <HealthTag health={unitHealth(units, u.ProviderName, u.Model)} />
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
      <Prices />
      <LanguageServers />
      <McpSection />
      <WebSearchSection />
      <VoiceSection />
      <MediaSection />
      <CookieBridgeSection />
      <ChatBridgeSection />
      <AppDataSection />
      <TunnelsSection />
      <CloudAccountSection />
    </div>
  );
}
