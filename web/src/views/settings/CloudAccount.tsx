// Settings › Account: the linked cloud account, and in the desktop window
// "Link cloud account", which opens the cloud login in the user's own
// browser; the host hands the signed-in account back as "cloud-login:token"
// and the page links it with the cloud account service, then shows it.
import { useCallback, useContext, useEffect, useMemo, useState } from 'react';
import { EXT_CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { nativeHost } from '../../gateway/native_host';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { linkedAccountOf, loginLinkRequest, type LinkedAccount } from './account_model';

const CLOUD_LOGIN_EVENT = 'cloud-login:token';

export function CloudAccountSection() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const host = useMemo(() => nativeHost(), []);
  const [account, setAccount] = useState<LinkedAccount | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [waiting, setWaiting] = useState(false);

  const reload = useCallback(async () => {
    try {
      setAccount(linkedAccountOf(await gw.call(EXT_CALLS.cloudStatus, {})));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);

  useEffect(() => {
    void reload();
    if (!host) return;
    return host.on(CLOUD_LOGIN_EVENT, (detail) => {
      const req = loginLinkRequest(detail);
      if (!req) return;
      setWaiting(false);
      gw.call(EXT_CALLS.cloudLink, req).then(
        (v) => {
          setAccount(linkedAccountOf(v));
          setError(null);
        },
        (e: unknown) => setError(e),
      );
    });
  }, [gw, host, reload]);

  const link = () => {
    if (!host) return;
    setError(null);
    setWaiting(true);
    host.request('login.open').catch((e: unknown) => {
      setWaiting(false);
      setError(e);
    });
  };

  return (
    <section className="cloud-account" data-section="account" data-linked={account?.linked ?? false}>
      <h2>{t('account.title')}</h2>
      {error !== null && <Notice error={presentError(error, t)} />}
      {account?.linked ? (
        <p className="cloud-account-name" data-account={account.accountId}>
          {t('account.linkedAs', { name: account.displayName || account.accountId })}
        </p>
      ) : (
        <p className="hint">{host ? t('account.notLinked') : t('account.desktopOnly')}</p>
      )}
      {host && (
        <button data-action="link-cloud-account" onClick={link} disabled={waiting}>
          {waiting ? t('account.waiting') : t('account.link')}
        </button>
      )}
    </section>
  );
}
