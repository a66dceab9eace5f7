// The update banner of the desktop window: a newer release offered with
// Download and Dismiss, the download's progress, and once the installer is
// verified, Install and "Show in folder". Outside the desktop window it
// shows nothing.
import { useContext, useEffect, useMemo, useState } from 'react';
import { nativeHost } from '../../gateway/native_host';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { bannerOf, statusOf, UPDATE_EVENT, type UpdateStatus } from './model';

export function UpdateBanner() {
  const { t } = useContext(I18n);
  const host = useMemo(() => nativeHost(), []);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    if (!host) return;
    const off = host.on(UPDATE_EVENT, (d) => setStatus(statusOf(d)));
    host.request('update.status').catch(() => {});
    return off;
  }, [host]);

  if (!host || !status) return null;
  const banner = bannerOf(status, dismissed);
  if (banner.kind === 'none') return null;
  // A download answers once it has ended, however long that takes.
  const run = (method: string) => () => {
    setError(null);
    host.request(method, {}, method === 'update.download' ? { timeoutMs: 0 } : {}).catch((e: unknown) => setError(e));
  };
  return (
    <div className="update-banner" role="status" data-update={banner.kind}>
      {banner.kind === 'available' && <span>{t('update.available', { version: banner.version })}</span>}
      {banner.kind === 'downloading' && (
        <>
          <span>{t('update.downloading', { version: banner.version })}</span>
          <progress max={100} value={banner.progress} data-progress={banner.progress} />
        </>
      )}
      {banner.kind === 'ready' && <span>{t('update.ready', { version: banner.version })}</span>}
      {banner.kind === 'failed' && <span>{t('update.failed')}</span>}
      {(banner.kind === 'available' || banner.kind === 'failed') && (
        <button data-action="update-download" onClick={run('update.download')}>
          {t('update.download')}
        </button>
      )}
      {banner.kind === 'ready' && (
        <>
          <button data-action="update-install" onClick={run('update.install')}>
            {t('update.install')}
          </button>
          <button data-action="update-reveal" onClick={run('update.reveal')}>
            {t('update.reveal')}
          </button>
        </>
      )}
      {banner.kind !== 'downloading' && (
        <button
          data-action="update-dismiss"
          onClick={() => {
            setDismissed(true);
            run('update.dismiss')();
          }}
        >
          {t('update.dismiss')}
        </button>
      )}
      {error !== null && <Notice error={presentError(error, t)} />}
    </div>
  );
}
