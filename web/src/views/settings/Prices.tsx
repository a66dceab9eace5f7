// Model prices: the rates the usage statistics price every model call with
// (per million input, output, cache-read and cache-write tokens, tiers for
// large prompts), listed for everyone and added or changed in a form. Only
// an administrator's change is taken: anyone else's is refused by the
// service, and the refusal is said here.
import { useCallback, useContext, useEffect, useState } from 'react';
import { useGateway } from '../../gateway/context';
import { I18n, type MessageKey } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import {
  cacheWriteText,
  changedText,
  draftOfRate,
  EMPTY_PRICE,
  EMPTY_TIER,
  priceText,
  rateOfDraft,
  tierText,
  type PriceDraft,
  type PriceRate,
  type TierDraft,
} from './prices_model';

const PRICE_FIELDS = ['input', 'output', 'cacheRead', 'cacheWrite'] as const;
const PRICE_LABELS = {
  input: 'prices.input',
  output: 'prices.output',
  cacheRead: 'prices.cacheRead',
  cacheWrite: 'prices.cacheWrite',
} as const;

export function Prices() {
  const gw = useGateway();
  const { t, locale } = useContext(I18n);
  const toast = useToast();
  const [rates, setRates] = useState<PriceRate[] | null>(null);
  const [draft, setDraft] = useState<PriceDraft | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  // What the form holds that is not a rate yet (a name missing, a figure
  // that is not a number): said before anything is sent.
  const [problem, setProblem] = useState<MessageKey | null>(null);

  const reload = useCallback(async () => {
    try {
      setRates(await gw.costList());
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);
  useEffect(() => void reload(), [reload]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!draft) return;
    const made = rateOfDraft(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      await gw.configureCost(made.rate);
      toast(t('prices.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const setTier = (i: number, tier: TierDraft) =>
    draft && setDraft({ ...draft, tiers: draft.tiers.map((x, j) => (j === i ? tier : x)) });

  return (
    <section className="prices" data-section="prices">
      <div className="row">
        <h2>{t('prices.title')}</h2>
        <span className="spacer" />
        <button data-action="new-price" onClick={() => {
            setProblem(null);
            setDraft({ ...EMPTY_PRICE });
          }}>
          {t('prices.new')}
        </button>
      </div>
      <p className="hint">{t('prices.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {problem !== null && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
      {draft && (
        <form className="card price-form" onSubmit={save} data-form="price">
          <label>
            {t('prices.provider')}
            <input
              name="provider"
              value={draft.provider}
              readOnly={draft.editing}
              onChange={(e) => setDraft({ ...draft, provider: e.target.value })}
            />
          </label>
          <label>
            {t('prices.model')}
            <input
              name="model"
              value={draft.model}
              readOnly={draft.editing}
              onChange={(e) => setDraft({ ...draft, model: e.target.value })}
            />
          </label>
          {PRICE_FIELDS.map((f) => (
            <label key={f}>
              {t(PRICE_LABELS[f])}
              <input
                name={f}
                inputMode="decimal"
                value={draft[f]}
                placeholder={f === 'cacheWrite' ? t('prices.twiceInput') : '0'}
                onChange={(e) => setDraft({ ...draft, [f]: e.target.value })}
              />
            </label>
          ))}
          {draft.tiers.map((tier, i) => (
            <fieldset key={i} className="price-tier" data-tier={i}>
              <legend>{t('prices.tier')}</legend>
              <label>
                {t('prices.above')}
                <input
                  name="above"
                  inputMode="numeric"
                  value={tier.above}
                  onChange={(e) => setTier(i, { ...tier, above: e.target.value })}
                />
              </label>
              {PRICE_FIELDS.map((f) => (
                <label key={f}>
                  {t(PRICE_LABELS[f])}
                  <input
                    name={`tier-${f}`}
                    inputMode="decimal"
                    value={tier[f]}
                    placeholder={t('prices.base')}
                    onChange={(e) => setTier(i, { ...tier, [f]: e.target.value })}
                  />
                </label>
              ))}
              <button
                type="button"
                data-action="remove-tier"
                onClick={() => setDraft({ ...draft, tiers: draft.tiers.filter((_, j) => j !== i) })}
              >
                {t('prices.removeTier')}
              </button>
            </fieldset>
          ))}
          <div className="row">
            <button type="submit" data-action="save-price">
              {t('prices.save')}
            </button>
            <button
              type="button"
              data-action="add-tier"
              onClick={() => setDraft({ ...draft, tiers: [...draft.tiers, { ...EMPTY_TIER }] })}
            >
              {t('prices.addTier')}
            </button>
            <button
              type="button"
              onClick={() => {
                setProblem(null);
                setDraft(null);
              }}
            >
              {t('common.cancel')}
            </button>
          </div>
        </form>
      )}
      {rates?.length === 0 && <p className="empty">{t('prices.none')}</p>}
      {rates && rates.length > 0 && (
        <div className="table-scroll">
          <table className="price-table" data-table="prices">
            <thead>
              <tr>
                <th>{t('prices.provider')}</th>
                <th>{t('prices.model')}</th>
                <th>{t('prices.input')}</th>
                <th>{t('prices.output')}</th>
                <th>{t('prices.cacheRead')}</th>
                <th>{t('prices.cacheWrite')}</th>
                <th>{t('prices.tiers')}</th>
                <th>{t('prices.version')}</th>
                <th>{t('prices.changed')}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rates.map((r) => (
                <tr key={`${r.Provider}/${r.Model}`} data-rate={`${r.Provider}/${r.Model}`}>
                  <td data-label={t('prices.provider')}>{r.Provider}</td>
                  <td data-label={t('prices.model')}>{r.Model}</td>
                  <td data-price="input" data-label={t('prices.input')}>{priceText(r.CostInput, locale)}</td>
                  <td data-price="output" data-label={t('prices.output')}>{priceText(r.CostOutput, locale)}</td>
                  <td data-price="cacheRead" data-label={t('prices.cacheRead')}>{priceText(r.CostCacheRead, locale)}</td>
                  <td data-price="cacheWrite" data-label={t('prices.cacheWrite')}>{cacheWriteText(r.CostCacheWrite, t, locale)}</td>
                  <td data-price="tiers" data-label={t('prices.tiers')}>
                    {(r.Tiers ?? []).map((tier) => (
                      <div key={tier.InputTokensAbove}>{tierText(tier, t, locale)}</div>
                    ))}
                  </td>
                  <td data-price="version" data-label={t('prices.version')}>{r.Version ?? ''}</td>
                  <td data-label={t('prices.changed')}>{changedText(r.UpdatedAt, locale)}</td>
                  <td>
                    <button data-action="edit-price" onClick={() => setDraft(draftOfRate(r))}>
                      {t('prices.edit')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
