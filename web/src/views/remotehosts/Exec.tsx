// The command box: runs one command on a saved host, outside any terminal,
// and shows what it wrote to stdout and stderr and how it exited. The host
// keeps no state between runs, so each run stands alone. A host whose key
// is not known yet shows the key for the user to check and trust, as the
// terminal does, and the command runs once it is trusted.
import { useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { HostKeyCheck } from './HostKeyCheck';
import { execResultOf, hostKeyOf, type ExecResult, type HostKey, type SshHost } from './model';

export function Exec({ gw, hosts }: { gw: Gateway; hosts: SshHost[] }) {
  const t = useT();
  const [hostId, setHostId] = useState('');
  const [command, setCommand] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<ExecResult | null>(null);
  const [keyCheck, setKeyCheck] = useState<{ host: SshHost; key: HostKey } | null>(null);

  const chosen = hostId !== '' && hosts.some((h) => h.Id === hostId) ? hostId : (hosts[0]?.Id ?? '');

  const run = async () => {
    setBusy(true);
    setError(null);
    setResult(null);
    setKeyCheck(null);
    try {
      setResult(execResultOf(await gw.call(SSH_CALLS.exec, { HostId: chosen, Command: command })));
    } catch (e) {
      const host = hosts.find((h) => h.Id === chosen);
      const key = host && presentError(e, t).kind === 'hostKeyUnknown' ? await presentedKey(host.Id) : null;
      if (host && key) setKeyCheck({ host, key });
      else setError(e);
    } finally {
      setBusy(false);
    }
  };
  // The key the host's server presents, or null when it cannot be read
  // (the refusal is then said as it came).
  const presentedKey = async (id: string): Promise<HostKey | null> => {
    try {
      return hostKeyOf(await gw.call(SSH_CALLS.hostKeyGet, { HostId: id }));
    } catch {
      return null;
    }
  };

  return (
    <section className="ssh-exec" data-ssh-exec>
      <h3>{t('ssh.exec')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      {keyCheck !== null && (
        <HostKeyCheck
          gw={gw}
          host={keyCheck.host}
          hostKey={keyCheck.key}
          onTrusted={() => {
            setKeyCheck(null);
            void run();
          }}
          onCancel={() => setKeyCheck(null)}
        />
      )}
      <form
        className="ssh-exec-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <label>
          {t('ssh.forwardHost')}
          <select name="exec-host" value={chosen} onChange={(e) => setHostId(e.target.value)}>
            {hosts.map((h) => (
              <option key={h.Id} value={h.Id}>
                {h.Name}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('ssh.execCommand')}
          <input name="exec-command" value={command} onChange={(e) => setCommand(e.target.value)} />
        </label>
        <button type="submit" data-action="run-exec" disabled={busy || chosen === '' || command.trim() === ''}>
          {t('ssh.execRun')}
        </button>
      </form>
      {result !== null && (
        <div className="ssh-exec-result" data-exit-code={result.ExitCode} data-ms={result.DurationMs}>
          <p data-exec-exit>
            {t('ssh.execExit', { code: result.ExitCode, ms: result.DurationMs })}
            {result.Truncated && ` ${t('ssh.execTruncated')}`}
          </p>
          <h4>{t('ssh.execStdout')}</h4>
          <pre data-exec-stdout>{result.Stdout}</pre>
          {result.Stderr !== '' && (
            <>
              <h4>{t('ssh.execStderr')}</h4>
              <pre data-exec-stderr>{result.Stderr}</pre>
            </>
          )}
        </div>
      )}
    </section>
  );
}
