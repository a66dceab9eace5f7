// Tool servers (MCP), for administrators: every registered server with its
// status dot, tool count and last error, kept live by the servers' status
// events; a form that adds or edits one (a program to start, or an HTTP
// endpoint); enable, connect, disconnect and remove; and per server a tool
// browser with a test call whose content blocks, images too, are shown.
//
// Secret values are write-only: the form's value fields start empty and are
// never filled from the service, a stored value shows as "configured", and
// an edit that leaves one empty keeps the stored value.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { CALLS, EVENTS } from '../../gateway/api';
import { useGateway } from '../../gateway/context';
import type { Value } from '../../gateway/tbc';
import { I18n, type MessageKey, type Translate } from '../../i18n';
import { Confirm } from '../../ui/confirm';
import { presentError, type Presented } from '../../ui/errors';
import { Notice } from '../../ui/notice';
import { errorText, useToast } from '../../ui/toasts';
import {
  argumentsOf,
  argumentsTemplate,
  callResultOf,
  configOfDraft,
  configWithEnabled,
  dotOf,
  draftOf,
  EMPTY_DRAFT,
  imageSource,
  isAdministrator,
  schemaText,
  serversOf,
  toolsOf,
  troublesAfter,
  withStatusEvent,
  type Trouble,
  type McpCallResult,
  type McpDraft,
  type McpServer,
  type McpTool,
  type SecretEntry,
} from './mcp_model';

// A server's trouble as one notice: the presenter's sentence of the cause
// (or the page's own lead where it has none), and how often the service
// tried again, however many status events that took.
function troubleNotice(s: McpServer, trouble: Trouble, t: Translate): Presented {
  const detail = trouble.cause || s.Status.Error;
  const presented = presentError(detail, t);
  const lead = presented.kind === 'other' ? t('mcp.troubleLead', { name: s.Name }) : presented.sentence;
  const tried = trouble.attempts > 0 ? ' ' + t(trouble.gaveUp ? 'mcp.triedGaveUp' : 'mcp.tried', { count: trouble.attempts }) : '';
  return { kind: presented.kind, sentence: lead + tried, detail };
}

const DOT_TEXT = {
  connected: 'mcp.connected',
  error: 'mcp.failed',
  disconnected: 'mcp.disconnected',
  disabled: 'mcp.disabled',
} as const;

// The environment or header entries of the form: names in the clear, values
// in password fields, a stored value shown only as "configured".
function SecretEntries({
  name,
  entries,
  onChange,
}: {
  name: 'env' | 'header';
  entries: SecretEntry[];
  onChange: (e: SecretEntry[]) => void;
}) {
  const { t } = useContext(I18n);
  const set = (i: number, e: SecretEntry) => onChange(entries.map((x, j) => (j === i ? e : x)));
  return (
    <fieldset className="mcp-secrets" data-secrets={name}>
      <legend>{t(name === 'env' ? 'mcp.env' : 'mcp.headers')}</legend>
      {entries.map((e, i) => (
        <div key={i} className="row mcp-secret" data-entry={e.key}>
          <input
            name={`${name}-key`}
            aria-label={t('mcp.key')}
            placeholder={t('mcp.key')}
            value={e.key}
            readOnly={e.kept}
            onChange={(ev) => set(i, { ...e, key: ev.target.value })}
          />
          <input
            name={`${name}-value`}
            type="password"
            autoComplete="off"
            aria-label={t('mcp.value')}
            placeholder={e.kept ? t('mcp.configured') : t('mcp.value')}
            value={e.value}
            onChange={(ev) => set(i, { ...e, value: ev.target.value })}
          />
          {e.kept && <span className="tag">{t('mcp.configured')}</span>}
          {!e.kept && (
            <button type="button" data-action={`remove-${name}`} onClick={() => onChange(entries.filter((_, j) => j !== i))}>
              {t('mcp.removeEntry')}
            </button>
          )}
        </div>
      ))}
      <button type="button" data-action={`add-${name}`} onClick={() => onChange([...entries, { key: '', value: '', kept: false }])}>
        {t(name === 'env' ? 'mcp.addEnv' : 'mcp.addHeader')}
      </button>
    </fieldset>
  );
}

function ServerForm({ draft, setDraft, onSave, onCancel, problem }: {
  draft: McpDraft;
  setDraft: (d: McpDraft) => void;
  onSave: () => void;
  onCancel: () => void;
  problem: MessageKey | null;
}) {
  const { t } = useContext(I18n);
  return (
    <form
      className="card mcp-form"
      data-form="mcp-server"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      {problem !== null && <Notice error={{ kind: 'other', sentence: t(problem), detail: t(problem) }} />}
      <label>
        {t('mcp.name')}
        <input name="name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      </label>
      <label>
        {t('mcp.transport')}
        <select
          name="transport"
          value={draft.transport}
          disabled={draft.id !== ''}
          onChange={(e) => setDraft({ ...draft, transport: e.target.value === 'http' ? 'http' : 'stdio' })}
        >
          <option value="stdio">{t('mcp.stdio')}</option>
          <option value="http">{t('mcp.http')}</option>
        </select>
      </label>
      {draft.transport === 'stdio' ? (
        <>
          <label>
            {t('mcp.command')}
            <input name="command" value={draft.command} onChange={(e) => setDraft({ ...draft, command: e.target.value })} />
          </label>
          <label>
            {t('mcp.args')}
            <textarea name="args" rows={3} value={draft.args} onChange={(e) => setDraft({ ...draft, args: e.target.value })} />
          </label>
          <SecretEntries name="env" entries={draft.env} onChange={(env) => setDraft({ ...draft, env })} />
        </>
      ) : (
        <>
          <label>
            {t('mcp.url')}
            <input name="url" value={draft.url} onChange={(e) => setDraft({ ...draft, url: e.target.value })} />
          </label>
          <SecretEntries name="header" entries={draft.headers} onChange={(headers) => setDraft({ ...draft, headers })} />
          <label>
            {t('mcp.proxy')}
            <input name="proxy" value={draft.proxy} onChange={(e) => setDraft({ ...draft, proxy: e.target.value })} />
          </label>
        </>
      )}
      <label className="mcp-check">
        <input type="checkbox" name="enabled" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
        {t('mcp.enabled')}
      </label>
      <div className="row">
        <button type="submit" data-action="save-server">
          {t('mcp.save')}
        </button>
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

// One tool of the browser: its description and schema, and a test call.
function ToolCard({ server, tool }: { server: McpServer; tool: McpTool }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [args, setArgs] = useState(() => argumentsTemplate(tool.InputSchema));
  const [result, setResult] = useState<McpCallResult | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [problem, setProblem] = useState(false);
  const [running, setRunning] = useState(false);

  const run = async (e: React.FormEvent) => {
    e.preventDefault();
    const made = argumentsOf(args);
    if ('problem' in made) {
      setProblem(true);
      return;
    }
    setProblem(false);
    setRunning(true);
    try {
      const resp = await gw.call(CALLS.mcpCallTool, { Id: server.Id, Tool: tool.Name, Arguments: made.args as Value });
      setResult(callResultOf(resp));
      setFailure(null);
    } catch (err) {
      setResult(null);
      if (errorText(err)) setFailure(err);
    }
    setRunning(false);
  };

  return (
    <li className="card mcp-tool" data-tool={tool.Name}>
      <strong className="mcp-tool-name">{tool.Name}</strong>
      {tool.Description && <p className="mcp-tool-description">{tool.Description}</p>}
      <details>
        <summary>{t('mcp.schema')}</summary>
        <pre className="mcp-schema">{schemaText(tool.InputSchema) || t('mcp.noSchema')}</pre>
      </details>
      <form className="mcp-call" data-form="mcp-call" onSubmit={run}>
        <label>
          {t('mcp.arguments')}
          <textarea name="arguments" rows={4} value={args} onChange={(e) => setArgs(e.target.value)} />
        </label>
        {problem && <Notice error={{ kind: 'other', sentence: t('mcp.problemArguments'), detail: t('mcp.problemArguments') }} />}
        <button type="submit" data-action="call-tool" disabled={running}>
          {t('mcp.run')}
        </button>
      </form>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {result && (
        <div className="mcp-result" data-result={result.IsError ? 'error' : 'ok'}>
          {result.Error && <Notice error={{ kind: 'other', sentence: t('mcp.toolFailed'), detail: result.Error }} />}
          {result.Content.length === 0 && <p className="empty">{t('mcp.noContent')}</p>}
          {result.Content.map((c, i) => {
            const src = imageSource(c);
            return (
              <div key={i} className="mcp-block" data-block={c.Type}>
                <span className="tag">{c.Type}</span>
                {src ? <img src={src} alt={t('mcp.image')} /> : <pre>{c.Text}</pre>}
              </div>
            );
          })}
        </div>
      )}
    </li>
  );
}

function ToolBrowser({ server }: { server: McpServer }) {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const [tools, setTools] = useState<McpTool[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  // Reloaded whenever the server's tool count or connection changes.
  const { Connected, ToolCount } = server.Status;
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.mcpDiscoverTools, {}, { signal: ctl.signal }).then(
      (resp) => {
        setTools(toolsOf(resp, server.Id) ?? []);
        setFailure(null);
      },
      (err) => {
        if (!ctl.signal.aborted && errorText(err)) setFailure(err);
      },
    );
    return () => ctl.abort();
  }, [gw, server.Id, Connected, ToolCount]);
  return (
    <div className="mcp-tools" data-tools={server.Id}>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {tools?.length === 0 && <p className="empty">{t('mcp.noTools')}</p>}
      <ul>
        {(tools ?? []).map((tool) => (
          <ToolCard key={tool.Name} server={server} tool={tool} />
        ))}
      </ul>
    </div>
  );
}

export function McpServers() {
  const gw = useGateway();
  const { t } = useContext(I18n);
  const toast = useToast();
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [draft, setDraft] = useState<McpDraft | null>(null);
  const [problem, setProblem] = useState<MessageKey | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [browsing, setBrowsing] = useState<string | null>(null);
  // The list as the last event left it, for the event handler.
  const current = useRef<McpServer[]>([]);
  // Each server's trouble, its cause kept across the service's attempts.
  const troubleRef = useRef(new Map<string, Trouble>());
  troubleRef.current = troublesAfter(troubleRef.current, servers ?? []);
  const troubles = troubleRef.current;

  const reload = useCallback(async () => {
    try {
      const list = serversOf(await gw.call(CALLS.mcpListServers, {}));
      current.current = list;
      setServers(list);
    } catch (e) {
      toast(errorText(e));
    }
  }, [gw, toast]);

  useEffect(() => {
    void reload();
    const sub = gw.onEvent(
      EVENTS.mcpServerStatus,
      (v) => {
        const next = withStatusEvent(current.current, v);
        if (next.known) {
          current.current = next.servers;
          setServers(next.servers);
        } else void reload();
      },
      () => void reload(),
    );
    return () => sub.close();
  }, [gw, reload]);

  const act = async (call: string, payload: Value) => {
    try {
      await gw.call(call, payload);
      setFailure(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  const save = async () => {
    if (!draft) return;
    const made = configOfDraft(draft);
    if ('problem' in made) {
      setProblem(made.problem);
      return;
    }
    setProblem(null);
    try {
      if (draft.id) await gw.call(CALLS.mcpUpdateServer, { Id: draft.id, Config: made.config as Value });
      else await gw.call(CALLS.mcpAddServer, { Config: made.config as Value });
      toast(t('mcp.saved'), 'info');
      setFailure(null);
      setDraft(null);
    } catch (err) {
      if (errorText(err)) setFailure(err);
    }
    await reload();
  };

  return (
    <section className="mcp" data-section="mcp" data-loaded={servers !== null}>
      <div className="row">
        <h2>{t('mcp.title')}</h2>
        <span className="spacer" />
        <button
          data-action="new-server"
          onClick={() => {
            setProblem(null);
            setDraft({ ...EMPTY_DRAFT });
          }}
        >
          {t('mcp.new')}
        </button>
      </div>
      <p className="hint">{t('mcp.hint')}</p>
      {failure !== null && <Notice error={presentError(failure, t)} />}
      {draft && (
        <ServerForm
          draft={draft}
          setDraft={setDraft}
          onSave={() => void save()}
          onCancel={() => {
            setProblem(null);
            setDraft(null);
          }}
          problem={problem}
        />
      )}
      {servers?.length === 0 && <p className="empty" data-empty="mcp">{t('mcp.none')}</p>}
      <ul className="mcp-servers">
        {(servers ?? []).map((s) => {
          const dot = dotOf(s);
          return (
            <li key={s.Id} className="card mcp-server" data-server={s.Id} data-name={s.Name} data-status={dot}>
              <div className="row">
                <span className={`mcp-dot mcp-dot-${dot}`} aria-hidden="true" />
                <strong className="mcp-server-name">{s.Name}</strong>
                <span className="tag">{s.Transport === 'http' ? t('mcp.http') : t('mcp.stdio')}</span>
                <span className="mcp-status-text">{t(DOT_TEXT[dot])}</span>
                <span className="mcp-tool-count">{t('mcp.toolCount', { count: s.Status.ToolCount })}</span>
              </div>
              <div className="mcp-target">
                <code>{s.Transport === 'http' ? s.Url : [s.Command, ...s.Args].join(' ')}</code>
              </div>
              {(s.EnvKeys.length > 0 || s.HeaderKeys.length > 0) && (
                <div className="mcp-keys">
                  {[...s.EnvKeys, ...s.HeaderKeys].map((k) => (
                    <span key={k} className="tag" data-key={k}>
                      {k}: {t('mcp.configured')}
                    </span>
                  ))}
                </div>
              )}
              {troubles.get(s.Id) && (
                <div className="mcp-error" data-attempts={troubles.get(s.Id)!.attempts}>
                  <Notice error={troubleNotice(s, troubles.get(s.Id)!, t)} />
                </div>
              )}
              <div className="row mcp-actions">
                <button data-action="toggle-enabled" onClick={() => void act(CALLS.mcpUpdateServer, { Id: s.Id, Config: configWithEnabled(s, !s.Enabled) as Value })}>
                  {t(s.Enabled ? 'mcp.disable' : 'mcp.enable')}
                </button>
                {s.Status.Connected ? (
                  <button data-action="disconnect" onClick={() => void act(CALLS.mcpDisconnect, { Id: s.Id })}>
                    {t('mcp.disconnect')}
                  </button>
                ) : (
                  <button data-action="connect" onClick={() => void act(CALLS.mcpConnect, { Id: s.Id })}>
                    {t('mcp.connect')}
                  </button>
                )}
                <button
                  data-action="edit-server"
                  onClick={() => {
                    setProblem(null);
                    setDraft(draftOf(s));
                  }}
                >
                  {t('mcp.edit')}
                </button>
                <button data-action="browse-tools" aria-expanded={browsing === s.Id} onClick={() => setBrowsing(browsing === s.Id ? null : s.Id)}>
                  {t('mcp.tools')}
                </button>
                <button className="danger" data-action="remove-server" onClick={() => setRemoving(s.Id)}>
                  {t('mcp.remove')}
                </button>
              </div>
              {removing === s.Id && (
                <Confirm
                  text={t('mcp.removeConfirm', { name: s.Name })}
                  onYes={() => {
                    setRemoving(null);
                    if (browsing === s.Id) setBrowsing(null);
                    void act(CALLS.mcpRemoveServer, { Id: s.Id });
                  }}
                  onNo={() => setRemoving(null)}
                />
              )}
              {browsing === s.Id && <ToolBrowser server={s} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// The section as Settings shows it: to administrators only.
export function McpSection() {
  const gw = useGateway();
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    const ctl = new AbortController();
    gw.call(CALLS.me, {}, { signal: ctl.signal }).then(
      (me) => setAdmin(isAdministrator(me)),
      () => setAdmin(false),
    );
    return () => ctl.abort();
  }, [gw]);
  return admin ? <McpServers /> : null;
}
