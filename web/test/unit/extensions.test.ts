// The Extensions page's logic: the account status, the desktop window's
// sign-in data, the search request, the risk assessment and the store index.
import { describe, expect, it } from 'vitest';
import {
  storeIsSetUp,
  accountOf,
  linkRequestOf,
  manifestText,
  riskOf,
  searchRequest,
  searchResultOf,
  settingsRequest,
  storeIndexOf,
} from '../../src/views/extensions/model';

describe('extensions model', () => {
  it('reads the account status and never invents a link', () => {
    expect(accountOf({ Linked: true, AccountId: 'a1', DisplayName: 'Ada', TokenExpiresAt: '2099-01-01T00:00:00Z' })).toEqual({
      linked: true,
      accountId: 'a1',
      displayName: 'Ada',
      avatarUrl: '',
      expiresAt: '2099-01-01T00:00:00Z',
    });
    expect(accountOf(null).linked).toBe(false);
  });

  it('turns the sign-in event into a link request only when complete', () => {
    const full = { account_id: 'a', access_token: 'x', refresh_token: 'y', expires_in: 60, display_name: 'Ada' };
    expect(linkRequestOf(full)).toEqual({
      AccountId: 'a',
      AccessToken: 'x',
      RefreshToken: 'y',
      ExpiresIn: 60,
      DisplayName: 'Ada',
      AvatarUrl: '',
    });
    expect(linkRequestOf(JSON.stringify(full))?.AccountId).toBe('a');
    expect(linkRequestOf({ ...full, refresh_token: '' })).toBeNull();
    expect(linkRequestOf('not json')).toBeNull();
  });

  it('sends only what is set', () => {
    expect(searchRequest({ query: ' ', type: '', page: 1 })).toEqual({ PageSize: 20 });
    expect(searchRequest({ query: 'notes', type: 'zarvo_app', page: 3 })).toEqual({
      PageSize: 20,
      Query: 'notes',
      ContentType: 'zarvo_app',
      Page: 3,
    });
    expect(searchResultOf({ Items: null, Total: 41, PageSize: 20 }).pages).toBe(3);
    expect(settingsRequest({ baseUrl: '', channel: 'dev', key: ' ', token: '' })).toEqual({ Channel: 'dev' });
  });

  it('shows the risks and the store index as answered', () => {
    const r = riskOf({
      Status: 'risk_pending',
      ContentType: 'native_plugin',
      Risk: { SignaturePresent: false, Sha256Verified: true, EntryPoint: 'bin/p.dll', Warnings: ['a', 'b'] },
    });
    expect(r).toMatchObject({ status: 'risk_pending', type: 'native_plugin', sha256Verified: true, warnings: ['a', 'b'] });
    expect(manifestText('{"a":1}')).toBe('{\n  "a": 1\n}');
    expect(manifestText('plain')).toBe('plain');
    const idx = storeIndexOf({
      FromCache: true,
      Store: [{ Slug: 'n', Versions: [{ Version: '2.0.0', Compatible: false, IncompatibleReason: 'too new' }] }],
      Community: [{ Slug: 'c', CommitSha: 'a'.repeat(40), Compatible: true }],
    });
    expect(idx.store[0]!.versions[0]).toMatchObject({ compatible: false, reason: 'too new' });
    expect(idx.community[0]!.commit).toBe('aaaaaaaaaaaa');
  });

  // The address the program assumes until one is saved serves nothing: the
  // view asks no store then.
  it.each([
    ['', false],
    ['http://127.0.0.1:8080', false],
    ['http://127.0.0.1:8080/', false],
    ['https://store.example.org', true],
  ])('takes %j as a store set up: %s', (baseUrl, set) => {
    expect(storeIsSetUp({ baseUrl, channel: 'dev', hasToken: false, hasKey: false })).toBe(set);
  });
});
