// The notices the program's services post, as the page keeps them: the
// queue read at the start and kept up by the added and removed events, and
// the form an action becomes. A notice never runs its action itself: the
// form shows the call and every argument, and only the user's confirmation
// sends it.
import type { Value } from '../gateway/tbc';

export interface ServiceCard {
  Id: string;
  Title: string;
  Body?: string;
  Kind?: string;
  // Stamped by the toast service from the caller that posted the notice.
  Source?: string;
  ActionLabel?: string;
  ActionCallable?: string;
  ActionArgs?: Record<string, Value> | null;
}

const KINDS = new Set(['info', 'success', 'warning', 'error']);

// A card as an event or the state carries it: its id may be named "ID"
// or "Id"; an unknown kind is shown as "info".
export function cardOf(v: unknown): ServiceCard | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const id = String(r['Id'] ?? r['ID'] ?? '');
  if (!id) return null;
  const str = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : '');
  const args = r['ActionArgs'];
  return {
    Id: id,
    Title: str('Title'),
    Body: str('Body'),
    Kind: KINDS.has(str('Kind')) ? str('Kind') : 'info',
    Source: str('Source'),
    ActionLabel: str('ActionLabel'),
    ActionCallable: str('ActionCallable'),
    ActionArgs: args && typeof args === 'object' && !Array.isArray(args) ? (args as Record<string, Value>) : null,
  };
}

// The queue with a card added (or replaced, when its id is already there).
export function withCard(cards: ServiceCard[], card: ServiceCard): ServiceCard[] {
  const at = cards.findIndex((c) => c.Id === card.Id);
  if (at < 0) return [...cards, card];
  const next = [...cards];
  next[at] = card;
  return next;
}

export function withoutCard(cards: ServiceCard[], id: string): ServiceCard[] {
  return cards.filter((c) => c.Id !== id);
}

// What the confirmation form shows of an action: the call and each
// argument, by name, as JSON text.
export interface ActionForm {
  cardId: string;
  callId: string;
  label: string;
  source: string;
  args: [string, string][];
  // What confirming sends: the arguments exactly as the notice holds them.
  payload: Record<string, Value>;
}

function json(v: Value): string {
  // A big integer is shown as its digits: as a number where one holds it.
  const big = (x: bigint) => (Number.isSafeInteger(Number(x)) ? Number(x) : x.toString());
  return JSON.stringify(v, (_, x: unknown) => (typeof x === 'bigint' ? big(x) : x)) ?? 'null';
}

export function actionForm(card: ServiceCard): ActionForm | null {
  if (!card.ActionCallable) return null;
  const args = Object.entries(card.ActionArgs ?? {})
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([k, v]): [string, string] => [k, json(v)]);
  return {
    cardId: card.Id,
    callId: card.ActionCallable,
    label: card.ActionLabel || card.ActionCallable,
    source: card.Source ?? '',
    args,
    payload: { ...(card.ActionArgs ?? {}) },
  };
}
