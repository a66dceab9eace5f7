// The file viewer's language-server session and its tools: the file is
// opened on the server of the project's root and its language when shown
// and kept in step as it changes; the server's diagnostics are underlined
// and listed; definition, references and implementation at the cursor;
// rename and format shown as a preview of what they would change (the
// viewer only reads). A refusal (language switched off, no server on the
// machine) is said in one sentence and the file stays readable.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Gateway } from '../../gateway/api';
import { U64, type Value } from '../../gateway/tbc';
import { useT } from '../../i18n';
import { presentError } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import {
  applyEdits,
  fileUri,
  fullChange,
  hoverText,
  languageIdOf,
  lspLanguageOf,
  parseDiagnostics,
  parseEdits,
  parseLocations,
  parseWorkspaceEdit,
  relativeOf,
  type Diagnostic,
  type Location,
  type LspLanguage,
  type Position,
} from './lsp_model';
import type { CodeFeatures, Viewer } from './viewer_editor';

const LSP_DIAGNOSTICS = { service: 'lsp', kind: 'lsp.diagnostics' };
// A language server went by itself; the next request starts it again.
const LSP_SERVER_EXITED = { service: 'lsp', kind: 'lsp.server_exited' };

// Lines and characters are unsigned on the wire.
function position(at: Position): Record<string, Value> {
  return { Line: new U64(BigInt(at.line)), Character: new U64(BigInt(at.character)) };
}

type Status = { state: 'none' } | { state: 'starting' } | { state: 'ready' } | { state: 'refused'; error: unknown };
type Panel =
  | { kind: 'locations'; title: 'references' | 'implementation'; items: Location[] }
  | { kind: 'rename'; name: string; files: { uri: string; edits: number }[] }
  | { kind: 'format'; lines: number; text: string }
  | { kind: 'nothing' }
  | { kind: 'failed'; error: unknown };

interface Doc {
  root: string;
  lang: LspLanguage;
  uri: string;
  rootUri: string;
}

// The session of one shown file; `open` goes to another file of the
// project (path, 1-based line).
export function useCodeSession(
  gw: Gateway,
  root: string | null,
  path: string,
  text: string | null,
  viewer: () => Promise<Viewer> | null,
  open: (path: string, line: number) => void,
) {
  const lang = path ? lspLanguageOf(path) : null;
  const doc = useMemo<Doc | null>(
    () => (root && lang ? { root, lang, uri: fileUri(root, path), rootUri: fileUri(root) } : null),
    [root, lang, path],
  );
  const [status, setStatus] = useState<Status>({ state: 'none' });
  const [diagnostics, setDiagnostics] = useState<Diagnostic[]>([]);
  // The server of this file went by itself: when it may start again (ms).
  const [exited, setExited] = useState<{ restartInMs: number } | null>(null);
  const docRef = useRef(doc);
  docRef.current = doc;
  const openRef = useRef(open);
  openRef.current = open;
  const version = useRef(0);
  // The text the server holds.
  const sent = useRef<string | null>(null);
  const hasText = text !== null;
  const textRef = useRef(text);
  textRef.current = text;

  const ask = useCallback(
    async (callId: string, extra: Record<string, Value>): Promise<string> => {
      const d = docRef.current;
      if (!d) return 'null';
      const r = await gw.call<{ Json?: string }>(callId, { Uri: d.uri, RootUri: d.rootUri, Language: d.lang, ...extra });
      setExited(null);
      return r?.Json ?? '';
    },
    [gw],
  );

  // Open the document on its server when it is first shown.
  useEffect(() => {
    if (!doc || !hasText) {
      setStatus({ state: 'none' });
      return;
    }
    let gone = false;
    let opened = false;
    setStatus({ state: 'starting' });
    setDiagnostics([]);
    version.current = 1;
    (async () => {
      try {
        await gw.call('lsp.initialize', { RootUri: doc.rootUri, Language: doc.lang });
        if (gone) return;
        sent.current = textRef.current ?? '';
        await gw.call('lsp.did_open', {
          Uri: doc.uri,
          LanguageId: languageIdOf(doc.lang),
          Text: sent.current,
          Version: 1,
          RootUri: doc.rootUri,
          Language: doc.lang,
        });
        opened = true;
        if (!gone) setStatus({ state: 'ready' });
      } catch (error) {
        if (!gone) setStatus({ state: 'refused', error });
      }
    })();
    return () => {
      gone = true;
      if (opened) void gw.call('lsp.did_close', { Uri: doc.uri, RootUri: doc.rootUri, Language: doc.lang }).catch(() => {});
    };
  }, [gw, doc, hasText]);

  // A change on disk reaches the server as the whole new text.
  const ready = status.state === 'ready';
  useEffect(() => {
    const d = docRef.current;
    if (!ready || !d || text === null || text === sent.current) return;
    sent.current = text;
    version.current += 1;
    void gw
      .call('lsp.did_change', { Uri: d.uri, Version: version.current, Changes: fullChange(text), RootUri: d.rootUri, Language: d.lang })
      .catch(() => {});
  }, [gw, ready, text]);

  useEffect(() => {
    if (!doc) return;
    const sub = gw.onEvent(LSP_DIAGNOSTICS, (v) => {
      const ev = v as { Uri?: string; Diagnostics?: string } | null;
      if (ev?.Uri && ev.Uri === docRef.current?.uri) setDiagnostics(parseDiagnostics(ev.Diagnostics ?? ''));
    });
    return () => sub.close();
  }, [gw, doc]);

  useEffect(() => {
    setExited(null);
    if (!doc) return;
    const sub = gw.onEvent(LSP_SERVER_EXITED, (v) => {
      const ev = v as { RootUri?: string; Language?: string; RestartInMs?: number | bigint } | null;
      const d = docRef.current;
      if (!ev || !d || ev.RootUri !== d.rootUri || ev.Language !== d.lang) return;
      setExited({ restartInMs: Number(ev.RestartInMs ?? 0) });
    });
    return () => sub.close();
  }, [gw, doc]);

  useEffect(() => {
    void viewer()?.then((v) => v.diagnose(diagnostics));
  }, [viewer, diagnostics]);

  const goTo = useCallback(
    (loc: Location) => {
      const d = docRef.current;
      if (!d) return;
      if (loc.uri === d.uri) {
        void viewer()?.then((v) => v.reveal(loc.range.start));
        return;
      }
      const rel = relativeOf(d.root, loc.uri);
      if (rel !== null) openRef.current(rel, loc.range.start.line + 1);
    },
    [viewer],
  );

  const features = useMemo<CodeFeatures>(
    () => ({
      hover: async (at: Position) => {
        try {
          return hoverText(await ask('lsp.hover', position(at)));
        } catch {
          return '';
        }
      },
      definition: (at: Position) => {
        void ask('lsp.definition', position(at)).then(
          (json) => {
            const first = parseLocations(json)[0];
            if (first) goTo(first);
          },
          () => {},
        );
      },
    }),
    [ask, goTo],
  );

  return { doc, status, diagnostics, exited, features, ask, goTo };
}

export function CodeTools({
  session,
  viewer,
  text,
}: {
  session: ReturnType<typeof useCodeSession>;
  viewer: () => Promise<Viewer> | null;
  text: string | null;
}) {
  const t = useT();
  const [panel, setPanel] = useState<Panel | null>(null);
  const [newName, setNewName] = useState('');
  const { doc, status, diagnostics, exited, ask, goTo } = session;
  useEffect(() => setPanel(null), [doc]);
  if (!doc) return null;
  if (status.state === 'refused') {
    return (
      <div className="code-tools" data-lsp="refused">
        <Notice error={presentError(status.error, t)} />
      </div>
    );
  }
  const at = async (): Promise<Position> => (await viewer())?.cursor() ?? { line: 0, character: 0 };
  const run = async (fn: () => Promise<Panel>) => {
    try {
      setPanel(await fn());
    } catch (error) {
      setPanel({ kind: 'failed', error });
    }
  };
  const locations = (title: 'references' | 'implementation', callId: string) =>
    run(async () => {
      const p = await at();
      const extra: Record<string, Value> = position(p);
      if (callId === 'lsp.references') extra.IncludeDeclaration = true;
      const items = parseLocations(await ask(callId, extra));
      return items.length ? { kind: 'locations', title, items } : { kind: 'nothing' };
    });
  const ready = status.state === 'ready';
  return (
    <div className="code-tools" data-lsp={status.state}>
      {exited && (
        <p className="code-tools-exited" role="status" data-lsp-exited="">
          {exited.restartInMs > 0
            ? t('code.serverExitedWait', { s: Math.ceil(exited.restartInMs / 1000) })
            : t('code.serverExited')}
        </p>
      )}
      <div className="row code-tools-bar">
        <button type="button" disabled={!ready} data-action="definition" onClick={() => void at().then(session.features.definition)}>
          {t('code.definition')}
        </button>
        <button type="button" disabled={!ready} data-action="references" onClick={() => void locations('references', 'lsp.references')}>
          {t('code.references')}
        </button>
        <button
          type="button"
          disabled={!ready}
          data-action="implementation"
          onClick={() => void locations('implementation', 'lsp.implementation')}
        >
          {t('code.implementation')}
        </button>
        <form
          className="row code-rename"
          onSubmit={(e) => {
            e.preventDefault();
            const name = newName.trim();
            if (!name) return;
            void run(async () => {
              const p = await at();
              const edit = parseWorkspaceEdit(await ask('lsp.rename', { ...position(p), NewName: name }));
              const files = [...edit.entries()].map(([uri, edits]) => ({ uri, edits: edits.length }));
              return files.length ? { kind: 'rename', name, files } : { kind: 'nothing' };
            });
          }}
        >
          <input
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            placeholder={t('code.newName')}
            aria-label={t('code.newName')}
            disabled={!ready}
          />
          <button type="submit" disabled={!ready || !newName.trim()} data-action="rename">
            {t('code.rename')}
          </button>
        </form>
        <button
          type="button"
          disabled={!ready}
          data-action="format"
          onClick={() =>
            void run(async () => {
              const edits = parseEdits(await ask('lsp.formatting', {}));
              if (!edits.length || text === null) return { kind: 'nothing' };
              const formatted = applyEdits(text, edits);
              const before = text.split('\n');
              const lines = formatted.split('\n').filter((l, i) => l !== before[i]).length;
              return { kind: 'format', lines, text: formatted };
            })
          }
        >
          {t('code.format')}
        </button>
        {status.state === 'starting' && <span className="hint">{t('code.starting')}</span>}
      </div>
      {panel && (
        <div className="code-panel" data-panel={panel.kind}>
          {panel.kind === 'nothing' && <p className="hint">{t('code.nothing')}</p>}
          {panel.kind === 'failed' && <Notice error={presentError(panel.error, t)} />}
          {panel.kind === 'locations' && (
            <>
              <h4>{t(panel.title === 'references' ? 'code.references' : 'code.implementation')}</h4>
              <ul>
                {panel.items.map((l, i) => (
                  <li key={i}>
                    <button type="button" className="link" onClick={() => goTo(l)}>
                      {(relativeOf(doc.root, l.uri) ?? l.uri) + ':' + (l.range.start.line + 1)}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
          {panel.kind === 'rename' && (
            <>
              <h4>{t('code.renamePreview', { name: panel.name })}</h4>
              <ul>
                {panel.files.map((f) => (
                  <li key={f.uri}>{t('code.renameFile', { file: relativeOf(doc.root, f.uri) ?? f.uri, n: f.edits })}</li>
                ))}
              </ul>
            </>
          )}
          {panel.kind === 'format' && (
            <>
              <h4>{t('code.formatPreview', { n: panel.lines })}</h4>
              <pre className="code-format-preview">{panel.text}</pre>
            </>
          )}
          <button type="button" onClick={() => setPanel(null)}>
            {t('code.closePanel')}
          </button>
        </div>
      )}
      {diagnostics.length > 0 && (
        <ul className="code-problems" aria-label={t('code.problems')}>
          {diagnostics.map((d, i) => (
            <li key={i} data-severity={d.severity}>
              <button type="button" className="link" onClick={() => void viewer()?.then((v) => v.reveal(d.start))}>
                {t('code.problemLine', { line: d.start.line + 1, message: d.message })}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
