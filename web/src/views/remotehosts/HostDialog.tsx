// The host dialog: a saved host's address, port, user, how it signs in and
// whether agents see it. Secrets are write-only: the manager never sends a
// key or password back, so the fields always open empty, a mark says
// whether one is stored, and saving with them empty keeps the stored one.
import { useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { hostRequest, validPort, type HostForm, type SshHost } from './model';

function formOf(h: SshHost | null): HostForm {
  return {
    Name: h?.Name ?? '',
    Host: h?.Host ?? '',
    Port: h ? String(h.Port) : '22',
    User: h?.User ?? '',
    AuthMethod: h?.AuthMethod === 'password' ? 'password' : 'key',
    KeyData: '',
    KeyPath: '',
    Password: '',
    AgentInvisible: h?.AgentInvisible ?? false,
    Group: h?.Group ?? '',
  };
}

export function HostDialog({
  gw,
  host,
  groups,
  onDone,
}: {
  gw: Gateway;
  host: SshHost | null; // null makes a new host
  groups: string[];
  onDone: (saved: boolean) => void;
}) {
  const t = useT();
  const [f, setF] = useState<HostForm>(() => formOf(host));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const set = <K extends keyof HostForm>(k: K, v: HostForm[K]) => setF((prev) => ({ ...prev, [k]: v }));
  const portOk = validPort(f.Port);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const req = hostRequest(f);
      await (host ? gw.call(SSH_CALLS.hostUpdate, { ...req, Id: host.Id }) : gw.call(SSH_CALLS.hostCreate, req));
      onDone(true);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="ssh-dialog-backdrop">
      <form
        className="ssh-dialog"
        role="dialog"
        aria-label={host ? t('ssh.host.edit') : t('ssh.host.add')}
        data-host-dialog={host?.Id ?? 'new'}
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h3>{host ? t('ssh.host.edit') : t('ssh.host.add')}</h3>
        {error !== null && <Notice error={presentError(error, t)} />}
        <label>
          {t('ssh.host.name')}
          <input name="host-name" value={f.Name} onChange={(e) => set('Name', e.target.value)} />
        </label>
        <label>
          {t('ssh.host.address')}
          <input name="host-address" value={f.Host} required onChange={(e) => set('Host', e.target.value)} />
        </label>
        <label>
          {t('ssh.host.port')}
          <input name="host-port" inputMode="numeric" value={f.Port} onChange={(e) => set('Port', e.target.value)} />
        </label>
        {!portOk && <p className="notice error">{t('ssh.host.badPort')}</p>}
        <label>
          {t('ssh.host.user')}
          <input name="host-user" value={f.User} onChange={(e) => set('User', e.target.value)} />
        </label>
        <label>
          {t('ssh.host.folder')}
          <input name="host-folder" list="ssh-host-folders" value={f.Group} onChange={(e) => set('Group', e.target.value)} />
          <datalist id="ssh-host-folders">
            {groups.map((g) => (
              <option key={g} value={g} />
            ))}
          </datalist>
        </label>
        <label>
          {t('ssh.host.auth')}
          <select name="host-auth" value={f.AuthMethod} onChange={(e) => set('AuthMethod', e.target.value === 'password' ? 'password' : 'key')}>
            <option value="key">{t('ssh.host.authKey')}</option>
            <option value="password">{t('ssh.host.authPassword')}</option>
          </select>
        </label>
        {host && (
          <p className="ssh-credential" data-credential-set={host.HasCredential}>
            {host.HasCredential ? t('ssh.host.credentialSet') : t('ssh.host.credentialNone')}
          </p>
        )}
        {f.AuthMethod === 'key' ? (
          <>
            <label>
              {t('ssh.host.keyData')}
              <textarea name="host-key" rows={4} autoComplete="off" spellCheck={false} value={f.KeyData} onChange={(e) => set('KeyData', e.target.value)} />
            </label>
            <label>
              {t('ssh.host.keyPath')}
              <input name="host-key-path" autoComplete="off" value={f.KeyPath} onChange={(e) => set('KeyPath', e.target.value)} />
            </label>
          </>
        ) : (
          <label>
            {t('ssh.host.password')}
            <input name="host-password" type="password" autoComplete="new-password" value={f.Password} onChange={(e) => set('Password', e.target.value)} />
          </label>
        )}
        <label className="ssh-check">
          <input name="host-hidden" type="checkbox" checked={f.AgentInvisible} onChange={(e) => set('AgentInvisible', e.target.checked)} />
          {t('ssh.host.hidden')}
        </label>
        <div className="ssh-dialog-actions">
          <button type="submit" data-action="save-host" disabled={busy || !portOk || f.Host.trim() === ''}>
            {t('ssh.save')}
          </button>
          <button type="button" data-action="cancel-host" onClick={() => onDone(false)}>
            {t('ssh.host.cancel')}
          </button>
        </div>
      </form>
    </div>
  );
}
