// The desktop window's crash notice: once the host reports a crash, when
// it happened and its error, until dismissed. Outside the desktop window it
// shows nothing.
import { useContext, useEffect, useState } from 'react';
import { CRASH_EVENT, crashOf, type CrashNotice as Crash } from '../../gateway/native_services';
import { useNativeHost } from '../../gateway/context';
import { I18n } from '../../i18n';

export function CrashNotice() {
  const { t, locale } = useContext(I18n);
  const host = useNativeHost();
  const [crash, setCrash] = useState<Crash | null>(null);
  useEffect(() => {
    if (!host) return;
    return host.on(CRASH_EVENT, (d) => setCrash(crashOf(d) ?? null));
  }, [host]);
  if (!host || !crash) return null;
  const at = new Date(crash.time);
  const time = Number.isNaN(at.getTime()) ? crash.time : at.toLocaleString(locale);
  return (
    <div className="crash-notice" role="alert" data-crash-time={crash.time}>
      <strong>{t('crash.title')}</strong>
      <span>{t('crash.body', { time, error: crash.error })}</span>
      <button type="button" data-action="crash-dismiss" onClick={() => setCrash(null)}>
        {t('crash.dismiss')}
      </button>
    </div>
  );
}
