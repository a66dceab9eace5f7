// The calls of a project's knowledge cards, each sent to the project's
// actor: the flat listing with its filters, the concept tree under a card,
// one card's text, the body search, create and edit, the hierarchy around
// a card, and the starred and open cards (the project keeps both for the
// page; neither changes a card).
import { PROJECT_CALLS, type Gateway } from './api';
import type { Value } from './tbc';

// A card as the project lists it.
export interface CardItem {
  Id: string;
  Type?: string;
  Status?: string;
  Priority?: string;
  Due?: string;
  Parent?: string;
  Tags?: string[] | null;
  Modified?: string;
  Created?: string;
  Editable?: boolean;
  Protected?: boolean;
  Raw?: string;
}

// A node of the concept tree: a card, the card it hangs from, and the
// cards under it as far as the tree was read.
export interface ConceptNodeWire {
  Id: string;
  ParentId?: string;
  Children?: ConceptNodeWire[] | null;
}

export interface CardMatch {
  Card: CardItem;
  Line?: number;
  Snippet?: string;
}

export interface CardFilter {
  type?: string;
  status?: string;
}

// How many cards a listing or a search shows at most; the answer's Total
// says how many there are.
export const CARD_PAGE = 200;

const on = (projectId: string, signal?: AbortSignal) => ({ target: projectId, ...(signal ? { signal } : {}) });

function filters(f: CardFilter): Record<string, string> {
  return { ...(f.type ? { Type: f.type } : {}), ...(f.status ? { Status: f.status } : {}) };
}

export async function listCards(
  gw: Gateway,
  projectId: string,
  f: CardFilter,
  signal?: AbortSignal,
): Promise<{ cards: CardItem[]; total: number }> {
  const r = await gw.call<{ Cards?: CardItem[] | null; Total?: number } | null>(
    PROJECT_CALLS.wikiListCards,
    { Flat: true, Total: true, Limit: CARD_PAGE, ...filters(f) },
    on(projectId, signal),
  );
  const cards = r?.Cards ?? [];
  return { cards, total: r?.Total ?? cards.length };
}

export async function searchCards(
  gw: Gateway,
  projectId: string,
  query: string,
  f: CardFilter,
  signal?: AbortSignal,
): Promise<{ matches: CardMatch[]; total: number }> {
  const r = await gw.call<{ Matches?: CardMatch[] | null; Total?: number } | null>(
    PROJECT_CALLS.wikiSearchContent,
    { Query: query, Limit: CARD_PAGE, ...filters(f) },
    on(projectId, signal),
  );
  const matches = r?.Matches ?? [];
  return { matches, total: r?.Total ?? matches.length };
}

// The cards under `id` (the table of contents when empty) down to `level`
// steps.
export async function conceptTree(
  gw: Gateway,
  projectId: string,
  id: string,
  level: number,
  signal?: AbortSignal,
): Promise<ConceptNodeWire | null> {
  const r = await gw.call<{ Root?: ConceptNodeWire } | null>(
    PROJECT_CALLS.wikiConceptTree,
    { ...(id ? { Id: id } : {}), Level: level },
    on(projectId, signal),
  );
  return r?.Root ?? null;
}

export async function getCard(gw: Gateway, projectId: string, id: string, signal?: AbortSignal): Promise<string> {
  const r = await gw.call<{ Raw?: string } | null>(PROJECT_CALLS.wikiGetCard, { Id: id }, on(projectId, signal));
  return r?.Raw ?? '';
}

export async function createCard(gw: Gateway, projectId: string, id: string, raw: string): Promise<CardItem | null> {
  const r = await gw.call<{ Card?: CardItem } | null>(PROJECT_CALLS.wikiCreateCard, { Id: id, Raw: raw }, on(projectId));
  return r?.Card ?? null;
}

export async function editCard(gw: Gateway, projectId: string, id: string, raw: string): Promise<CardItem | null> {
  const r = await gw.call<{ Card?: CardItem } | null>(PROJECT_CALLS.wikiEditCard, { Id: id, Raw: raw }, on(projectId));
  return r?.Card ?? null;
}

// The parents and children around a card, drawn as a text tree.
export async function cardHierarchy(gw: Gateway, projectId: string, id: string, signal?: AbortSignal): Promise<string> {
  const r = await gw.call<{ Tree?: string } | null>(
    PROJECT_CALLS.wikiHierarchy,
    { Id: id, Level: 2 },
    on(projectId, signal),
  );
  return r?.Tree ?? '';
}

const starredOf = (r: { Starred?: string[] | null } | null) => r?.Starred ?? [];
const openOf = (r: { OpenCards?: string[] | null } | null) => r?.OpenCards ?? [];

export async function starredCards(gw: Gateway, projectId: string, signal?: AbortSignal): Promise<string[]> {
  return starredOf(await gw.call(PROJECT_CALLS.wikiGetStarred, {}, on(projectId, signal)));
}

export async function setStarred(gw: Gateway, projectId: string, id: string, starred: boolean): Promise<string[]> {
  return starredOf(await gw.call(PROJECT_CALLS.wikiSetStarred, { Id: id, Starred: starred }, on(projectId)));
}

export async function openCards(gw: Gateway, projectId: string, signal?: AbortSignal): Promise<string[]> {
  return openOf(await gw.call(PROJECT_CALLS.wikiOpenCards, {}, on(projectId, signal)));
}

export async function openCard(gw: Gateway, projectId: string, id: string): Promise<string[]> {
  return openOf(await gw.call(PROJECT_CALLS.wikiOpenCard, { Id: id } as Value, on(projectId)));
}

export async function closeCard(gw: Gateway, projectId: string, id: string): Promise<string[]> {
  return openOf(await gw.call(PROJECT_CALLS.wikiCloseCard, { Id: id } as Value, on(projectId)));
}
