// The health the Models view shows: a unit's state comes from the
// manager's list of units that are not healthy, and reads as a sentence
// part in the user's language, with until when and why where known.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { healthText, unitHealth } from '../../src/views/settings/model';

describe('health', () => {
  const list = [{ Id: 'p/m', ProviderName: 'p', Model: 'm', HealthState: 'disabled', HealthReason: 'authentication_failed' }];

  it('finds a unit in the list, and a unit not in it is healthy', () => {
    expect(unitHealth(list, 'p', 'm')).toEqual({ state: 'disabled', reason: 'authentication_failed', until: 0 });
    expect(unitHealth(list, 'p', 'other').state).toBe('healthy');
  });

  it.each([
    ['en', { state: 'healthy', reason: '', until: 0 }, 'healthy'],
    ['en', { state: 'disabled', reason: 'authentication_failed', until: 0 }, 'disabled (the key was refused)'],
    ['zh-CN', { state: 'disabled', reason: 'authentication_failed', until: 0 }, '已停用（密钥被拒绝）'],
    ['en', { state: 'cooling_down', reason: 'something_new', until: 0 }, 'cooling down (something_new)'],
  ] as const)('%s %j', (locale, h, text) => expect(healthText(h, translator(locale), locale)).toBe(text));

  it('says until when a cooldown lasts', () => {
    const shown = healthText({ state: 'cooling_down', reason: 'rate_limit', until: 1_800_000_000 }, translator('en'), 'en');
    expect(shown).toMatch(/^cooling down until \d\d:\d\d.* \(rate limited\)$/);
  });
});
