// The media accounts and bindings as the Settings section holds them, and
// the requests its forms send. A kind ("image", "video", "vision") is
// served by its active account or by a binding to a model provider's model
// (for vision also by an aggregator pool); the service keeps at most one of
// them. The key is write-only: the service never returns it, a form starts
// with it empty, and an edit that leaves it empty keeps the stored one.
import type { Value } from '../../gateway/tbc';

export const MEDIA_KINDS = ['image', 'video', 'vision'] as const;
export type MediaKind = (typeof MEDIA_KINDS)[number];

// The provider ids an account form offers per kind; each names the client
// that serves it (others are reached as a generic media endpoint).
export const MEDIA_PROVIDERS: Record<'image' | 'video', readonly string[]> = {
  image: ['qwen', 'doubao', 'gemini', 'minimax', 'openai_custom'],
  video: ['qwen', 'ark', 'gemini', 'openai_custom'],
};

export interface MediaAccount {
  Id: string;
  Kind: string;
  Name: string;
  Provider: string;
  HasApiKey: boolean;
  Model: string;
  BaseUrl: string;
  Proxy: string;
}

export interface MediaListing {
  items: MediaAccount[];
  activeId: string;
  boundProvider: string;
  boundModel: string;
  boundAggregator: string;
}

// What serves a kind now.
export type Serving =
  | { by: 'account'; id: string }
  | { by: 'binding'; provider: string; model: string }
  | { by: 'aggregator'; pool: string }
  | { by: 'none' };

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// The listing's accounts, the active one and the binding; anything
// malformed is left out.
export function listingOf(v: unknown): MediaListing {
  const o = (v ?? {}) as Record<string, unknown>;
  const items = Array.isArray(o['Items']) ? (o['Items'] as Record<string, unknown>[]) : [];
  return {
    items: items
      .filter((a) => a && text(a['Id']))
      .map((a) => ({
        Id: text(a['Id']),
        Kind: text(a['Kind']),
        Name: text(a['Name']),
        Provider: text(a['Provider']),
        HasApiKey: a['HasApiKey'] === true,
        Model: text(a['Model']),
        BaseUrl: text(a['BaseUrl']),
        Proxy: text(a['Proxy']),
      })),
    activeId: text(o['ActiveId']),
    boundProvider: text(o['BoundProvider']),
    boundModel: text(o['BoundModel']),
    boundAggregator: text(o['BoundAggregator']),
  };
}

export function servingOf(l: MediaListing): Serving {
  if (l.activeId && l.items.some((a) => a.Id === l.activeId)) return { by: 'account', id: l.activeId };
  if (l.boundProvider && l.boundModel) return { by: 'binding', provider: l.boundProvider, model: l.boundModel };
  if (l.boundAggregator) return { by: 'aggregator', pool: l.boundAggregator };
  return { by: 'none' };
}

export interface AccountDraft {
  id: string; // empty for a new account
  kind: 'image' | 'video';
  name: string;
  provider: string;
  model: string;
  baseUrl: string;
  proxy: string;
  key: string;
  hasKey: boolean;
}

export function newDraft(kind: 'image' | 'video'): AccountDraft {
  return { id: '', kind, name: '', provider: MEDIA_PROVIDERS[kind][0]!, model: '', baseUrl: '', proxy: '', key: '', hasKey: false };
}

export function draftOf(a: MediaAccount): AccountDraft {
  return {
    id: a.Id,
    kind: a.Kind === 'video' ? 'video' : 'image',
    name: a.Name,
    provider: a.Provider,
    model: a.Model,
    baseUrl: a.BaseUrl,
    proxy: a.Proxy,
    key: '',
    hasKey: a.HasApiKey,
  };
}

// The create or update request of a draft, or the message key of what is
// missing. Only a typed key is sent; an update never carries the kind.
export function requestOfDraft(
  d: AccountDraft,
): { problem: 'media.problemName' | 'media.problemProvider' } | { create: boolean; payload: Record<string, Value> } {
  const name = d.name.trim();
  if (!name) return { problem: 'media.problemName' };
  const provider = d.provider.trim();
  if (!provider) return { problem: 'media.problemProvider' };
  const payload: Record<string, Value> = { Name: name, Provider: provider };
  if (d.key) payload['ApiKey'] = d.key;
  for (const [k, v] of [
    ['Model', d.model],
    ['BaseUrl', d.baseUrl],
    ['Proxy', d.proxy],
  ] as const) {
    if (v.trim()) payload[k] = v.trim();
  }
  if (d.id) return { create: false, payload: { Id: d.id, ...payload } };
  return { create: true, payload: { Kind: d.kind, ...payload } };
}

// The binding request of the picker: a provider with one of its models, an
// aggregator pool (vision only), or nothing to remove the binding.
export function bindingRequest(kind: MediaKind, choice: string): Record<string, Value> {
  if (choice.startsWith('pool:') && kind === 'vision') return { Kind: kind, Aggregator: choice.slice(5) };
  if (choice.startsWith('model:')) {
    const rest = choice.slice(6);
    const at = rest.indexOf('/');
    if (at > 0 && at < rest.length - 1) return { Kind: kind, Provider: rest.slice(0, at), Model: rest.slice(at + 1) };
  }
  return { Kind: kind };
}

// The picker's value for what is bound now.
export function bindingChoice(l: MediaListing): string {
  if (l.boundProvider && l.boundModel) return `model:${l.boundProvider}/${l.boundModel}`;
  if (l.boundAggregator) return `pool:${l.boundAggregator}`;
  return '';
}
