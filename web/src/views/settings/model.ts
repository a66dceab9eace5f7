// The health the Models view shows: a provider's, from the provider list,
// and each unit's (one provider's model), from the manager's list of units
// that are not plainly healthy; the state and its reason in the user's
// language, and until when a cooldown lasts.
import type { Provider, UnitHealth } from '../../gateway/api';
import type { MessageKey, Translate } from '../../i18n';

export const HEALTHY = 'healthy';
// The pool the program fills with every provider's models itself; its
// stored name is the program's, so the page names it in the language.
export const AUTOMATIC_POOL = 'system';

// What is shown of a provider's or a unit's health.
export interface Health {
  state: string;
  reason: string;
  // Unix seconds; 0 when the state does not end by itself.
  until: number;
}

const STATE_KEYS: Record<string, MessageKey> = {
  healthy: 'health.healthy',
  cooling_down: 'health.cooling_down',
  disabled: 'health.disabled',
};

const REASON_KEYS: Record<string, MessageKey> = {
  availability: 'health.reason.availability',
  rate_limit: 'health.reason.rate_limit',
  quota_exhausted: 'health.reason.quota_exhausted',
  authentication_failed: 'health.reason.authentication_failed',
  authorization_failed: 'health.reason.authorization_failed',
  model_deprecated: 'health.reason.model_deprecated',
  configuration_error: 'health.reason.configuration_error',
  disable_window: 'health.reason.disable_window',
};

export function providerHealth(p: Provider): Health {
  return { state: p.HealthState || HEALTHY, reason: p.HealthReason ?? '', until: p.CooldownUntil ?? 0 };
}

export function unitHealth(list: UnitHealth[], provider: string, model: string): Health {
  const u = list.find((x) => x.ProviderName === provider && x.Model === model);
  if (!u) return { state: HEALTHY, reason: '', until: 0 };
  return { state: u.HealthState || HEALTHY, reason: u.HealthReason ?? '', until: u.CooldownUntil ?? 0 };
}

// "Resting until 14:05 (rate limited)": the state, until when, and why,
// each part only where it is known.
export function healthText(h: Health, t: Translate, locale: string): string {
  const key = STATE_KEYS[h.state];
  const state = key ? t(key) : h.state;
  const until =
    h.until > 0
      ? t('health.until', {
          state,
          time: new Date(h.until * 1000).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' }),
        })
      : state;
  if (!h.reason || h.state === HEALTHY) return until;
  const reason = REASON_KEYS[h.reason];
  return t('health.because', { health: until, reason: reason ? t(reason) : h.reason });
}
