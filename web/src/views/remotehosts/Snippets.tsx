// Saved command snippets by category: typed into the active terminal with
// a click, and added, edited and removed here. The manager keeps them; the
// list is read again after every change.
import { useCallback, useEffect, useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { snippetGroups, snippetsOf, type Snippet } from './model';

interface Draft {
  Id: string; // '' for a new snippet
  Name: string;
  Category: string;
  Content: string;
}

const EMPTY: Draft = { Id: '', Name: '', Category: '', Content: '' };

export function Snippets({ gw, canType, onType }: { gw: Gateway; canType: boolean; onType: (text: string) => void }) {
  const t = useT();
  const [snippets, setSnippets] = useState<Snippet[] | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [removing, setRemoving] = useState<Snippet | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const load = useCallback(
    async (signal?: AbortSignal) => {
      try {
        const v = await gw.call(SSH_CALLS.commandList, {}, signal ? { signal } : {});
        if (!signal?.aborted) setSnippets(snippetsOf(v));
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

  const act = async (run: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      await load();
      return true;
    } catch (e) {
      setError(e);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const save = async (d: Draft) => {
    const body = { Name: d.Name.trim(), Category: d.Category.trim(), Content: d.Content };
    const ok = await act(() =>
      d.Id === '' ? gw.call(SSH_CALLS.commandCreate, body) : gw.call(SSH_CALLS.commandUpdate, { Id: d.Id, ...body }),
    );
    if (ok) setDraft(null);
  };

  return (
    <section className="ssh-snippets-pane" data-ssh-snippets data-loaded={snippets !== null}>
      <h3>{t('ssh.snippets')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      {snippets !== null && snippets.length === 0 && <p className="empty">{t('ssh.snippet.none')}</p>}
      {snippetGroups(snippets ?? []).map((g) => (
        <div key={g.category} className="ssh-snippet-group" data-category={g.category}>
          <h4>{g.category === '' ? t('ssh.snippet.uncategorised') : g.category}</h4>
          <ul className="ssh-snippets">
            {g.items.map((s) => (
              <li key={s.Id} data-snippet-row={s.Id}>
                <button data-snippet={s.Id} title={s.Content} disabled={!canType} onClick={() => onType(s.Content)}>
                  {s.Name}
                </button>
                <button data-action="edit-snippet" disabled={busy} onClick={() => setDraft({ ...s })}>
                  {t('ssh.snippet.edit')}
                </button>
                <button data-action="remove-snippet" disabled={busy} onClick={() => setRemoving(s)}>
                  {t('ssh.snippet.remove')}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {removing !== null && (
        <Confirm
          text={t('ssh.snippet.removeConfirm', { name: removing.Name })}
          onYes={() => {
            const id = removing.Id;
            setRemoving(null);
            void act(() => gw.call(SSH_CALLS.commandRemove, { Id: id }));
          }}
          onNo={() => setRemoving(null)}
        />
      )}
      {draft === null ? (
        <button data-action="add-snippet" onClick={() => setDraft({ ...EMPTY })}>
          {t('ssh.snippet.add')}
        </button>
      ) : (
        <form
          className="ssh-snippet-form"
          data-snippet-form
          onSubmit={(e) => {
            e.preventDefault();
            void save(draft);
          }}
        >
          <label>
            {t('ssh.snippet.name')}
            <input name="snippet-name" value={draft.Name} onChange={(e) => setDraft({ ...draft, Name: e.target.value })} />
          </label>
          <label>
            {t('ssh.snippet.category')}
            <input name="snippet-category" value={draft.Category} onChange={(e) => setDraft({ ...draft, Category: e.target.value })} />
          </label>
          <label>
            {t('ssh.snippet.content')}
            <textarea name="snippet-content" rows={3} value={draft.Content} onChange={(e) => setDraft({ ...draft, Content: e.target.value })} />
          </label>
          <div className="ssh-snippet-actions">
            <button type="submit" data-action="save-snippet" disabled={busy || draft.Name.trim() === ''}>
              {t('ssh.snippet.save')}
            </button>
            <button type="button" data-action="cancel-snippet" onClick={() => setDraft(null)}>
              {t('ssh.host.cancel')}
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
