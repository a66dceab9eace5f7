import { describe, expect, it } from 'vitest';
import {
  accountsOf,
  agentChoicesOf,
  draftOf,
  freeAgents,
  mountsOf,
  newDraft,
  requestOfDraft,
  unmountedAccounts,
  usersOf,
} from '../../src/views/settings/chatbridge_model';

describe('chat bridge accounts', () => {
  const status = {
    Items: [
      {
        Id: 'ia_1',
        Name: 'Bot',
        Provider: 'telegram',
        Enabled: true,
        HasToken: true,
        AllowUsers: ['alice', 7],
        ApiBase: 'http://127.0.0.1:1',
        BotUsername: 'TestNameBot',
        Status: 'connected',
      },
      { Name: 'no id' },
      null,
    ],
  };

  it('reads the status and leaves out what is malformed', () => {
    const got = accountsOf(status);
    expect(got).toHaveLength(1);
    expect(got[0]).toMatchObject({ Id: 'ia_1', AllowUsers: ['alice'], Status: 'connected', StatusDetail: '', BotUsername: 'TestNameBot' });
    expect(accountsOf(undefined)).toEqual([]);
  });

  it('never carries a stored token back into a form, and sends one only when typed', () => {
    const edit = draftOf(accountsOf(status)[0]!);
    expect(edit.token).toBe('');
    expect(edit.allowUsers).toBe('alice');
    expect(requestOfDraft({ ...edit, allowUsers: '' })).toEqual({
      create: false,
      payload: { Id: 'ia_1', Name: 'Bot', AllowUsers: [], ApiBase: 'http://127.0.0.1:1' },
    });
    expect(requestOfDraft({ ...newDraft(), name: ' N ', token: ' 1:abc ', allowUsers: 'alice, bob\n42' })).toEqual({
      create: true,
      payload: { Name: 'N', AllowUsers: ['alice', 'bob', '42'], Token: '1:abc', Provider: 'telegram' },
    });
  });

  it('says what a new account lacks', () => {
    expect(requestOfDraft(newDraft())).toEqual({ problem: 'im.problemName' });
    expect(requestOfDraft({ ...newDraft(), name: 'N' })).toEqual({ problem: 'im.problemToken' });
  });

  it('splits allowed users on commas, blanks and lines', () => {
    expect(usersOf(' alice,,bob \n\n 42 ')).toEqual(['alice', 'bob', '42']);
    expect(usersOf('')).toEqual([]);
  });
});

describe('chat bridge mounts', () => {
  const accounts = accountsOf({ Items: [{ Id: 'ia_1' }, { Id: 'ia_2' }] });
  const mounts = mountsOf({ Items: [{ Id: 'ir_1', AccountId: 'ia_1', AgentActorId: 'a1', MountedAt: 't' }, { AccountId: 'x' }] });
  const agents = agentChoicesOf({
    Items: [{ ActorId: 'a1', DisplayName: 'One' }, { ActorId: 'a2', AgentKind: 'coder' }, { DisplayName: 'no actor' }],
  });

  it('offers only accounts and agents without a mount', () => {
    expect(mounts).toHaveLength(1);
    expect(agents).toEqual([
      { actorId: 'a1', name: 'One' },
      { actorId: 'a2', name: 'coder' },
    ]);
    expect(unmountedAccounts(accounts, mounts).map((a) => a.Id)).toEqual(['ia_2']);
    expect(freeAgents(agents, mounts).map((a) => a.actorId)).toEqual(['a2']);
  });
});
