// The live port forwards of the saved hosts: open one to a target as a
// host sees it, copy the local address any TCP client can dial, see its
// references and connections, and release the reference this page took.
// Forwards are shared and counted per caller, so closing here releases one
// of the references this user holds; a forward other callers still hold
// stays listed.
import { useCallback, useEffect, useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { tunnelsOf, type SshHost, type SshTunnel } from './model';

export function Forwards({ gw, hosts }: { gw: Gateway; hosts: SshHost[] }) {
  const t = useT();
  const [tunnels, setTunnels] = useState<SshTunnel[] | null>(null);
  const [hostId, setHostId] = useState('');
  const [target, setTarget] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');

  const reload = useCallback(async () => {
    try {
      setTunnels(tunnelsOf(await gw.call(SSH_CALLS.tunnelList, {})));
    } catch (e) {
      setError(e);
    }
  }, [gw]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const chosen = hostId !== '' && hosts.some((h) => h.Id === hostId) ? hostId : (hosts[0]?.Id ?? '');
  const nameOf = (id: string) => hosts.find((h) => h.Id === id)?.Name ?? id;

  const act = async (run: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    setNote('');
    try {
      await run();
      await reload();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="ssh-forwards" data-ssh-forwards data-loaded={tunnels !== null}>
      <h3>{t('ssh.forwards')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      {note !== '' && <p className="notice" data-note>{note}</p>}
      <form
        className="ssh-forward-open"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => gw.call(SSH_CALLS.tunnelOpen, { HostId: chosen, TargetAddr: target }));
        }}
      >
        <label>
          {t('ssh.forwardHost')}
          <select name="forward-host" value={chosen} onChange={(e) => setHostId(e.target.value)}>
            {hosts.map((h) => (
              <option key={h.Id} value={h.Id}>
                {h.Name}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('ssh.forwardTarget')}
          <input name="forward-target" value={target} placeholder="127.0.0.1:5432" onChange={(e) => setTarget(e.target.value)} />
        </label>
        <button type="submit" data-action="open-forward" disabled={busy || chosen === '' || target.trim() === ''}>
          {t('ssh.forwardOpen')}
        </button>
      </form>
      {tunnels !== null && tunnels.length === 0 && <p className="empty">{t('ssh.noForwards')}</p>}
      {tunnels !== null && tunnels.length > 0 && (
        <div className="ssh-forward-table">
          <table>
            <thead>
              <tr>
                <th>{t('ssh.forwardHost')}</th>
                <th>{t('ssh.forwardTargetShort')}</th>
                <th>{t('ssh.forwardLocal')}</th>
                <th>{t('ssh.forwardRefs')}</th>
                <th>{t('ssh.forwardActive')}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {tunnels.map((f) => (
                <tr key={`${f.HostId} ${f.TargetAddr}`} data-forward={f.TargetAddr} data-host={f.HostId}>
                  <td>{nameOf(f.HostId)}</td>
                  <td>{f.TargetAddr}</td>
                  <td>
                    <code data-local-addr>{f.LocalAddr}</code>{' '}
                    <button
                      type="button"
                      data-action="copy-forward"
                      onClick={() =>
                        void navigator.clipboard?.writeText(f.LocalAddr).then(
                          () => setNote(t('ssh.forwardCopied', { addr: f.LocalAddr })),
                          (e: unknown) => setError(e),
                        )
                      }
                    >
                      {t('ssh.forwardCopy')}
                    </button>
                  </td>
                  <td data-refs>{f.RefCount}</td>
                  <td>{f.ActiveConns}</td>
                  <td>
                    <button
                      type="button"
                      data-action="close-forward"
                      disabled={busy}
                      onClick={() => void act(() => gw.call(SSH_CALLS.tunnelClose, { HostId: f.HostId, TargetAddr: f.TargetAddr }))}
                    >
                      {t('ssh.forwardClose')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
