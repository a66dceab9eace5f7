// The agent's component picker: the bundle cards of the running apps that
// it may mount, and the cards mounted on it, each switched on or off or
// unmounted. Both lists are read again after every change and
// whenever the picker opens, since apps start and stop meanwhile.
import { useCallback, useEffect, useState } from 'react';
import { AGENT_CALLS, CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { AppIcon } from '../../ui/app_icons';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { appNamesOf, bundleCardsOf, mountable, mountsOf, mountTitle, type BundleCard, type Mount } from './components';

export function ComponentPicker({ agentId }: { agentId: string }) {
  const gw = useGateway();
  const t = useT();
  const [mounts, setMounts] = useState<Mount[] | null>(null);
  const [cards, setCards] = useState<BundleCard[] | null>(null);
  // The failure of the last read or change, until a change succeeds.
  const [failure, setFailure] = useState<unknown>(null);
  // The card a change is under way for; its buttons wait meanwhile.
  const [busy, setBusy] = useState('');

  const read = useCallback(
    async (signal?: AbortSignal) => {
      const opts = signal ? { signal } : {};
      try {
        const [m, c, apps] = await Promise.all([
          gw.agentCall(agentId, AGENT_CALLS.componentList, {}, signal),
          gw.call(CALLS.appsComponentList, {}, opts),
          // The app names are a nicety: a list the caller may not read
          // leaves the cards named by their app ids.
          gw.call(CALLS.appsList, {}, opts).catch(() => null),
        ]);
        setMounts(mountsOf(m));
        setCards(bundleCardsOf(c, appNamesOf(apps)));
      } catch (e) {
        if (!signal?.aborted) setFailure(e);
      }
    },
    [gw, agentId],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void read(ctl.signal);
    return () => ctl.abort();
  }, [read]);

  const change = async (cardId: string, callId: string, payload: Record<string, Value>) => {
    setBusy(cardId);
    try {
      await gw.agentCall(agentId, callId, { CardId: cardId, ...payload });
      setFailure(null);
    } catch (e) {
      setFailure(e);
    } finally {
      setBusy('');
    }
    await read();
  };

  const offered = mounts && cards ? mountable(cards, mounts) : null;
  return (
    <section className="components-picker" data-loaded={offered !== null} aria-label={t('comp.title')}>
      <h3>{t('comp.title')}</h3>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      <h4>{t('comp.available')}</h4>
      {offered !== null && offered.length === 0 && <p className="muted">{t('comp.noneAvailable')}</p>}
      <ul className="components-available">
        {(offered ?? []).map((c) => (
          <li key={c.CardID} data-card-id={c.CardID}>
            <AppIcon name={c.Icon} size={18} />
            <span className="component-text">
              <span className="component-title">{c.Title}</span>
              {c.Title !== c.CardID && <code className="component-card">{c.CardID}</code>}
              <span className="component-app muted" data-field="app">
                {t('comp.fromApp', { app: c.AppName })}
              </span>
              {c.Description && (
                <span className="component-description" data-field="description">
                  {c.Description}
                </span>
              )}
            </span>
            <span className="component-actions">
              <button
                type="button"
                data-action="component-mount"
                disabled={busy === c.CardID}
                onClick={() => void change(c.CardID, AGENT_CALLS.componentMount, { Enabled: true })}
              >
                {t('comp.mount')}
              </button>
            </span>
          </li>
        ))}
      </ul>
      <h4>{t('comp.mounted')}</h4>
      {mounts !== null && mounts.length === 0 && <p className="muted">{t('comp.noneMounted')}</p>}
      <ul className="components-mounted">
        {(mounts ?? []).map((m) => (
          <li key={m.CardID} data-card-id={m.CardID} data-enabled={m.Enabled}>
            <AppIcon name={m.Icon} size={18} />
            <span className="component-text">
              <span className="component-title">{mountTitle(m, cards ?? [])}</span>
              {mountTitle(m, cards ?? []) !== m.CardID && <code className="component-card">{m.CardID}</code>}
            </span>
            <span className="component-actions">
              <label className="row">
                <input
                  type="checkbox"
                  name="component-enabled"
                  checked={m.Enabled}
                  disabled={busy === m.CardID}
                  onChange={(e) => void change(m.CardID, AGENT_CALLS.componentSetEnabled, { Enabled: e.target.checked })}
                />
                {t('comp.enabled')}
              </label>
              <button
                type="button"
                data-action="component-unmount"
                disabled={busy === m.CardID}
                onClick={() => void change(m.CardID, AGENT_CALLS.componentUnmount, {})}
              >
                {t('comp.unmount')}
              </button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
