// Settings › Account: the cloud account service's status, and the desktop
// host's "cloud-login:token" event read into the link request.
import { detailObject } from '../../gateway/native_host';

export interface LinkedAccount {
  linked: boolean;
  accountId: string;
  displayName: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function linkedAccountOf(v: unknown): LinkedAccount {
  const o = detailObject(v);
  return { linked: o['Linked'] === true, accountId: str(o['AccountId']), displayName: str(o['DisplayName']) };
}

// The link request; null when the account id or a token is missing.
export function loginLinkRequest(detail: unknown): Record<string, string | number> | null {
  const o = detailObject(detail);
  const expires = o['expires_in'];
  const req = {
    AccountId: str(o['account_id']),
    AccessToken: str(o['access_token']),
    RefreshToken: str(o['refresh_token']),
    ExpiresIn: typeof expires === 'number' && Number.isFinite(expires) ? expires : 0,
    DisplayName: str(o['display_name']),
    AvatarUrl: str(o['avatar_url']),
  };
  if (!req.AccountId || !req.AccessToken || !req.RefreshToken) return null;
  return req;
}
