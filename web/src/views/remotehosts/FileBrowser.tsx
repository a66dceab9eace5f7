// The file browser of an open session: a remote folder listed, a text file
// opened in the editor and saved, files and folders uploaded and
// downloaded (a folder comes down as a tar.gz), a new folder, a rename, a
// mode change, and a delete asked first. Every call goes through the
// session's own connection, over SFTP or the shell where a server has none.
import { useCallback, useEffect, useRef, useState } from 'react';
import { SSH_CALLS, type Gateway } from '../../gateway/api';
import type { Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  downloadName,
  entriesOf,
  fromBase64,
  gzip,
  joinPath,
  parentPath,
  tarOf,
  toBase64,
  uploadTargets,
  validMode,
  type FileEntry,
} from './model';
import type { TextEditor } from './text_editor';

type Edit = { kind: 'rename' | 'chmod'; entry: FileEntry; value: string } | { kind: 'mkdir'; value: string };

function save(bytes: Uint8Array, name: string) {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart]));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function FileBrowser({ gw, sessionId }: { gw: Gateway; sessionId: string }) {
  const t = useT();
  const [dir, setDir] = useState('.');
  const [typed, setTyped] = useState('.');
  const [entries, setEntries] = useState<FileEntry[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const [edit, setEdit] = useState<Edit | null>(null);
  const [deleting, setDeleting] = useState<FileEntry | null>(null);
  const [openFile, setOpenFile] = useState<{ path: string; binary: boolean; text: string } | null>(null);
  const editorBox = useRef<HTMLDivElement>(null);
  const editor = useRef<TextEditor | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const folderInput = useRef<HTMLInputElement>(null);

  const call = useCallback((id: string, payload: Record<string, Value>) => gw.call(id, { SessionId: sessionId, ...payload }), [gw, sessionId]);

  const list = useCallback(
    async (path: string) => {
      setError(null);
      try {
        const v = await call(SSH_CALLS.fileList, { Path: path });
        setEntries(entriesOf(v));
        setDir(path);
        setTyped(path);
      } catch (e) {
        setError(e);
      }
    },
    [call],
  );

  useEffect(() => {
    void list('.');
  }, [list]);

  const run = async (f: () => Promise<unknown>, done?: string) => {
    setError(null);
    setNote('');
    try {
      await f();
      if (done) setNote(done);
      await list(dir);
    } catch (e) {
      setError(e);
    }
  };

  const open = async (e: FileEntry) => {
    if (e.IsDir) return list(e.FullPath);
    setError(null);
    try {
      const v = (await call(SSH_CALLS.fileRead, { Path: e.FullPath })) as Record<string, Value>;
      setOpenFile({ path: e.FullPath, binary: v['IsBinary'] === true, text: String(v['Content'] ?? '') });
    } catch (err) {
      setError(err);
    }
  };

  const saveFile = useCallback(async () => {
    const f = openFile;
    const ed = editor.current;
    if (!f || !ed) return;
    setError(null);
    // As for every other action: a note still showing from an earlier one
    // must not read as this save's outcome.
    setNote('');
    try {
      await gw.call(SSH_CALLS.fileWrite, { SessionId: sessionId, Path: f.path, Content: ed.text() });
      setNote(t('ssh.saved'));
    } catch (e) {
      setError(e);
    }
  }, [gw, sessionId, openFile, t]);
  const saveRef = useRef(saveFile);
  saveRef.current = saveFile;

  useEffect(() => {
    const box = editorBox.current;
    if (!openFile || openFile.binary || !box) return;
    let live = true;
    void import('./text_editor').then((m) => {
      if (!live) return;
      editor.current = m.mountEditor(box, openFile.text, () => void saveRef.current());
      box.dataset['ready'] = 'true';
    });
    return () => {
      live = false;
      editor.current?.destroy();
      editor.current = null;
      box.dataset['ready'] = 'false';
    };
  }, [openFile]);

  const download = async (path: string) => {
    setError(null);
    try {
      const v = (await call(SSH_CALLS.download, { Path: path })) as Record<string, Value>;
      save(fromBase64(String(v['Content'] ?? '')), downloadName(String(v['Name'] ?? ''), v['IsDirectory'] === true));
    } catch (e) {
      setError(e);
    }
  };

  const upload = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    const chosen = Array.from(files);
    const targets = uploadTargets(dir, chosen);
    await run(async () => {
      for (let i = 0; i < chosen.length; i++) {
        const bytes = new Uint8Array(await chosen[i]!.arrayBuffer());
        await call(SSH_CALLS.upload, { Path: targets[i]!, Content: toBase64(bytes), IsArchive: false });
      }
    }, t('ssh.uploaded', { n: chosen.length }));
  };

  // A folder goes up as one tar.gz, extracted into the shown folder.
  const uploadFolder = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    const chosen = Array.from(files);
    await run(async () => {
      const entries = await Promise.all(
        chosen.map(async (f) => ({ path: f.webkitRelativePath || f.name, bytes: new Uint8Array(await f.arrayBuffer()) })),
      );
      const archive = await gzip(tarOf(entries));
      await call(SSH_CALLS.upload, { Path: dir, Content: toBase64(archive), IsArchive: true });
    }, t('ssh.uploaded', { n: chosen.length }));
  };

  const apply = async () => {
    const e = edit;
    if (!e) return;
    if (e.kind === 'chmod' && !validMode(e.value)) {
      setNote(t('ssh.badMode'));
      return;
    }
    setEdit(null);
    if (e.kind === 'mkdir') return run(() => call(SSH_CALLS.fileMkdir, { Path: joinPath(dir, e.value) }));
    if (e.kind === 'rename') return run(() => call(SSH_CALLS.fileRename, { From: e.entry.FullPath, To: joinPath(parentPath(e.entry.FullPath), e.value) }));
    return run(() => call(SSH_CALLS.fileChmod, { Path: e.entry.FullPath, Mode: e.value }));
  };

  return (
    <div className="ssh-files" data-ssh-files={sessionId} data-dir={dir} data-loaded={entries !== null}>
      <h3>{t('ssh.files')}</h3>
      <form
        className="ssh-path row"
        onSubmit={(ev) => {
          ev.preventDefault();
          void list(typed);
        }}
      >
        <input name="remote-path" aria-label={t('ssh.path')} value={typed} onChange={(ev) => setTyped(ev.target.value)} />
        <button type="submit">{t('ssh.go')}</button>
        <button type="button" data-action="up" onClick={() => void list(parentPath(dir))}>
          {t('ssh.up')}
        </button>
        <button type="button" data-action="refresh" onClick={() => void list(dir)}>
          {t('ssh.refresh')}
        </button>
      </form>
      <div className="ssh-file-actions row">
        <button type="button" data-action="mkdir" onClick={() => setEdit({ kind: 'mkdir', value: '' })}>
          {t('ssh.newFolder')}
        </button>
        <button type="button" data-action="upload-files" onClick={() => fileInput.current?.click()}>
          {t('ssh.uploadFile')}
        </button>
        <button type="button" data-action="upload-folder" onClick={() => folderInput.current?.click()}>
          {t('ssh.uploadFolder')}
        </button>
        <button type="button" data-action="download-folder" onClick={() => void download(dir)}>
          {t('ssh.downloadFolder')}
        </button>
        <input ref={fileInput} type="file" multiple hidden data-input="upload-files" onChange={(ev) => void upload(ev.target.files).then(() => (ev.target.value = ''))} />
        <input
          ref={(el) => {
            folderInput.current = el;
            el?.setAttribute('webkitdirectory', '');
          }}
          type="file"
          hidden
          data-input="upload-folder"
          onChange={(ev) => void uploadFolder(ev.target.files).then(() => (ev.target.value = ''))}
        />
      </div>
      {edit && (
        <form
          className="ssh-edit row"
          data-edit={edit.kind}
          onSubmit={(ev) => {
            ev.preventDefault();
            void apply();
          }}
        >
          <input
            name="edit-value"
            autoFocus
            aria-label={edit.kind === 'mkdir' ? t('ssh.folderName') : edit.kind === 'rename' ? t('ssh.newName') : t('ssh.mode')}
            placeholder={edit.kind === 'chmod' ? t('ssh.mode') : ''}
            value={edit.value}
            onChange={(ev) => setEdit({ ...edit, value: ev.target.value })}
          />
          <button type="submit" disabled={edit.value.trim() === ''}>
            {t('ssh.apply')}
          </button>
          <button type="button" onClick={() => setEdit(null)}>
            {t('common.cancel')}
          </button>
        </form>
      )}
      {deleting && (
        <Confirm
          text={t('ssh.deleteConfirm', { name: deleting.Name })}
          onYes={() => {
            const e = deleting;
            setDeleting(null);
            void run(() => call(SSH_CALLS.fileDelete, { Path: e.FullPath }));
          }}
          onNo={() => setDeleting(null)}
        />
      )}
      {error !== null && <Notice error={presentError(error, t)} />}
      {note !== '' && (
        <p className="ssh-note" data-note>
          {note}
        </p>
      )}
      {entries !== null && entries.length === 0 && <p className="empty">{t('ssh.emptyFolder')}</p>}
      <ul className="ssh-entries">
        {(entries ?? []).map((e) => (
          <li key={e.FullPath} data-entry={e.Name} data-dir={e.IsDir}>
            <button className="ssh-entry-name" data-action="open-entry" onClick={() => void open(e)}>
              {e.IsDir ? `${e.Name}/` : e.Name}
            </button>
            <span className="ssh-entry-meta">{e.Mode}</span>
            <span className="ssh-entry-meta">{e.IsDir ? '' : String(e.Size)}</span>
            <span className="ssh-entry-buttons">
              <button data-action="download" onClick={() => void download(e.FullPath)}>
                {t('ssh.download')}
              </button>
              <button data-action="rename" onClick={() => setEdit({ kind: 'rename', entry: e, value: e.Name })}>
                {t('ssh.rename')}
              </button>
              <button data-action="chmod" onClick={() => setEdit({ kind: 'chmod', entry: e, value: '' })}>
                {t('ssh.chmod')}
              </button>
              <button className="danger" data-action="delete" onClick={() => setDeleting(e)}>
                {t('ssh.delete')}
              </button>
            </span>
          </li>
        ))}
      </ul>
      {openFile && (
        <div className="ssh-editor" data-open-file={openFile.path}>
          <div className="row">
            <strong className="ssh-open-path">{openFile.path}</strong>
            {!openFile.binary && (
              <button data-action="save-file" onClick={() => void saveFile()}>
                {t('ssh.save')}
              </button>
            )}
            <button data-action="close-file" onClick={() => setOpenFile(null)}>
              {t('ssh.closeFile')}
            </button>
          </div>
          {openFile.binary ? <p className="empty">{t('ssh.binary')}</p> : <div className="ssh-editor-box" ref={editorBox} />}
        </div>
      )}
    </div>
  );
}
