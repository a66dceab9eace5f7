// Model settings: the providers (add, edit, test against the provider's
// model list) and the pools with their units. A stored key is never shown
// back: the form leaves the key empty and sends the hidden marker, which
// keeps the stored one.
import { useCallback, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { HIDDEN_KEY, type Pool, type Provider } from '../../gateway/api';
import { useT } from '../../i18n';
import { errorText, useToast } from '../../ui/toasts';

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
  const t = useT();
  const toast = useToast();
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const [pools, setPools] = useState<Pool[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);

  const reload = useCallback(async () => {
    try {
      const ps = await gw.providers();
      const list = await gw.pools();
      const full = await Promise.all(list.map((p) => gw.pool(p.Id).catch(() => p)));
      setProviders(ps);
      setPools(full);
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
      setDraft(null);
    } catch (err) {
      toast(errorText(err));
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
      if (names.length && !draft.models.trim()) setDraft({ ...draft, models: names.join('\n') });
    } catch (err) {
      toast(errorText(err));
    }
  };

  return (
    <div className="settings" data-view="settings">
      <div className="row">
        <h2>{t('models.title')}</h2>
        <span className="spacer" />
        <button data-action="new-provider" onClick={() => setDraft({ ...EMPTY })}>
          {t('models.new')}
        </button>
      </div>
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
            <button type="submit">{t('models.save')}</button>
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
              <span className="spacer" />
              <button data-action="edit" onClick={() => setDraft(draftOf(p))}>
                {t('models.edit')}
              </button>
            </div>
            <ul className="models">
              {(p.Models ?? []).map((m) => (
                <li key={m.Name}>{m.Name}</li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
      <h2>{t('models.pools')}</h2>
      <ul className="pools">
        {pools.map((p) => (
          <li key={p.Id} className="card" data-pool={p.Id}>
            <strong>{p.Name || p.Id}</strong> {p.Id === 'system' && <span className="tag">{t('models.automatic')}</span>}
            <ul>
              {(p.Units ?? []).map((u) => (
                <li key={u.Id} data-unit={`${u.ProviderName}/${u.Model}`}>
                  {u.ProviderName} / {u.Model}
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
    </div>
  );
}
