// The sign-in view: user name and password over HTTP, for the token the
// gateway session then presents. A refusal is said on the form, and goes
// with it once the sign-in succeeds.
import { useEffect, useState } from 'react';
import { adminPasswordMissing, signIn } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { LocaleSwitch } from '../../ui/locale_switch';
import { Notice } from '../../ui/notice';

export function SignIn({ onSignedIn }: { onSignedIn: (token: string, user: string) => void }) {
  const t = useT();
  // The last refusal, presented at each render so that it follows the
  // language.
  const [error, setError] = useState<unknown>(null);
  const [user, setUser] = useState('admin');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  // The first administrator's missing password, said only while it is.
  const [noAdminPassword, setNoAdminPassword] = useState(false);
  useEffect(() => {
    let gone = false;
    adminPasswordMissing('').then(
      (missing) => {
        if (!gone) setNoAdminPassword(missing);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      const r = await signIn('', user, password);
      setError(null);
      onSignedIn(r.token, r.username);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="signin" data-view="signin">
      <form onSubmit={submit} className="card">
        <div className="row">
          <h1>{t('signin.title')}</h1>
          <span className="spacer" />
          <LocaleSwitch />
        </div>
        <label>
          {t('signin.username')}
          <input name="username" autoComplete="username" value={user} onChange={(e) => setUser(e.target.value)} />
        </label>
        <label>
          {t('signin.password')}
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error !== null && <Notice error={presentError(error, t)} />}
        <button type="submit" disabled={busy}>
          {t('signin.submit')}
        </button>
        {noAdminPassword && (
          <p className="hint" data-hint="first-admin">
            {t('signin.firstAdmin')}
          </p>
        )}
      </form>
    </div>
  );
}
