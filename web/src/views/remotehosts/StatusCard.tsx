// A saved host's status card: whether the program reaches it, its load,
// CPU, memory and swap, disks, network rates, busiest processes and uptime,
// as one snapshot the host is asked for on opening and on refresh.
import { useCallback, useEffect, useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { bytesText, statusOf, uptimeText, type HostStatus, type SshHost } from './model';

export function StatusCard({ gw, host }: { gw: Gateway; host: SshHost }) {
  const t = useT();
  const [status, setStatus] = useState<HostStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const refresh = useCallback(
    async (signal?: AbortSignal) => {
      setBusy(true);
      setError(null);
      try {
        const v = await gw.call(SSH_CALLS.statusGet, { HostId: host.Id }, signal ? { signal } : {});
        if (!signal?.aborted) setStatus(statusOf(v));
      } catch (e) {
        if (!signal?.aborted) setError(e);
      } finally {
        if (!signal?.aborted) setBusy(false);
      }
    },
    [gw, host.Id],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void refresh(ctl.signal);
    return () => ctl.abort();
  }, [refresh]);

  const state = status === null ? 'loading' : status.Connected ? 'connected' : 'unreachable';
  return (
    <section className="ssh-status" data-status-host={host.Id} data-state={state}>
      <header>
        <h4>{host.Name}</h4>
        <span className="ssh-status-state">{t(`ssh.status.${state}`)}</span>
        <button data-action="refresh-status" disabled={busy} onClick={() => void refresh()}>
          {t('ssh.status.refresh')}
        </button>
      </header>
      {error !== null && <Notice error={presentError(error, t)} />}
      {status?.Connected && (
        <dl>
          <dt>{t('ssh.status.load')}</dt>
          <dd data-status="load">{status.LoadAvg.map((l) => l.toFixed(2)).join(' · ')}</dd>
          <dt>{t('ssh.status.cpu')}</dt>
          <dd data-status="cpu">{`${status.CpuPercent.toFixed(1)}%`}</dd>
          <dt>{t('ssh.status.memory')}</dt>
          <dd data-status="memory">{`${bytesText(status.MemUsed)} / ${bytesText(status.MemTotal)}`}</dd>
          <dt>{t('ssh.status.swap')}</dt>
          <dd data-status="swap">{`${bytesText(status.SwapUsed)} / ${bytesText(status.SwapTotal)}`}</dd>
          <dt>{t('ssh.status.uptime')}</dt>
          <dd data-status="uptime">{uptimeText(status.Uptime)}</dd>
          <dt>{t('ssh.status.disks')}</dt>
          <dd data-status="disks">
            {status.Disks.map((d) => (
              <div key={d.MountPoint}>{t('ssh.status.disk', { mount: d.MountPoint, free: bytesText(d.Available), total: bytesText(d.Total) })}</div>
            ))}
          </dd>
          <dt>{t('ssh.status.network')}</dt>
          <dd data-status="network">
            {status.Net.map((n) => (
              <div key={n.Name}>{t('ssh.status.rates', { name: n.Name, rx: bytesText(n.RxBps), tx: bytesText(n.TxBps) })}</div>
            ))}
          </dd>
          <dt>{t('ssh.status.procs')}</dt>
          <dd data-status="procs">
            {status.Procs.map((p) => (
              <div key={p.Pid} className="ssh-status-proc">{`${p.Pid} ${p.User} ${p.Cpu.toFixed(1)}% ${p.Mem.toFixed(1)}% ${p.Command}`}</div>
            ))}
          </dd>
        </dl>
      )}
    </section>
  );
}
