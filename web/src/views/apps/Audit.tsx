// The audit tab, for administrators: the registry's audit records, newest
// first, queried by app and limit ("appmanager.audit"): allowed and refused
// calls with their reasons. It asks again whenever the registry's audit
// trail changes.
import { useCallback, useContext, useEffect, useState } from 'react';
import { APPS_AUDIT_COMPONENT } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { APP_CALLS, AUDIT_DEFAULT_LIMIT, auditLimit, queryRowsOf, type QueryRow } from './app_panel';
import { auditTime } from './launcher';

export function Audit() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [rows, setRows] = useState<QueryRow[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [appId, setAppId] = useState('');
  const [limit, setLimit] = useState(String(AUDIT_DEFAULT_LIMIT));

  const query = useCallback(
    (signal?: AbortSignal) =>
      gw
        .call(APP_CALLS.audit, { AppId: appId.trim(), Limit: auditLimit(limit) }, signal ? { signal } : {})
        .then(
          (v) => {
            // An answer to a query made before the filter changed must not
            // land over the newer one's.
            if (signal?.aborted) return;
            setRows(queryRowsOf(v));
            setFailure(null);
          },
          (error) => {
            if (!signal?.aborted) setFailure(error);
          },
        ),
    [gw, appId, limit],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void query(ctl.signal);
    const sub = gw.watchComponent(APPS_AUDIT_COMPONENT, () => void query(ctl.signal));
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw, query]);

  return (
    <div className="apps-audit" data-loaded={rows !== null}>
      <form
        className="apps-audit-query"
        onSubmit={(e) => {
          e.preventDefault();
          void query();
        }}
      >
        <label>
          {t('apps.auditFilterApp')}
          <input name="audit-app" value={appId} onChange={(e) => setAppId(e.currentTarget.value)} />
        </label>
        <label>
          {t('apps.auditLimit')}
          <input name="audit-limit" type="number" min={1} max={999} value={limit} onChange={(e) => setLimit(e.currentTarget.value)} />
        </label>
      </form>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {rows !== null && rows.length === 0 && (
        <p className="empty" data-empty="audit">
          {t('apps.auditEmpty')}
        </p>
      )}
      {rows !== null && rows.length > 0 && (
        <div className="apps-table-wrap">
          <table className="apps-audit-table">
            <thead>
              <tr>
                <th>{t('apps.auditTime')}</th>
                <th>{t('apps.auditApp')}</th>
                <th>{t('apps.auditAction')}</th>
                <th>{t('apps.auditCaller')}</th>
                <th>{t('apps.auditAllowed')}</th>
                <th>{t('apps.auditReason')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i} data-audit-app={r.AppID} data-audit-action={r.Callable} data-allowed={r.Allowed}>
                  <td>{auditTime(r.Time)}</td>
                  <td>
                    <code>{r.AppID}</code> <span className="muted">{r.Runtime}</span>
                  </td>
                  <td>{r.Callable}</td>
                  <td>{[r.AgentID, r.Role].filter(Boolean).join(' · ')}</td>
                  <td>{t(r.Allowed ? 'apps.allowedYes' : 'apps.allowedNo')}</td>
                  <td className="apps-audit-reason">{r.Reason}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
