// The sign-in view: user name and password over HTTP, for the token the
// gateway session then presents.
import { useState } from 'react';
import { signIn } from '../../gateway/api';
import { useT } from '../../i18n';
import { LocaleSwitch } from '../../ui/locale_switch';
import { errorText, useToast } from '../../ui/toasts';

export function SignIn({ onSignedIn }: { onSignedIn: (token: string, user: string) => void }) {
  const t = useT();
  const toast = useToast();
  const [user, setUser] = useState('admin');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      const r = await signIn('', user, password);
      onSignedIn(r.token, r.username);
    } catch (err) {
      toast(errorText(err));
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
        <button type="submit" disabled={busy}>
          {t('signin.submit')}
        </button>
        <p className="hint">{t('signin.firstAdmin')}</p>
      </form>
    </div>
  );
}
