// The icon picker for card and bundle visuals: the registry's icon
// catalogue ("appmanager.icon_names"), searched by name, label, category or
// keyword; choosing one shows the name to write into a card's visual.
import { useContext, useEffect, useState } from 'react';
import { CALLS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import { I18n } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { AppIcon } from './icons';
import { iconEntriesOf, type IconEntry } from './launcher';

export function IconPicker() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [query, setQuery] = useState('');
  const [entries, setEntries] = useState<IconEntry[] | null>(null);
  const [chosen, setChosen] = useState('');
  const [failure, setFailure] = useState<unknown>(null);

  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.appsIconNames, query.trim() ? { Query: query } : {}, { signal: ctl.signal }).then(
      (resp) => {
        setEntries(iconEntriesOf(resp));
        setFailure(null);
      },
      (error) => {
        if (!ctl.signal.aborted) setFailure(error);
      },
    );
    return () => ctl.abort();
  }, [gw, query]);

  return (
    <section className="icon-picker" data-loaded={entries !== null} data-query={query}>
      <h3>{t('apps.iconsTitle')}</h3>
      <input
        type="search"
        name="icon-query"
        value={query}
        placeholder={t('apps.iconSearch')}
        aria-label={t('apps.iconSearch')}
        onChange={(e) => setQuery(e.target.value)}
      />
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {entries !== null && (
        <p className="muted" data-field="icon-count">
          {t('apps.iconCount', { count: entries.length })}
        </p>
      )}
      {chosen && (
        <p data-field="icon-chosen">
          {t('apps.iconChosen')} <code>{chosen}</code>
        </p>
      )}
      <div className="icon-grid">
        {(entries ?? []).map((e) => (
          <button
            key={e.Name}
            type="button"
            className="icon-choice"
            data-icon-name={e.Name}
            aria-pressed={chosen === e.Name}
            title={`${e.Label} · ${e.Keywords.join(', ')}`}
            onClick={() => setChosen(e.Name)}
          >
            <AppIcon name={e.Name} />
            <span>{e.Label}</span>
          </button>
        ))}
      </div>
    </section>
  );
}
