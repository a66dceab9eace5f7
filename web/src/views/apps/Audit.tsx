// The audit tab, for administrators: the registry's audit ring as it
// projects it ("AuditRecords"), newest first, following each change.
import { useContext, useEffect, useState } from 'react';
import { APPS_AUDIT_COMPONENT } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { auditRowsOf, auditTime, type AuditRow } from './launcher';

export function Audit() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [rows, setRows] = useState<AuditRow[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  useEffect(() => {
    const ctl = new AbortController();
    const read = () =>
      gw.component(APPS_AUDIT_COMPONENT, ctl.signal).then(
        (v) => {
          setRows(auditRowsOf(v));
          setFailure(null);
        },
        (error) => {
          if (!ctl.signal.aborted) setFailure(error);
        },
      );
    void read();
    const sub = gw.watchComponent(APPS_AUDIT_COMPONENT, (v) => setRows(auditRowsOf(v)), () => void read());
    return () => {
      ctl.abort();
      sub.close();
    };
  }, [gw]);

  return (
    <div className="apps-audit" data-loaded={rows !== null}>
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
                <tr key={i} data-audit-app={r.AppID} data-audit-action={r.Callable}>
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
