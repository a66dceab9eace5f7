// The component picker's state logic, apart from its components so that
// unit tests read it: the agent's mounts as its "component_list" answers,
// the bundle cards of running apps as the app registry projects them, and
// which of those cards the agent may still mount.
import { cardHeadline } from '../../ui/card_front';

// One mount of the agent.
export interface Mount {
  CardID: string;
  Kind: string;
  Title: string;
  Icon: string;
  Enabled: boolean;
  Scope: string;
}

// One bundle card of a running app, as the picker offers it.
export interface BundleCard {
  CardID: string;
  AppID: string;
  // The app's name where the registry's list names it, else its id.
  AppName: string;
  // The card's name: its title, else its description's first line, else
  // (when neither says more) its card id.
  Title: string;
  Icon: string;
  Description: string;
  Tools: number;
}

// The card id of an app's bundle: this prefix, the app id, ":" and the
// bundle's slug (which never holds a ":").
const BUNDLE_PREFIX = 'app-bundle:';

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

// The icon a card or mount shows: its visual's, else its own.
function iconOf(o: Record<string, unknown>): string {
  return str(obj(o['Visual'])['Icon']).trim() || str(o['Icon']).trim();
}

// The app id inside a bundle card id; empty for any other card.
export function appIdOfCard(cardId: string): string {
  if (!cardId.startsWith(BUNDLE_PREFIX)) return '';
  const rest = cardId.slice(BUNDLE_PREFIX.length);
  const at = rest.lastIndexOf(':');
  return at > 0 ? rest.slice(0, at) : '';
}

// The reply of the agent's "component_list", in its order; entries without
// a card id are left out.
export function mountsOf(resp: unknown): Mount[] {
  const out: Mount[] = [];
  for (const it of list(obj(resp)['Items'])) {
    const o = obj(it);
    const card = str(o['CardId']);
    if (!card) continue;
    out.push({
      CardID: card,
      Kind: str(o['Kind']),
      Title: str(o['Title']),
      Icon: iconOf(o),
      Enabled: o['Enabled'] === true,
      Scope: str(o['Scope']),
    });
  }
  return out;
}

// The app names of the registry's list ("appmanager.list"), by app id.
export function appNamesOf(resp: unknown): Map<string, string> {
  const names = new Map<string, string>();
  for (const it of list(obj(resp)['Items'])) {
    const o = obj(it);
    const id = str(o['Id']);
    if (id) names.set(id, str(o['Name']) || id);
  }
  return names;
}

// The registry's bundle cards ("appmanager.component_list"), in its order
// (by card id). A bundle's description reaches the card as its prompt
// contribution, the one whose id is the card id and ":body".
export function bundleCardsOf(resp: unknown, appNames: Map<string, string>): BundleCard[] {
  const out: BundleCard[] = [];
  for (const it of list(obj(resp)['Items'])) {
    const o = obj(it);
    const card = str(obj(o['Ref'])['CardId']);
    if (!card) continue;
    const app = appIdOfCard(card);
    const body = list(o['Prompts']).map(obj).find((p) => str(p['Id']) === `${card}:body`);
    out.push({
      CardID: card,
      AppID: app,
      AppName: appNames.get(app) ?? app,
      Title: str(o['Title']).trim() || cardHeadline(body ? str(body['Text']) : '', card) || card,
      Icon: iconOf(o),
      Description: body ? str(body['Text']) : '',
      Tools: list(o['Tools']).length,
    });
  }
  return out;
}

// The cards the agent has not mounted yet, in the registry's order.
export function mountable(cards: BundleCard[], mounts: Mount[]): BundleCard[] {
  const mounted = new Set(mounts.map((m) => m.CardID));
  return cards.filter((c) => !mounted.has(c.CardID));
}

// The name a mount shows: its title, else the name its app's card has
// among `cards`, else its card id.
export function mountTitle(m: Mount, cards: BundleCard[] = []): string {
  return m.Title.trim() || cards.find((c) => c.CardID === m.CardID)?.Title || m.CardID;
}
