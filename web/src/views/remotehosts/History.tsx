// The commands typed into terminals on the saved hosts, newest first, as
// the manager remembers them (what was typed at a password prompt is never
// kept). A click types the command again into the active terminal.
import { useCallback, useEffect, useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { historyOf } from './model';

const SHOWN = 50;

export function History({ gw, canType, onType }: { gw: Gateway; canType: boolean; onType: (text: string) => void }) {
  const t = useT();
  const [items, setItems] = useState<string[] | null>(null);
  const [error, setError] = useState<unknown>(null);

  const load = useCallback(
    async (signal?: AbortSignal) => {
      setError(null);
      try {
        const v = await gw.call(SSH_CALLS.historyList, { Limit: SHOWN }, signal ? { signal } : {});
        if (!signal?.aborted) setItems(historyOf(v));
      } catch (e) {
        if (!signal?.aborted) setError(e);
      }
    },
    [gw],
  );

  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    return () => ctl.abort();
  }, [load]);

  return (
    <section className="ssh-history" data-ssh-history data-loaded={items !== null}>
      <h3>{t('ssh.history')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      <button data-action="refresh-history" onClick={() => void load()}>
        {t('ssh.history.refresh')}
      </button>
      {items !== null && items.length === 0 && <p className="empty">{t('ssh.history.none')}</p>}
      <ol>
        {(items ?? []).map((cmd, i) => (
          <li key={`${i}:${cmd}`}>
            <button className="ssh-history-cmd" data-history={cmd} disabled={!canType} title={t('ssh.history.typeAgain')} onClick={() => onType(cmd)}>
              {cmd}
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
