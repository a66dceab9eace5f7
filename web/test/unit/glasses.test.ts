// The Glasses page's logic: the live session as read and as its lifecycle
// events change it, the HUD strip, transcripts held newest first and once
// each, and the pairing token's count-down.
import { describe, expect, it } from 'vitest';
import {
  MAX_TRANSCRIPTS,
  OFFLINE_HUD,
  countdown,
  hudOf,
  hudOfSession,
  pairingCode,
  pairingOf,
  secondsLeft,
  sessionOf,
  transcriptOf,
  withLifecycle,
  withTranscript,
  type GlassSession,
} from '../../src/views/glasses/model';

const live: GlassSession = {
  SessionId: 'gs_a',
  DeviceId: 'frame-1',
  Generation: 1,
  Online: true,
  LastSeen: '2027-05-01T10:00:00Z',
  Capabilities: [{ Name: 'display', Version: '2' }],
};

describe('glasses model', () => {
  it('reads the state: none without an active session, the session with its capabilities', () => {
    expect(sessionOf({ Active: false, Session: { SessionId: 'gs_x' } })).toBeNull();
    expect(sessionOf({ Active: true })).toBeNull();
    expect(sessionOf(null)).toBeNull();
    expect(
      sessionOf({
        Active: true,
        Session: {
          SessionId: 'gs_a',
          DeviceId: 'frame-1',
          Generation: 1n,
          Online: true,
          LastSeen: '2027-05-01T10:00:00Z',
          Capabilities: [{ Name: 'display', Version: '2' }, { Version: 'no name' }],
        },
      }),
    ).toEqual(live);
  });

  it.each([
    ['a reconnect keeps the capabilities and takes the new time', { Kind: 'reconnected', SessionId: 'gs_a', DeviceId: 'frame-1', Generation: 1, Timestamp: '2027-05-01T10:00:30Z' }, { ...live, LastSeen: '2027-05-01T10:00:30Z' }],
    ['a newer session comes online without the old one’s capabilities', { Kind: 'online', SessionId: 'gs_b', DeviceId: 'f2', Generation: 2, Timestamp: 't2' }, { SessionId: 'gs_b', DeviceId: 'f2', Generation: 2, Online: true, LastSeen: 't2', Capabilities: [] }],
    ['the session goes offline', { Kind: 'offline', SessionId: 'gs_a', Generation: 1 }, { ...live, Online: false }],
    ['another session going offline changes nothing', { Kind: 'offline', SessionId: 'gs_old', Generation: 0 }, live],
    ['"replaced" names the old session and changes nothing', { Kind: 'replaced', SessionId: 'gs_a', Generation: 1 }, live],
    ['an event without a session id changes nothing', { Kind: 'online' }, live],
  ])('%s', (_what, event, want) => {
    expect(withLifecycle(live, event)).toEqual(want);
  });

  it('a first session comes online from nothing', () => {
    expect(withLifecycle(null, { Kind: 'online', SessionId: 'gs_a', DeviceId: 'd', Generation: 1 })).toMatchObject({ SessionId: 'gs_a', Online: true, Generation: 1 });
    expect(withLifecycle(null, { Kind: 'offline', SessionId: 'gs_a' })).toBeNull();
  });

  it('reads the HUD: no battery until reported, capped at 100; the session gives the connection before any update', () => {
    expect(hudOf({ Connection: 'online', AgentRunning: false })).toEqual({ ...OFFLINE_HUD, Connection: 'online' });
    expect(hudOf({ Connection: 'online', BatteryLevel: 130, Charging: true, AgentRunning: true, AgentState: 'running' })).toMatchObject({ Battery: 100, Charging: true, AgentRunning: true, AgentState: 'running' });
    expect(hudOf({})).toEqual(OFFLINE_HUD);
    expect(hudOfSession(live, OFFLINE_HUD).Connection).toBe('online');
    expect(hudOfSession({ ...live, Online: false }, { ...OFFLINE_HUD, Connection: 'online' }).Connection).toBe('offline');
    expect(hudOfSession(null, { ...OFFLINE_HUD, Connection: 'online' }).Connection).toBe('offline');
  });

  it('holds transcripts newest first, each utterance once, and no more than the limit', () => {
    const t = (id: string, text = '', error = '') => transcriptOf({ Transcript: { UtteranceId: id, SessionId: 's', DeviceId: 'd', Text: text, Error: error, Timestamp: 'ts' } })!;
    expect(transcriptOf({ Transcript: { Text: 'no id' } })).toBeNull();
    expect(t('u1', '', 'voice service unavailable')).toMatchObject({ Text: '', Error: 'voice service unavailable' });
    let list = withTranscript([], t('u1', 'first'));
    list = withTranscript(list, t('u2', 'second'));
    list = withTranscript(list, t('u1', 'again'));
    expect(list.map((x) => [x.UtteranceId, x.Text])).toEqual([['u1', 'again'], ['u2', 'second']]);
    for (let i = 0; i < MAX_TRANSCRIPTS + 5; i++) list = withTranscript(list, t(`n${i}`));
    expect(list).toHaveLength(MAX_TRANSCRIPTS);
    expect(list[0]!.UtteranceId).toBe(`n${MAX_TRANSCRIPTS + 4}`);
  });

  it('reads a pairing and counts its token down to zero', () => {
    expect(pairingOf({ SessionId: 'gs_a' })).toBeNull();
    const p = pairingOf({ SessionId: 'gs_a', DeviceId: 'unknown', Token: 'tok', ExpiresAt: '2027-05-01T10:05:00Z' })!;
    expect(JSON.parse(pairingCode(p))).toEqual({ SessionId: 'gs_a', Token: 'tok' });
    const at = Date.parse('2027-05-01T10:00:00Z');
    expect(secondsLeft(p.ExpiresAt, at)).toBe(300);
    expect(secondsLeft(p.ExpiresAt, at + 299_500)).toBe(1);
    expect(secondsLeft(p.ExpiresAt, at + 301_000)).toBe(0);
    expect(secondsLeft('not a time', at)).toBe(0);
    expect([countdown(300), countdown(299), countdown(9), countdown(-3)]).toEqual(['5:00', '4:59', '0:09', '0:00']);
  });
});
