// The object browser of an object-storage or WebDAV profile: a folder's
// entries page by page, a preview of a text object, uploads into the
// folder, downloads, a new folder and a delete asked first. Every path it
// sends is one the client returned (an entry's Path) or a child of the
// folder shown, so the same browser serves both kinds.
import { useCallback, useEffect, useRef, useState } from 'react';
import { DB_CALLS, type Gateway } from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { childPath, fromBase64, objectsOf, parentFolder, previewText, sizeText, toBase64, type ObjectEntry } from './model';

const PAGE = 200;

function save(bytes: Uint8Array, name: string) {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart]));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// `buckets`: the store's root lists buckets (S3), where no file can go;
// a WebDAV share's root is a folder like any other.
export function ObjectBrowser({ gw, profileId, start, buckets }: { gw: Gateway; profileId: string; start: string; buckets: boolean }) {
  const t = useT();
  const [folder, setFolder] = useState(start);
  const [entries, setEntries] = useState<ObjectEntry[] | null>(null);
  const [cursor, setCursor] = useState('');
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const [preview, setPreview] = useState<{ path: string; text: string | null; truncated: boolean; size: number } | null>(null);
  const [deleting, setDeleting] = useState<ObjectEntry | null>(null);
  const [naming, setNaming] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const call = useCallback((id: string, payload: Record<string, Value>) => gw.call(id, { ProfileId: profileId, ...payload }), [gw, profileId]);

  const list = useCallback(
    async (path: string, after = '') => {
      setError(null);
      try {
        const r = objectsOf(await call(DB_CALLS.objectList, { Path: path, Cursor: after, Limit: PAGE }));
        setEntries((prev) => (after === '' ? r.entries : [...(prev ?? []), ...r.entries]));
        setCursor(r.cursor);
        setHasMore(r.hasMore);
        setFolder(path);
      } catch (e) {
        setError(e);
      }
    },
    [call],
  );

  useEffect(() => {
    setPreview(null);
    void list(start);
  }, [list, start]);

  const run = async (f: () => Promise<unknown>, done: string) => {
    setError(null);
    setNote('');
    try {
      await f();
      setNote(done);
      await list(folder);
    } catch (e) {
      setError(e);
    }
  };

  const open = async (e: ObjectEntry) => {
    if (e.IsDir) {
      setPreview(null);
      return list(e.Path);
    }
    setError(null);
    try {
      const v = (await call(DB_CALLS.objectRead, { Path: e.Path })) as Record<string, Value>;
      const bytes = fromBase64(String(v['Content'] ?? ''));
      setPreview({ path: e.Path, text: previewText(bytes, String(v['ContentType'] ?? '')), truncated: v['Truncated'] === true, size: bytes.length });
    } catch (err) {
      setError(err);
    }
  };

  const download = async (e: ObjectEntry) => {
    setError(null);
    try {
      const v = (await call(DB_CALLS.objectRead, { Path: e.Path })) as Record<string, Value>;
      save(fromBase64(String(v['Content'] ?? '')), e.Name);
    } catch (err) {
      setError(err);
    }
  };

  const upload = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    const picked = [...files];
    await run(async () => {
      for (const f of picked) {
        const bytes = new Uint8Array(await f.arrayBuffer());
        await call(DB_CALLS.objectWrite, { Path: childPath(folder, f.name), Content: toBase64(bytes), ContentType: f.type });
      }
    }, t('db.uploaded', { n: picked.length }));
    if (fileInput.current) fileInput.current.value = '';
  };

  const atRoot = folder === '' || folder === '/';
  return (
    <section className="db-objects" data-folder={folder} data-loaded={entries !== null}>
      <div className="db-object-actions">
        <span className="db-folder">{folder === '' ? t(buckets ? 'db.root' : 'db.rootFolder') : folder}</span>
        <button data-action="object-up" disabled={atRoot} onClick={() => void list(parentFolder(folder))}>
          {t('db.up')}
        </button>
        <button data-action="object-refresh" onClick={() => void list(folder)}>
          {t('db.refresh')}
        </button>
        <button data-action="object-mkdir" onClick={() => setNaming('')}>
          {t('db.newFolder')}
        </button>
        <button data-action="object-upload" disabled={buckets && folder === ''} title={buckets && folder === '' ? t('db.uploadNeedsBucket') : undefined} onClick={() => fileInput.current?.click()}>
          {t('db.upload')}
        </button>
        <input ref={fileInput} type="file" multiple hidden data-upload onChange={(e) => void upload(e.target.files)} />
      </div>
      {naming !== null && (
        <form
          className="db-inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            const name = naming.trim();
            if (!name) return;
            setNaming(null);
            void run(() => call(DB_CALLS.objectMkdir, { ParentPath: folder, Name: name }), t('db.folderMade', { name }));
          }}
        >
          <input name="folder-name" aria-label={t('db.folderName')} placeholder={t('db.folderName')} value={naming} autoFocus onChange={(e) => setNaming(e.target.value)} />
          <button type="submit">{t('db.create')}</button>
          <button type="button" onClick={() => setNaming(null)}>
            {t('common.cancel')}
          </button>
        </form>
      )}
      {error !== null && <Notice error={presentError(error, t)} />}
      {note !== '' && (
        <p className="db-note" data-note>
          {note}
        </p>
      )}
      {deleting && (
        <Confirm
          text={t(deleting.IsDir ? 'db.deleteFolderConfirm' : 'db.deleteConfirm', { name: deleting.Name })}
          onYes={() => {
            const d = deleting;
            setDeleting(null);
            if (preview?.path === d.Path) setPreview(null);
            void run(() => call(DB_CALLS.objectDelete, { Path: d.Path }), t('db.deleted', { name: d.Name }));
          }}
          onNo={() => setDeleting(null)}
        />
      )}
      {entries !== null && entries.length === 0 && <p className="empty">{t('db.emptyFolder')}</p>}
      <ul className="db-entries">
        {(entries ?? []).map((e) => (
          <li key={e.Path} data-entry={e.Path} data-dir={e.IsDir}>
            <button className="db-entry-name" onClick={() => void open(e)}>
              {e.IsDir ? `${e.Name}/` : e.Name}
            </button>
            {!e.IsDir && <span className="db-entry-meta">{sizeText(e.Size)}</span>}
            {e.Modified && <span className="db-entry-meta">{e.Modified}</span>}
            <span className="db-entry-buttons">
              {!e.IsDir && (
                <button data-action="object-download" onClick={() => void download(e)}>
                  {t('db.download')}
                </button>
              )}
              <button className="danger" data-action="object-delete" onClick={() => setDeleting(e)}>
                {t('db.delete')}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {hasMore && (
        <button data-action="object-more" onClick={() => void list(folder, cursor)}>
          {t('db.more')}
        </button>
      )}
      {preview && (
        <div className="db-preview" data-preview={preview.path}>
          <h4>{preview.path}</h4>
          {preview.truncated && <p className="db-banner">{t('db.previewTruncated', { size: sizeText(preview.size) })}</p>}
          {preview.text === null ? <p className="empty">{t('db.previewBinary', { size: sizeText(preview.size) })}</p> : <pre>{preview.text}</pre>}
        </div>
      )}
    </section>
  );
}
