// The Extensions page: the linked cloud account (name, picture, token
// expiry; sync and unlink), the cloud content store (search, type filter,
// pages, an item's detail with its manifest, and an install that shows its
// risks before it is confirmed), the plug-in store's index with each
// version's compatibility and its installs, and the store's settings with a
// write-only token.
import { useCallback, useContext, useEffect, useState } from 'react';
import { EXT_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { NoStore, presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  CONTENT_TYPES,
  CONTENT_TYPE_KEYS,
  accountOf,
  linkRequestOf,
  manifestText,
  riskOf,
  searchRequest,
  searchResultOf,
  settingsRequest,
  storeIndexOf,
  storeIsSetUp,
  storeSettingsOf,
  type Account,
  type ContentItem,
  type Risk,
  type SearchForm,
  type SearchResult,
  type StoreIndex,
  type StoreSettings,
} from './model';

// The desktop window hands the signed-in account over in this event.
const CLOUD_LOGIN_EVENT = 'cloud-login:token';

function AccountChip() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [account, setAccount] = useState<Account | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [asking, setAsking] = useState(false);

  const reload = useCallback(async () => {
    try {
      setAccount(accountOf(await gw.call(EXT_CALLS.cloudStatus, {})));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);

  useEffect(() => {
    void reload();
    const onLogin = (e: Event) => {
      const req = linkRequestOf((e as CustomEvent).detail);
      if (!req) return;
      gw.call(EXT_CALLS.cloudLink, req).then(
        (v) => setAccount(accountOf(v)),
        (err: unknown) => setError(err),
      );
    };
    window.addEventListener(CLOUD_LOGIN_EVENT, onLogin);
    return () => window.removeEventListener(CLOUD_LOGIN_EVENT, onLogin);
  }, [gw, reload]);

  const act = (call: string) => async () => {
    try {
      const v = await gw.call(call, {});
      if (call === EXT_CALLS.cloudSync) setAccount(accountOf(v));
      else await reload();
      setError(null);
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section className="ext-account" data-linked={account?.linked ?? false} data-loaded={account !== null}>
      <h3>{t('ext.accountTitle')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      {account && !account.linked && <p className="hint">{t('ext.signInHint')}</p>}
      {account?.linked && (
        <div className="ext-chip">
          {account.avatarUrl && <img className="ext-avatar" src={account.avatarUrl} alt="" />}
          <span className="ext-name" data-account={account.accountId}>
            {account.displayName || account.accountId}
          </span>
          <span className="ext-expiry">
            {account.expiresAt ? t('ext.tokenUntil', { time: account.expiresAt }) : t('ext.tokenNoExpiry')}
          </span>
          <button data-action="cloud-sync" onClick={act(EXT_CALLS.cloudSync)}>
            {t('ext.sync')}
          </button>
          <button data-action="cloud-unlink" onClick={() => setAsking(true)}>
            {t('ext.unlink')}
          </button>
          {asking && (
            <Confirm
              text={t('ext.unlinkConfirm')}
              onYes={() => {
                setAsking(false);
                void act(EXT_CALLS.cloudUnlink)();
              }}
              onNo={() => setAsking(false)}
            />
          )}
        </div>
      )}
    </section>
  );
}

function RiskDialog({ risk, onConfirm, onCancel, busy }: { risk: Risk; onConfirm: () => void; onCancel: () => void; busy: boolean }) {
  const { t } = useContext(I18n);
  return (
    <div className="ext-risk" role="dialog" aria-label={t('ext.riskTitle')} data-risk={risk.type}>
      <strong>{t('ext.riskTitle')}</strong>
      <dl>
        <dt>{t('ext.riskType')}</dt>
        <dd>{CONTENT_TYPE_KEYS[risk.type] ? t(CONTENT_TYPE_KEYS[risk.type]!) : risk.type}</dd>
        <dt>{t('ext.riskDigest')}</dt>
        <dd data-digest={risk.sha256Verified}>{risk.sha256Verified ? t('ext.digestVerified') : t('ext.digestNotVerified')}</dd>
        <dt>{t('ext.riskSignature')}</dt>
        <dd data-signature={risk.signaturePresent}>
          {risk.signaturePresent ? t('ext.signatureUnverified') : t('ext.signatureNone')}
        </dd>
        {risk.entryPoint && (
          <>
            <dt>{t('ext.riskEntryPoint')}</dt>
            <dd className="mono">{risk.entryPoint}</dd>
          </>
        )}
      </dl>
      <ul className="ext-warnings">
        {risk.warnings.map((w) => (
          <li key={w}>{w}</li>
        ))}
      </ul>
      <button className="primary" data-action="risk-confirm" disabled={busy} onClick={onConfirm}>
        {t('ext.confirmInstall')}
      </button>
      <button data-action="risk-cancel" onClick={onCancel}>
        {t('common.cancel')}
      </button>
    </div>
  );
}

function ContentStore() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [form, setForm] = useState<SearchForm>({ query: '', type: '', page: 1 });
  const [result, setResult] = useState<SearchResult | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [detail, setDetail] = useState<{ item: ContentItem; manifest: string } | null>(null);
  const [risk, setRisk] = useState<{ slug: string; risk: Risk } | null>(null);
  const [busy, setBusy] = useState(false);
  const [installed, setInstalled] = useState('');

  // The first listing is the page's own doing, not the user's: a store it
  // cannot reach then is a note, not a failure; the user's searches say why
  // they failed.
  const [unreachable, setUnreachable] = useState(false);
  const search = useCallback(
    async (f: SearchForm, first = false) => {
      try {
        setResult(searchResultOf(await gw.call(EXT_CALLS.contentSearch, searchRequest(f))));
        setError(null);
        setUnreachable(false);
      } catch (e) {
        if (first) setUnreachable(true);
        else setError(e);
      }
    },
    [gw],
  );
  useEffect(() => void search({ query: '', type: '', page: 1 }, true), [search]);

  const open = async (slug: string) => {
    try {
      const v = (await gw.call(EXT_CALLS.contentDetail, { Slug: slug })) as Record<string, unknown>;
      setDetail({ item: searchResultOf({ Items: [v['Item']] }).items[0]!, manifest: manifestText(String(v['Manifest'] ?? '')) });
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  const install = async (slug: string, confirm: boolean) => {
    setBusy(true);
    try {
      const v = riskOf(await gw.call(EXT_CALLS.contentInstall, { Slug: slug, Confirm: confirm }));
      if (confirm) {
        setRisk(null);
        setInstalled(slug);
      } else {
        setRisk({ slug, risk: v });
      }
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const go = (f: SearchForm) => {
    setForm(f);
    void search(f);
  };

  return (
    <section className="ext-content" data-loaded={result !== null}>
      <h3>{t('ext.contentTitle')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      {unreachable && error === null && (
        <p className="muted" data-note="content-unreachable">
          {t('ext.contentUnreachable')}
        </p>
      )}
      <form
        className="ext-search"
        onSubmit={(e) => {
          e.preventDefault();
          go({ ...form, page: 1 });
        }}
      >
        <input
          name="content-query"
          value={form.query}
          placeholder={t('ext.searchPlaceholder')}
          onChange={(e) => setForm({ ...form, query: e.target.value })}
        />
        <select name="content-type" value={form.type} onChange={(e) => go({ ...form, type: e.target.value, page: 1 })}>
          <option value="">{t('ext.anyType')}</option>
          {CONTENT_TYPES.map((c) => (
            <option key={c} value={c}>
              {t(CONTENT_TYPE_KEYS[c]!)}
            </option>
          ))}
        </select>
        <button type="submit">{t('ext.search')}</button>
      </form>
      {result && result.items.length === 0 && <p className="empty">{t('ext.noContent')}</p>}
      <ul className="ext-list">
        {result?.items.map((it) => (
          <li key={it.slug} data-slug={it.slug}>
            <button className="link" data-action="content-open" onClick={() => void open(it.slug)}>
              {it.name}
            </button>
            <span className="ext-type">{CONTENT_TYPE_KEYS[it.type] ? t(CONTENT_TYPE_KEYS[it.type]!) : it.type}</span>
            <span className="ext-version">{it.version}</span>
            {installed === it.slug && (
              <span className="ext-installed" data-installed={it.slug}>
                {t('ext.installed')}
              </span>
            )}
            <button data-action="content-install" disabled={busy} onClick={() => void install(it.slug, false)}>
              {t('ext.install')}
            </button>
          </li>
        ))}
      </ul>
      {result && result.pages > 1 && (
        <div className="ext-pages">
          <button disabled={form.page <= 1} onClick={() => go({ ...form, page: form.page - 1 })}>
            {t('ext.prev')}
          </button>
          <span>{t('ext.pageOf', { page: String(form.page), pages: String(result.pages) })}</span>
          <button disabled={form.page >= result.pages} onClick={() => go({ ...form, page: form.page + 1 })}>
            {t('ext.next')}
          </button>
        </div>
      )}
      {detail && (
        <aside className="ext-detail" data-detail={detail.item.slug}>
          <strong>{detail.item.name}</strong> <span>{detail.item.version}</span>
          {detail.item.description && <p>{detail.item.description}</p>}
          <p className="mono">{t('ext.sha256', { digest: detail.item.sha256 })}</p>
          {detail.manifest && <pre className="mono ext-manifest">{detail.manifest}</pre>}
          <button onClick={() => setDetail(null)}>{t('ext.close')}</button>
        </aside>
      )}
      {risk && (
        <RiskDialog
          risk={risk.risk}
          busy={busy}
          onConfirm={() => void install(risk.slug, true)}
          onCancel={() => setRisk(null)}
        />
      )}
    </section>
  );
}

function PluginStore() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [index, setIndex] = useState<StoreIndex | null>(null);
  const [settings, setSettings] = useState<StoreSettings | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState('');
  const [form, setForm] = useState({ baseUrl: '', channel: '', key: '', token: '' });

  const reload = useCallback(async () => {
    try {
      const got = storeSettingsOf(await gw.call(EXT_CALLS.storeConfigGet, {}));
      setSettings(got);
      if (!storeIsSetUp(got)) {
        setIndex(null);
        setError(new NoStore());
        return;
      }
      setIndex(storeIndexOf(await gw.call(EXT_CALLS.storeIndex, {})));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);
  useEffect(() => void reload(), [reload]);

  const install = async (kind: string, slug: string, version?: string) => {
    try {
      await gw.call(EXT_CALLS.storeInstall, version ? { Kind: kind, Slug: slug, Version: version } : { Kind: kind, Slug: slug });
      setDone(slug);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    try {
      const saved = storeSettingsOf(await gw.call(EXT_CALLS.storeConfigSet, settingsRequest(form)));
      setSettings(saved);
      setForm({ baseUrl: '', channel: '', key: '', token: '' });
      if (!storeIsSetUp(saved)) {
        setError(new NoStore());
        return;
      }
      setIndex(storeIndexOf(await gw.call(EXT_CALLS.storeIndex, {})));
      setError(null);
    } catch (err) {
      setError(err);
    }
  };

  return (
    <section className="ext-store" data-loaded={index !== null}>
      <h3>{t('ext.storeTitle')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      <ul className="ext-list">
        {index?.store.map((p) => (
          <li key={p.slug} data-store-slug={p.slug}>
            <strong>{p.name}</strong> <span className="ext-publisher">{p.publisher}</span>
            {done === p.slug && <span className="ext-installed">{t('ext.installed')}</span>}
            <ul className="ext-versions">
              {p.versions.map((v) => (
                <li key={v.version} data-version={v.version} data-compatible={v.compatible}>
                  <span className="ext-version">{v.version}</span>
                  <span className={v.compatible ? 'badge ok' : 'badge bad'}>
                    {v.compatible ? t('ext.compatible') : t('ext.incompatible')}
                  </span>
                  {!v.compatible && <span className="ext-reason">{v.reason}</span>}
                  {v.compatible && (
                    <button data-action="store-install" onClick={() => void install('store', p.slug, v.version)}>
                      {t('ext.install')}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
      {index && index.community.length > 0 && <h4>{t('ext.communityTitle')}</h4>}
      <ul className="ext-list">
        {index?.community.map((c) => (
          <li key={c.slug} data-community-slug={c.slug} data-compatible={c.compatible}>
            <strong>{c.name}</strong> <span className="mono">{c.commit}</span>
            <span className={c.compatible ? 'badge ok' : 'badge bad'}>
              {c.compatible ? t('ext.compatible') : t('ext.incompatible')}
            </span>
            {!c.compatible && <span className="ext-reason">{c.reason}</span>}
            {done === c.slug && <span className="ext-installed">{t('ext.installed')}</span>}
            {c.compatible && (
              <button data-action="community-install" onClick={() => void install('community', c.slug)}>
                {t('ext.buildInstall')}
              </button>
            )}
          </li>
        ))}
      </ul>
      <form className="ext-settings" onSubmit={(e) => void save(e)}>
        <h4>{t('ext.settingsTitle')}</h4>
        <label>
          {t('ext.baseUrl')}
          <input name="store-base-url" placeholder={settings?.baseUrl ?? ''} value={form.baseUrl} onChange={(e) => setForm({ ...form, baseUrl: e.target.value })} />
        </label>
        <label>
          {t('ext.channel')}
          <select name="store-channel" value={form.channel || settings?.channel || 'dev'} onChange={(e) => setForm({ ...form, channel: e.target.value })}>
            <option value="dev">{t('ext.channelDev')}</option>
            <option value="production">{t('ext.channelProduction')}</option>
          </select>
        </label>
        <label>
          {t('ext.productionKey')}
          <input name="store-key" placeholder={settings?.hasKey ? t('ext.secretSet') : ''} value={form.key} onChange={(e) => setForm({ ...form, key: e.target.value })} />
        </label>
        <label>
          {t('ext.token')}
          <input
            name="store-token"
            type="password"
            autoComplete="off"
            placeholder={settings?.hasToken ? t('ext.secretSet') : t('ext.tokenNone')}
            value={form.token}
            onChange={(e) => setForm({ ...form, token: e.target.value })}
          />
        </label>
        <button type="submit">{t('ext.save')}</button>
      </form>
    </section>
  );
}

export function Extensions() {
  const { t } = useContext(I18n);
  return (
    <section className="extensions">
      <h2>{t('ext.title')}</h2>
      <AccountChip />
      <ContentStore />
      <PluginStore />
    </section>
  );
}
