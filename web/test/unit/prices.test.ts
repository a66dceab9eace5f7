// The model prices Settings lists and edits: a form's texts become a rate
// only when every figure is a number, and the table says an unset
// cache-write price and a tier's unset prices in the user's language; a
// turn's cost shows only once it was priced.
import { describe, expect, it } from 'vitest';
import { translator } from '../../src/i18n';
import { costText } from '../../src/views/conversation/model';
import {
  cacheWriteText,
  draftOfRate,
  EMPTY_PRICE,
  rateOfDraft,
  tierText,
  type PriceDraft,
} from '../../src/views/settings/prices_model';

const draft = (d: Partial<PriceDraft>): PriceDraft => ({ ...EMPTY_PRICE, provider: 'hub', model: 'org/m', ...d });

describe('a price form', () => {
  it.each([
    [{ provider: ' ' }, 'prices.needNames'],
    [{ model: '' }, 'prices.needNames'],
    [{ input: 'two' }, 'prices.badNumber'],
    [{ output: '-1' }, 'prices.badNumber'],
    [{ tiers: [{ above: '1e5', input: '3', output: '', cacheRead: '', cacheWrite: '' }] }, 'prices.badTier'],
    [{ tiers: [{ above: '100000', input: 'x', output: '', cacheRead: '', cacheWrite: '' }] }, 'prices.badNumber'],
  ] as const)('%j is refused with %s', (d, problem) => {
    expect(rateOfDraft(draft(d as Partial<PriceDraft>))).toEqual({ problem });
  });

  it('becomes a rate, empty figures 0 and an empty cache-write price left out', () => {
    const made = rateOfDraft(
      draft({ input: '2', output: '8', cacheRead: '0,5', tiers: [{ above: '100000', input: '3', output: '', cacheRead: '', cacheWrite: '' }] }),
    );
    expect(made).toEqual({
      rate: {
        Provider: 'hub',
        Model: 'org/m',
        CostInput: 2,
        CostOutput: 8,
        CostCacheRead: 0.5,
        Tiers: [{ InputTokensAbove: 100000, CostInput: 3, CostOutput: 0, CostCacheRead: 0 }],
      },
    });
    if (!('rate' in made)) throw new Error('no rate');
    const again = draftOfRate({ ...made.rate, Version: 3 });
    expect(again.editing).toBe(true);
    expect(rateOfDraft(again)).toEqual(made);
  });
});

describe('the price table', () => {
  it.each([
    ['en', undefined, '2 × input'],
    ['zh-CN', 0, '2 × 输入'],
    ['en', 7.5, '7.5'],
  ] as const)('%s: a cache-write price of %s reads %s', (locale, n, shown) => {
    expect(cacheWriteText(n, translator(locale), locale)).toBe(shown);
  });

  it('says a tier with its unset prices as the base ones', () => {
    const tier = { InputTokensAbove: 100000, CostInput: 3, CostOutput: 0, CostCacheRead: 0 };
    expect(tierText(tier, translator('en'), 'en')).toBe(
      'above 100,000: in 3 · out base · cache read base · cache write base',
    );
  });
});

describe('a turn cost', () => {
  it.each([
    [undefined, 'no price set'],
    [0, 'no price set'],
    [4.1, '4.1'],
    [0.0000015, '0.000002'],
  ] as const)('%s reads %s', (cost, shown) => expect(costText(cost, 'no price set', 'en')).toBe(shown));
});
