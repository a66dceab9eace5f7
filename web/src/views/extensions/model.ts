// The Extensions page's state logic, apart from its components so that unit
// tests read it: the cloud account as its status answers it, the sign-in
// data the desktop window hands over, the content store's search request
// and listing, the risk assessment of an install, and the plug-in store's
// index with each version's compatibility.
import type { MessageKey } from '../../i18n';

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}
function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export interface Account {
  linked: boolean;
  accountId: string;
  displayName: string;
  avatarUrl: string;
  expiresAt: string;
}

export function accountOf(v: unknown): Account {
  const o = obj(v);
  return {
    linked: o['Linked'] === true,
    accountId: str(o['AccountId']),
    displayName: str(o['DisplayName']),
    avatarUrl: str(o['AvatarUrl']),
    expiresAt: str(o['TokenExpiresAt']),
  };
}

// The window event "cloud-login:token" as the link request; null when a
// required part is missing.
export function linkRequestOf(detail: unknown): Record<string, string | number> | null {
  const o = obj(typeof detail === 'string' ? safeParse(detail) : detail);
  const req = {
    AccountId: str(o['account_id']),
    AccessToken: str(o['access_token']),
    RefreshToken: str(o['refresh_token']),
    ExpiresIn: num(o['expires_in']),
    DisplayName: str(o['display_name']),
    AvatarUrl: str(o['avatar_url']),
  };
  if (!req.AccountId || !req.AccessToken || !req.RefreshToken) return null;
  return req;
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export const CONTENT_TYPES = ['native_plugin', 'workflow_template', 'zarvo_app'] as const;
// Each content type in the user's words; a type the page does not know is
// shown as the store names it.
export const CONTENT_TYPE_KEYS: Record<string, MessageKey> = {
  native_plugin: 'ext.type.nativePlugin',
  workflow_template: 'ext.type.workflowTemplate',
  zarvo_app: 'ext.type.zarvoApp',
};
export const PAGE_SIZE = 20;

export interface SearchForm {
  query: string;
  type: string;
  page: number;
}

// Only what is set goes to the store.
export function searchRequest(f: SearchForm): Record<string, string | number> {
  const req: Record<string, string | number> = { PageSize: PAGE_SIZE };
  if (f.query.trim()) req['Query'] = f.query.trim();
  if (f.type) req['ContentType'] = f.type;
  if (f.page > 1) req['Page'] = f.page;
  return req;
}

export interface ContentItem {
  id: string;
  slug: string;
  name: string;
  type: string;
  version: string;
  author: string;
  description: string;
  downloads: number;
  sha256: string;
  signature: string;
}

export function contentItemOf(v: unknown): ContentItem {
  const o = obj(v);
  return {
    id: str(o['Id']),
    slug: str(o['Slug']),
    name: str(o['Name']),
    type: str(o['ContentType']),
    version: str(o['Version']),
    author: str(o['Author']),
    description: str(o['Description']),
    downloads: num(o['DownloadCount']),
    sha256: str(o['Sha256']),
    signature: str(o['Signature']),
  };
}

export interface SearchResult {
  items: ContentItem[];
  total: number;
  page: number;
  pages: number;
}

export function searchResultOf(v: unknown): SearchResult {
  const o = obj(v);
  const items = list(o['Items']).map(contentItemOf);
  const total = num(o['Total']);
  const size = num(o['PageSize']) || PAGE_SIZE;
  return { items, total, page: num(o['Page']) || 1, pages: Math.max(1, Math.ceil(total / size)) };
}

// The manifest text shown in the detail, indented when it is JSON.
export function manifestText(raw: string): string {
  if (!raw) return '';
  const parsed = safeParse(raw);
  return parsed === null ? raw : JSON.stringify(parsed, null, 2);
}

export interface Risk {
  status: string;
  type: string;
  signaturePresent: boolean;
  sha256Verified: boolean;
  entryPoint: string;
  warnings: string[];
}

export function riskOf(v: unknown): Risk {
  const o = obj(v);
  const r = obj(o['Risk']);
  return {
    status: str(o['Status']),
    type: str(o['ContentType']) || str(r['ContentType']),
    signaturePresent: r['SignaturePresent'] === true,
    sha256Verified: r['Sha256Verified'] === true,
    entryPoint: str(r['EntryPoint']),
    warnings: list(r['Warnings']).map(str).filter(Boolean),
  };
}

export interface StoreVersion {
  version: string;
  compatible: boolean;
  reason: string;
  createdAt: string;
}
export interface StorePlugin {
  slug: string;
  name: string;
  publisher: string;
  description: string;
  versions: StoreVersion[];
}
export interface CommunityPlugin {
  slug: string;
  name: string;
  description: string;
  repo: string;
  commit: string;
  compatible: boolean;
  reason: string;
}
export interface StoreIndex {
  fetchedAt: string;
  fromCache: boolean;
  store: StorePlugin[];
  community: CommunityPlugin[];
}

export function storeIndexOf(v: unknown): StoreIndex {
  const o = obj(v);
  return {
    fetchedAt: str(o['FetchedAt']),
    fromCache: o['FromCache'] === true,
    store: list(o['Store']).map((p) => {
      const q = obj(p);
      return {
        slug: str(q['Slug']),
        name: str(q['DisplayName']) || str(q['Slug']),
        publisher: str(q['Publisher']),
        description: str(q['Description']),
        versions: list(q['Versions']).map((x) => {
          const w = obj(x);
          return {
            version: str(w['Version']),
            compatible: w['Compatible'] === true,
            reason: str(w['IncompatibleReason']),
            createdAt: str(w['CreatedAt']),
          };
        }),
      };
    }),
    community: list(o['Community']).map((c) => {
      const q = obj(c);
      return {
        slug: str(q['Slug']),
        name: str(q['DisplayName']) || str(q['Slug']),
        description: str(q['Description']),
        repo: str(q['RepoUrl']),
        commit: str(q['CommitSha']).slice(0, 12),
        compatible: q['Compatible'] === true,
        reason: str(q['IncompatibleReason']),
      };
    }),
  };
}

export interface StoreSettings {
  baseUrl: string;
  channel: string;
  hasToken: boolean;
  hasKey: boolean;
}

// The address the program assumes until one is saved: nothing serves it,
// so a store at it is no store set up, and the page asks it nothing.
export const UNSET_STORE_URL = 'http://127.0.0.1:8080';

export function storeIsSetUp(s: StoreSettings): boolean {
  const url = s.baseUrl.trim().replace(/\/+$/, '');
  return url !== '' && url !== UNSET_STORE_URL;
}

export function storeSettingsOf(v: unknown): StoreSettings {
  const c = obj(obj(v)['Config']);
  return {
    baseUrl: str(c['BaseURL']),
    channel: str(c['Channel']) || 'dev',
    hasToken: c['HasAuthToken'] === true,
    hasKey: c['HasProductionPubKey'] === true,
  };
}

// The settings update: only what the user filled in; the token and the key
// are write-only, so an empty field keeps what is stored.
export function settingsRequest(form: { baseUrl: string; channel: string; key: string; token: string }): Record<string, string> {
  const req: Record<string, string> = {};
  if (form.baseUrl.trim()) req['BaseURL'] = form.baseUrl.trim();
  if (form.channel) req['Channel'] = form.channel;
  if (form.key.trim()) req['ProductionPubKey'] = form.key.trim();
  if (form.token.trim()) req['AuthToken'] = form.token.trim();
  return req;
}
