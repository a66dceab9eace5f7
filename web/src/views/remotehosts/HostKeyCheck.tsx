// A host whose key the program does not know yet: the key its server
// presents, for the user to check, and the trust that records exactly that
// key (the manager refuses it if the server presents another by then).
import { useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import type { HostKey, SshHost } from './model';

export function HostKeyCheck({
  gw,
  host,
  hostKey,
  onTrusted,
  onCancel,
}: {
  gw: Gateway;
  host: SshHost;
  hostKey: HostKey;
  onTrusted: () => void;
  onCancel: () => void;
}) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const trust = async () => {
    setBusy(true);
    setError(null);
    try {
      await gw.call(SSH_CALLS.hostKeyTrust, { HostId: host.Id, Fingerprint: hostKey.Fingerprint });
      onTrusted();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="ssh-host-key card" role="alert" data-host-key={host.Id}>
      <p className="ssh-host-key-text">{t('ssh.keyUnknown', { host: host.Name })}</p>
      <div className="ssh-host-key-print">
        <span>{t('ssh.keyFingerprint', { type: hostKey.Type })}</span>
        <code translate="no" data-fingerprint>
          {hostKey.Fingerprint}
        </code>
      </div>
      {error !== null && <Notice error={presentError(error, t)} />}
      <div className="row">
        <button className="primary" data-action="trust-host-key" disabled={busy} onClick={() => void trust()}>
          {t('ssh.trustKey')}
        </button>
        <button data-action="keep-host-key-unknown" disabled={busy} onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}
