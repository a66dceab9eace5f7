// Settings → App data, for administrators: each plug-in app's data folder
// with its size, its file count and whether the app is loaded, the total
// against the soft limit, and clearing one app's data (its stored state
// and its folder) after a confirmation.
import { useCallback, useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { APPDATA_CALLS, formatBytes, percentOfLimit, usageOf, type AppDataUsage } from './appdata_model';
import { isAdministrator } from './mcp_model';

function AppData() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [usage, setUsage] = useState<AppDataUsage | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [clearing, setClearing] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setUsage(usageOf(await gw.call(APPDATA_CALLS.usage, {})));
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [gw]);
  useEffect(() => void load(), [load]);

  const clear = async (pluginId: string) => {
    setClearing(null);
    try {
      await gw.call(APPDATA_CALLS.purge, { PluginId: pluginId });
    } catch (e) {
      setError(e);
      return;
    }
    await load();
  };

  return (
    <section className="app-data" data-loaded={usage !== null}>
      <h3>{t('appdata.title')}</h3>
      <p className="hint">{t('appdata.hint')}</p>
      {error !== null && <Notice error={presentError(error, t)} />}
      {usage && (
        <>
          <p className="app-data-total" data-total={usage.totalBytes}>
            {t('appdata.total', {
              used: formatBytes(usage.totalBytes),
              limit: formatBytes(usage.softLimitBytes),
              percent: String(percentOfLimit(usage)),
            })}
          </p>
          {usage.items.length === 0 && <p className="empty">{t('appdata.none')}</p>}
          <ul className="app-data-list">
            {usage.items.map((item) => (
              <li key={item.pluginId} className="card" data-plugin={item.pluginId} data-files={item.files}>
                <strong className="app-data-id">{item.pluginId}</strong>{' '}
                {item.loaded && <span className="tag">{t('appdata.loaded')}</span>}
                <div className="app-data-dir">
                  <code>{item.dataDir}</code>
                </div>
                <div className="app-data-size">
                  {t('appdata.size', { size: formatBytes(item.bytes), files: String(item.files) })}
                </div>
                <button className="danger" data-action="clear-app-data" onClick={() => setClearing(item.pluginId)}>
                  {t('appdata.clear')}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {clearing !== null && (
        <Confirm
          text={t('appdata.clearConfirm', { id: clearing })}
          onYes={() => void clear(clearing)}
          onNo={() => setClearing(null)}
        />
      )}
    </section>
  );
}

// The section as Settings shows it: to administrators only.
export function AppDataSection() {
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
  return admin ? <AppData /> : null;
}
