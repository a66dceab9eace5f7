// A plug-in's captured log lines (backend and panel console), how many the
// ring dropped, and the verdict on its process.
import { useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { logsOf, type PluginLogs as Logs } from './model';

export function PluginLogs({ pluginId }: { pluginId: string }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [logs, setLogs] = useState<Logs | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [round, setRound] = useState(0);

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.pluginLogs, { PluginId: pluginId, Limit: 200 }, { signal: ctl.signal })
      .then((resp) => {
        if (!ctl.signal.aborted) setLogs(logsOf(resp));
      })
      .catch((e: unknown) => {
        if (!ctl.signal.aborted) setError(e);
      });
    return () => ctl.abort();
  }, [gw, pluginId, round]);

  return (
    <div className="plugin-logs" data-plugin={pluginId} data-loaded={logs !== null}>
      {error !== null && <Notice error={presentError(error, t)} />}
      {logs && (
        <>
          <p className="plugin-logs-verdict" data-state={logs.state}>
            {t('apps.logsVerdict', { state: logs.state })}
            {logs.crash && <span className="plugin-logs-crash">{logs.crash}</span>}
          </p>
          {logs.dropped > 0 && <p className="plugin-logs-dropped">{t('apps.logsDropped', { count: logs.dropped })}</p>}
          {logs.entries.length === 0 && <p className="empty">{t('apps.logsEmpty')}</p>}
          <ol className="plugin-log-lines">
            {logs.entries.map((e, i) => (
              <li key={i} data-level={e.Level} data-source={e.Source}>
                <span className="plugin-log-source">{e.Source}</span> <span className="plugin-log-level">{e.Level}</span>{' '}
                <span className="plugin-log-message">{e.Message}</span>
              </li>
            ))}
          </ol>
        </>
      )}
      <button type="button" data-action="logs-refresh" onClick={() => setRound((n) => n + 1)}>
        {t('apps.logsRefresh')}
      </button>
    </div>
  );
}
