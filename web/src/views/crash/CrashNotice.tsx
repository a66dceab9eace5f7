// The desktop window's crash notice: once the host reports a crash, when
// it happened and its error, until dismissed; at start, the same for a run
// before that ended uncleanly (killed, or a crash whose dialog never got
// its answer), with that run's last log lines behind a toggle. Outside the
// desktop window it shows nothing.
import { useContext, useEffect, useState } from 'react';
import { bootCrash, CRASH_EVENT, crashOf, PREVIOUS_RUN_UNCLEAN, type BootCrash, type CrashNotice as Crash } from '../../gateway/native_services';
import { useNativeHost } from '../../gateway/context';
import { I18n } from '../../i18n';

type Shown = (Crash & { previous: false }) | (BootCrash & { previous: true });

export function CrashNotice() {
  const { t, locale } = useContext(I18n);
  const host = useNativeHost();
  const [crash, setCrash] = useState<Shown | null>(null);
  useEffect(() => {
    if (!host) return;
    let live = true;
    const off = host.on(CRASH_EVENT, (d) => {
      const c = crashOf(d);
      setCrash(c ? { ...c, previous: false } : null);
    });
    bootCrash(host)
      .then((b) => {
        // A crash of this run, reported meanwhile, stays in front.
        if (live && b) setCrash((now) => now ?? { ...b, previous: true });
      })
      .catch(() => undefined);
    return () => {
      live = false;
      off();
    };
  }, [host]);
  if (!host || !crash) return null;
  const at = new Date(crash.time);
  const time = Number.isNaN(at.getTime()) ? crash.time : at.toLocaleString(locale);
  const error = crash.previous && crash.error === PREVIOUS_RUN_UNCLEAN ? t('crash.previousUnclean') : crash.error;
  return (
    <div
      className="crash-notice"
      role="alert"
      data-crash-time={crash.time}
      data-crash-kind={crash.previous ? 'previous-run' : 'this-run'}
    >
      <strong>{t(crash.previous ? 'crash.previousTitle' : 'crash.title')}</strong>
      <span>{t(crash.previous ? 'crash.previousBody' : 'crash.body', { time, error })}</span>
      {crash.previous && crash.logs.length > 0 && (
        <details className="crash-logs">
          <summary>{t('crash.previousLogs')}</summary>
          <pre>{crash.logs.map((l) => `${l.ts} ${l.level} ${l.msg}`).join('\n')}</pre>
        </details>
      )}
      <button type="button" data-action="crash-dismiss" onClick={() => setCrash(null)}>
        {t('crash.dismiss')}
      </button>
    </div>
  );
}
