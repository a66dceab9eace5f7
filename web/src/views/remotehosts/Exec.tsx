// The command box: runs one command on a saved host, outside any terminal,
// and shows what it wrote to stdout and stderr and how it exited. The host
// keeps no state between runs, so each run stands alone.
import { useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { execResultOf, type ExecResult, type SshHost } from './model';

export function Exec({ gw, hosts }: { gw: Gateway; hosts: SshHost[] }) {
  const t = useT();
  const [hostId, setHostId] = useState('');
  const [command, setCommand] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [result, setResult] = useState<ExecResult | null>(null);

  const chosen = hostId !== '' && hosts.some((h) => h.Id === hostId) ? hostId : (hosts[0]?.Id ?? '');

  const run = async () => {
    setBusy(true);
    setError(null);
    setResult(null);
    try {
      setResult(execResultOf(await gw.call(SSH_CALLS.exec, { HostId: chosen, Command: command })));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="ssh-exec" data-ssh-exec>
      <h3>{t('ssh.exec')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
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
