// The web search accounts as the Settings section holds them, and the
// requests its form sends. The key is write-only: the service never returns
// it, a form starts with it empty, and an edit that leaves it empty keeps
// the stored one (the service ignores an empty key on update).
import type { Value } from '../../gateway/tbc';

export interface SearchAccount {
  Id: string;
  Name: string;
  Provider: string;
  HasApiKey: boolean;
  Endpoint: string;
}

export interface SearchProvider {
  Id: string;
  Name: string;
  RequiresKey: boolean;
}

export interface AccountDraft {
  id: string; // empty for a new account
  name: string;
  provider: string;
  key: string;
  endpoint: string;
  hasKey: boolean;
}

export const PROVIDERS_ORDER = ['zhipu', 'deepseek'];

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// The listing's accounts and the active one; anything malformed is left out.
export function accountsOf(v: unknown): { items: SearchAccount[]; activeId: string } {
  const o = (v ?? {}) as Record<string, unknown>;
  const items = Array.isArray(o['Items']) ? (o['Items'] as Record<string, unknown>[]) : [];
  return {
    items: items
      .filter((a) => a && text(a['Id']))
      .map((a) => ({
        Id: text(a['Id']),
        Name: text(a['Name']),
        Provider: text(a['Provider']),
        HasApiKey: a['HasApiKey'] === true,
        Endpoint: text(a['Endpoint']),
      })),
    activeId: text(o['ActiveId']),
  };
}

// The providers in a fixed order (the service lists them in none).
export function providersOf(v: unknown): SearchProvider[] {
  const o = (v ?? {}) as Record<string, unknown>;
  const list = Array.isArray(o['Providers']) ? (o['Providers'] as Record<string, unknown>[]) : [];
  const out = list
    .filter((p) => p && text(p['Id']))
    .map((p) => ({ Id: text(p['Id']), Name: text(p['Name']), RequiresKey: p['RequiresKey'] === true }));
  const rank = (id: string) => {
    const i = PROVIDERS_ORDER.indexOf(id);
    return i < 0 ? PROVIDERS_ORDER.length : i;
  };
  return out.sort((a, b) => rank(a.Id) - rank(b.Id) || a.Id.localeCompare(b.Id));
}

export function newDraft(provider = PROVIDERS_ORDER[0]!): AccountDraft {
  return { id: '', name: '', provider, key: '', endpoint: '', hasKey: false };
}

export function draftOf(a: SearchAccount): AccountDraft {
  return { id: a.Id, name: a.Name, provider: a.Provider, key: '', endpoint: a.Endpoint, hasKey: a.HasApiKey };
}

// The create or update request of a draft, or the message key of what is
// missing. Only a typed key is sent.
export function requestOfDraft(
  d: AccountDraft,
): { problem: 'websearch.problemName' } | { create: boolean; payload: Record<string, Value> } {
  const name = d.name.trim();
  if (!name) return { problem: 'websearch.problemName' };
  const payload: Record<string, Value> = { Name: name, Provider: d.provider };
  if (d.key) payload['ApiKey'] = d.key;
  if (d.endpoint.trim()) payload['Endpoint'] = d.endpoint.trim();
  if (d.id) return { create: false, payload: { Id: d.id, ...payload } };
  return { create: true, payload };
}
