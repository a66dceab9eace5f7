// The chat bridge's bot accounts and mounts as the Settings section holds
// them, and the requests its forms send. The bot token is write-only: the
// service never returns it, a form starts with it empty, and an edit that
// leaves it empty keeps the stored one. The allowed users are always sent
// with an edit, so emptying the field clears the list.
import type { Value } from '../../gateway/tbc';

export const TELEGRAM = 'telegram';
export const CONNECTED = 'connected';

// A provider's own name, the same in every language.
export function providerName(id: string): string {
  return id === TELEGRAM ? 'Telegram' : id;
}

export interface BotAccount {
  Id: string;
  Name: string;
  Provider: string;
  Enabled: boolean;
  HasToken: boolean;
  AllowUsers: string[];
  ApiBase: string;
  BotUsername: string;
  Status: string;
  StatusDetail: string;
}

export interface Mount {
  Id: string;
  AccountId: string;
  AgentActorId: string;
  MountedAt: string;
}

export interface AgentChoice {
  actorId: string;
  name: string;
}

export interface BotDraft {
  id: string; // empty for a new account
  name: string;
  token: string;
  allowUsers: string;
  apiBase: string;
  hasToken: boolean;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function list(v: unknown): Record<string, unknown>[] {
  const o = (v ?? {}) as Record<string, unknown>;
  return Array.isArray(o['Items']) ? (o['Items'] as Record<string, unknown>[]).filter((x) => x && typeof x === 'object') : [];
}

// The accounts of im.status (or im.account.list); malformed items are left out.
export function accountsOf(v: unknown): BotAccount[] {
  return list(v)
    .filter((a) => text(a['Id']))
    .map((a) => ({
      Id: text(a['Id']),
      Name: text(a['Name']),
      Provider: text(a['Provider']),
      Enabled: a['Enabled'] === true,
      HasToken: a['HasToken'] === true,
      AllowUsers: Array.isArray(a['AllowUsers']) ? (a['AllowUsers'] as unknown[]).filter((u) => typeof u === 'string') as string[] : [],
      ApiBase: text(a['ApiBase']),
      BotUsername: text(a['BotUsername']),
      Status: text(a['Status']),
      StatusDetail: text(a['StatusDetail']),
    }));
}

export function mountsOf(v: unknown): Mount[] {
  return list(v)
    .filter((r) => text(r['Id']))
    .map((r) => ({
      Id: text(r['Id']),
      AccountId: text(r['AccountId']),
      AgentActorId: text(r['AgentActorId']),
      MountedAt: text(r['MountedAt']),
    }));
}

// The agents that can be mounted, by name: the workspace's list items with
// an actor id, named by display name, else kind.
export function agentChoicesOf(v: unknown): AgentChoice[] {
  return list(v)
    .filter((a) => text(a['ActorId']))
    .map((a) => ({ actorId: text(a['ActorId']), name: text(a['DisplayName']) || text(a['AgentKind']) || text(a['ActorId']) }));
}

// The allowed users typed one per line or separated by commas or blanks.
export function usersOf(typed: string): string[] {
  return typed
    .split(/[\s,]+/)
    .map((u) => u.trim())
    .filter((u) => u);
}

export function newDraft(): BotDraft {
  return { id: '', name: '', token: '', allowUsers: '', apiBase: '', hasToken: false };
}

export function draftOf(a: BotAccount): BotDraft {
  return { id: a.Id, name: a.Name, token: '', allowUsers: a.AllowUsers.join('\n'), apiBase: a.ApiBase, hasToken: a.HasToken };
}

export type DraftProblem = 'im.problemName' | 'im.problemToken';

// The create or update request of a draft, or what is missing.
export function requestOfDraft(d: BotDraft): { problem: DraftProblem } | { create: boolean; payload: Record<string, Value> } {
  const name = d.name.trim();
  if (!name) return { problem: 'im.problemName' };
  if (!d.id && !d.token.trim()) return { problem: 'im.problemToken' };
  const payload: Record<string, Value> = { Name: name, AllowUsers: usersOf(d.allowUsers) };
  if (d.token.trim()) payload['Token'] = d.token.trim();
  if (d.apiBase.trim()) payload['ApiBase'] = d.apiBase.trim();
  if (d.id) return { create: false, payload: { Id: d.id, ...payload } };
  return { create: true, payload: { ...payload, Provider: TELEGRAM } };
}

// The accounts a new mount may go on: those without one.
export function unmountedAccounts(accounts: BotAccount[], mounts: Mount[]): BotAccount[] {
  return accounts.filter((a) => !mounts.some((m) => m.AccountId === a.Id));
}

// The agents a new mount may take: those no account holds.
export function freeAgents(agents: AgentChoice[], mounts: Mount[]): AgentChoice[] {
  return agents.filter((a) => !mounts.some((m) => m.AgentActorId === a.actorId));
}
