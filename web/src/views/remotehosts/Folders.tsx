// The folders saved hosts are sorted into: make one, rename it, move it up
// or down the list, remove it. The manager keeps the order; the page sends
// the whole new order on each move.
import { useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { moved } from './model';

export function Folders({ gw, folders, onChange }: { gw: Gateway; folders: string[]; onChange: () => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<{ from: string; to: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);

  const act = async (run: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      onChange();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="ssh-folders" data-ssh-folders>
      <h3>{t('ssh.folders')}</h3>
      {error !== null && <Notice error={presentError(error, t)} />}
      <ul>
        {folders.map((f, i) => (
          <li key={f} data-folder={f}>
            {renaming?.from === f ? (
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  const to = renaming.to.trim();
                  setRenaming(null);
                  if (to !== '' && to !== f) void act(() => gw.call(SSH_CALLS.folderRename, { From: f, To: to }));
                }}
              >
                <input name="folder-rename" value={renaming.to} aria-label={t('ssh.folderRename')} onChange={(e) => setRenaming({ from: f, to: e.target.value })} />
                <button type="submit" data-action="apply-rename">
                  {t('ssh.apply')}
                </button>
              </form>
            ) : (
              <span className="ssh-folder-name">{f}</span>
            )}
            <button data-action="rename-folder" disabled={busy} onClick={() => setRenaming({ from: f, to: f })}>
              {t('ssh.folderRename')}
            </button>
            <button data-action="folder-up" disabled={busy || i === 0} aria-label={t('ssh.folderUp')} title={t('ssh.folderUp')} onClick={() => void act(() => gw.call(SSH_CALLS.folderReorder, { Names: moved(folders, i, -1) }))}>
              ↑
            </button>
            <button data-action="folder-down" disabled={busy || i === folders.length - 1} aria-label={t('ssh.folderDown')} title={t('ssh.folderDown')} onClick={() => void act(() => gw.call(SSH_CALLS.folderReorder, { Names: moved(folders, i, 1) }))}>
              ↓
            </button>
            <button data-action="remove-folder" disabled={busy} onClick={() => void act(() => gw.call(SSH_CALLS.folderRemove, { Name: f }))}>
              {t('ssh.folderRemove')}
            </button>
          </li>
        ))}
      </ul>
      <form
        className="ssh-folder-new"
        onSubmit={(e) => {
          e.preventDefault();
          const n = name.trim();
          setName('');
          void act(() => gw.call(SSH_CALLS.folderCreate, { Name: n }));
        }}
      >
        <input name="folder-name" value={name} aria-label={t('ssh.hostFolderName')} onChange={(e) => setName(e.target.value)} />
        <button type="submit" data-action="create-folder" disabled={busy || name.trim() === ''}>
          {t('ssh.folderCreate')}
        </button>
      </form>
    </section>
  );
}
