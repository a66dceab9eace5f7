// The model prices the Settings view lists and edits: one rate per provider
// and model, in prices per million tokens, with tiers for large prompts. A
// draft is what the form holds (texts as typed); it becomes a rate only
// when every figure is a number of zero or more. The service sets a rate's
// version and time of change itself.
import type { CostRate, CostTier } from '../../gateway/api';
import type { MessageKey, Translate } from '../../i18n';

export type PriceTier = CostTier;
export type PriceRate = CostRate;

export interface TierDraft {
  above: string;
  input: string;
  output: string;
  cacheRead: string;
  cacheWrite: string;
}

export interface PriceDraft {
  // Set when editing a stored rate: its provider and model stay.
  editing: boolean;
  provider: string;
  model: string;
  input: string;
  output: string;
  cacheRead: string;
  cacheWrite: string;
  tiers: TierDraft[];
}

export const EMPTY_TIER: TierDraft = { above: '', input: '', output: '', cacheRead: '', cacheWrite: '' };
export const EMPTY_PRICE: PriceDraft = {
  editing: false,
  provider: '',
  model: '',
  input: '',
  output: '',
  cacheRead: '',
  cacheWrite: '',
  tiers: [],
};

const text = (n: number | undefined): string => (n ? String(n) : '');

export function draftOfRate(r: PriceRate): PriceDraft {
  return {
    editing: true,
    provider: r.Provider,
    model: r.Model,
    input: text(r.CostInput),
    output: text(r.CostOutput),
    cacheRead: text(r.CostCacheRead),
    cacheWrite: text(r.CostCacheWrite),
    tiers: (r.Tiers ?? []).map((t) => ({
      above: String(t.InputTokensAbove),
      input: text(t.CostInput),
      output: text(t.CostOutput),
      cacheRead: text(t.CostCacheRead),
      cacheWrite: text(t.CostCacheWrite),
    })),
  };
}

export type DraftResult = { rate: PriceRate } | { problem: MessageKey };

// An empty field is 0; anything else must be a finite number of zero or
// more ("1,5" is read as 1.5, as some keyboards write it).
function figure(s: string): number | null {
  const t = s.trim().replace(',', '.');
  if (t === '') return 0;
  const n = Number(t);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

export function rateOfDraft(d: PriceDraft): DraftResult {
  const provider = d.provider.trim();
  const model = d.model.trim();
  if (!provider || !model) return { problem: 'prices.needNames' };
  const prices = [d.input, d.output, d.cacheRead, d.cacheWrite].map(figure);
  if (prices.some((p) => p === null)) return { problem: 'prices.badNumber' };
  const [input, output, cacheRead, cacheWrite] = prices as number[];
  const tiers: PriceTier[] = [];
  for (const t of d.tiers) {
    const above = t.above.trim();
    if (!/^\d+$/.test(above)) return { problem: 'prices.badTier' };
    const tp = [t.input, t.output, t.cacheRead, t.cacheWrite].map(figure);
    if (tp.some((p) => p === null)) return { problem: 'prices.badNumber' };
    const [ti, to, tr, tw] = tp as number[];
    tiers.push({
      InputTokensAbove: Number(above),
      CostInput: ti!,
      CostOutput: to!,
      CostCacheRead: tr!,
      ...(tw ? { CostCacheWrite: tw } : {}),
    });
  }
  return {
    rate: {
      Provider: provider,
      Model: model,
      CostInput: input!,
      CostOutput: output!,
      CostCacheRead: cacheRead!,
      ...(cacheWrite ? { CostCacheWrite: cacheWrite } : {}),
      ...(tiers.length ? { Tiers: tiers } : {}),
    },
  };
}

// A price as the table shows it, in the user's locale; prices carry no
// currency.
export function priceText(n: number | undefined, locale: string): string {
  return (n ?? 0).toLocaleString(locale, { maximumFractionDigits: 6 });
}

// The cache-write price: its own, or "2 × input" when it has none (the
// service then charges twice the input price).
export function cacheWriteText(n: number | undefined, t: Translate, locale: string): string {
  return n && n > 0 ? priceText(n, locale) : t('prices.twiceInput');
}

// "above 100,000: in 3 · out base · …": a tier's prices, 0 meaning the
// base price.
export function tierText(tier: PriceTier, t: Translate, locale: string): string {
  const p = (n: number | undefined) => (n && n > 0 ? priceText(n, locale) : t('prices.base'));
  return t('prices.tierLine', {
    above: tier.InputTokensAbove.toLocaleString(locale),
    input: p(tier.CostInput),
    output: p(tier.CostOutput),
    cacheRead: p(tier.CostCacheRead),
    cacheWrite: p(tier.CostCacheWrite),
  });
}

// When a rate last changed, in the user's locale; empty when unknown.
export function changedText(updatedAt: string | undefined, locale: string): string {
  if (!updatedAt) return '';
  const d = new Date(updatedAt);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}
