// The error presenter: a call's error as a short sentence in the user's
// language, with the program's own text kept as the detail. Only the
// failures the page explains are recognised: the program's own fixed texts
// by the one table of them (server_errors.json, held against the program's
// code by a test of its own), the words of the programs it runs (git,
// PostgreSQL, the model providers) by the patterns below. Any other error
// is a plain lead sentence in the user's language, its own text kept behind
// the details (the server's words are English, and a cause the page does
// not know is no sentence).
import type { MessageKey, Translate } from '../i18n';
import { presentedText } from './server_errors';

export type ErrorKind =
  | 'rootGone'
  | 'lspDisabled'
  | 'lspMissing'
  | 'gitMissing'
  | 'notSaved'
  | 'dataFolder'
  | 'unreadable'
  | 'signInRefused'
  | 'signInWait'
  | 'notDirectory'
  | 'keyRefused'
  | 'rateLimited'
  | 'providerResting'
  | 'undoWhileRunning'
  | 'forbidden'
  | 'notARange'
  | 'cardExists'
  | 'binaryFile'
  | 'fileNotFound'
  | 'badPattern'
  | 'gitNoRemote'
  | 'gitRejected'
  | 'gitUnreachable'
  | 'gitAuth'
  | 'gitNoUpstream'
  | 'gitOverwrite'
  | 'gitConflict'
  | 'gitIdentity'
  | 'scheduleExpression'
  | 'scheduleInterval'
  | 'schedulePast'
  | 'scheduleZone'
  | 'scheduleCron'
  | 'componentUnavailable'
  | 'componentProtected'
  | 'noDisplay'
  | 'readOnlyQuery'
  | 'speechRefused'
  | 'speechFailed'
  | 'voiceRefused'
  | 'hostKeyUnknown'
  | 'hostKeyChanged'
  | 'hostKeyMoved'
  | 'mcpRenewing'
  | 'unknownTool'
  | 'noStore'
  | 'urlRequired'
  | 'pgAuth'
  | 'pgUnreachable'
  | 'pgNoDatabase'
  | 'pgNoRelation'
  | 'pgSyntax'
  | 'pgDenied'
  | 'mcpConnect'
  | 'programMissing'
  | 'providerFailed'
  | 'other';

export interface Presented {
  kind: ErrorKind;
  sentence: string;
  detail: string;
}

// From the language-server service: a language switched off in the
// settings, and a server program that is not on this machine.
const LSP_DISABLED = /service disabled for language "([^"]*)"/;
const LSP_MISSING = /lsp (?:[\w-]+): .*not found/;
// From a change, or a turn, that the data folder's store refused: "<call>:
// the change could not be saved: <store error>", "agent: the turn could
// not be saved: <store error>".
const NOT_SAVED = /(?:change|turn) could not be saved: /;

// From a mount of a path that is no folder: "workspace.mount: path "<path>"
// is not a directory".
const NOT_DIRECTORY = /path "((?:[^"\\]|\\.)*)" is not a directory/;
// From the sign-in after failures from the same name or address.
const SIGN_IN_WAIT = /too many failed sign-ins: try again in (\d+)s/;

// git's own words, which the workspace's git calls carry after their
// status: a remote that is not there ("'origin' does not appear to be a
// git repository"), a push the remote refused for commits the branch
// lacks, a remote that cannot be reached or refused the credentials, a
// pull with no branch to merge, uncommitted work a switch or merge would
// overwrite, a merge that stopped on conflicts, and a commit without the
// author's name.
const GIT_NO_REMOTE = /'((?:[^'\\]|\\.)*)' does not appear to be a git repository/;
const GIT_REJECTED = /\[rejected\]|non-fast-forward|\(fetch first\)/;
const GIT_AUTH = /Authentication failed|Permission denied \(publickey|could not read Username|terminal prompts disabled/;
const GIT_UNREACHABLE = /Could not resolve host|unable to access '|Connection refused|Could not read from remote repository/;
const GIT_NO_UPSTREAM = /no tracking information for the current branch|did not specify a branch/;
const GIT_OVERWRITE = /would be overwritten by (?:merge|checkout)/;
const GIT_CONFLICT = /CONFLICT \(|Automatic merge failed/;
const GIT_IDENTITY = /config value 'user\.(?:name|email)' was not found|Please tell me who you are/;

// Only a git call's failure is read for git's words ("git push failed: ",
// "workspace.git_commit: "): a provider's refusal may say "Connection
// refused" too.
const GIT_FAILED = /(?:^|: )git [a-z ]+failed: |workspace\.git_/;

function presentGit(detail: string, t: Translate): Presented | null {
  if (!GIT_FAILED.test(detail)) return null;
  const missing = GIT_NO_REMOTE.exec(detail);
  if (missing) return { kind: 'gitNoRemote', sentence: t('err.gitNoRemote', { remote: missing[1]! }), detail };
  if (GIT_REJECTED.test(detail)) return { kind: 'gitRejected', sentence: t('err.gitRejected'), detail };
  if (GIT_AUTH.test(detail)) return { kind: 'gitAuth', sentence: t('err.gitAuth'), detail };
  if (GIT_UNREACHABLE.test(detail)) return { kind: 'gitUnreachable', sentence: t('err.gitUnreachable'), detail };
  if (GIT_NO_UPSTREAM.test(detail)) return { kind: 'gitNoUpstream', sentence: t('err.gitNoUpstream'), detail };
  if (GIT_OVERWRITE.test(detail)) return { kind: 'gitOverwrite', sentence: t('err.gitOverwrite'), detail };
  if (GIT_CONFLICT.test(detail)) return { kind: 'gitConflict', sentence: t('err.gitConflict'), detail };
  if (GIT_IDENTITY.test(detail)) return { kind: 'gitIdentity', sentence: t('err.gitIdentity'), detail };
  return null;
}

// A speech service's failure as the voice service reports it: the
// provider, then the provider's own text, which starts with the HTTP status
// when the service answered at all.
const SPEECH_FAILED = /voice: (\S+) (?:recognize|synthesize): (.*)/s;
const SPEECH_STATUS = /\bhttp (\d{3}): /;
// MiniMax's refusal to clone or design a voice, with its own reason.
const VOICE_REFUSED = /minimax (?:clone|design|upload): api error -?\d+: (.*)/s;

// The scheduler's refusals of a schedule, which its check answers as the
// user types: an expression it does not read, an interval of zero or less,
// a one-time moment already past (or a date it cannot read), a zone it
// does not know, a cron line it would not arm.
const SCHEDULE_EXPRESSION = /scheduler: (?:unrecognised|unsupported) expression: /;
const SCHEDULE_INTERVAL = /scheduler: expression .*: non-positive interval/;
const SCHEDULE_PAST = /scheduler: (?:time .* is in the past|bad time )/;
const SCHEDULE_ZONE = /scheduler: bad timezone "((?:[^"\\]|\\.)*)"/;
const SCHEDULE_CRON = /scheduler: cron "/;
// The page's own: a file picked for an import that holds no exported range.
export class NotARange extends Error {}
// The page's own: the extension store's settings name no store, so the
// page asks it nothing.
export class NoStore extends Error {}

// The runtime's marks inside a wrapped error: what came before them is the
// path the call took ("summary stream: ", "invoke mcpinstance.connect on
// server "srv-0": "), and the mark itself ("wendrel.handler.error: ") says
// nothing to a user either. The text after the last one is the cause.
const RUNTIME_MARK = /(?:^|[\s:])wendrel\.[\w.-]+: |(?:^|: )invoke [\w.-]+ on (?:server )?"(?:[^"\\]|\\.)*": /g;
// The prefixes of a wrapped error: a call's or a component's name
// ("workspace.mount: ", "project: "), a step of a few plain words
// ("summary stream: ", "stream open: "), one after another.
const PREFIXES = /^(?:[a-z][\w-]*(?:\.[\w-]+)*(?: [a-z][\w-]*){0,2}: )+/;

// A call's dotted name at the front ("aiaggregator.dispatch: ").
const CALL_PREFIXES = /^(?:[a-z][\w-]*(?:\.[\w-]+)+: )+/;

// The text after the runtime's last mark, without the call names before
// it: a report that is a sentence of its own ("fatal: the run ended")
// keeps its words.
export function withoutRuntime(text: string): string {
  let rest = text;
  let at = -1;
  for (const m of text.matchAll(RUNTIME_MARK)) at = m.index + m[0].length;
  if (at >= 0) rest = text.slice(at);
  return rest.replace(CALL_PREFIXES, '').trim() || text;
}

export function withoutPrefixes(text: string): string {
  return withoutRuntime(text).replace(PREFIXES, '').trim() || text;
}

// The connection to an MCP server, as its manager reports it: the server's
// id after "invoke mcpinstance.connect on server".
const MCP_CONNECT = /invoke mcpinstance\.connect on server "((?:[^"\\]|\\.)*)"/;
// A program the program was told to start and did not find: the quoted
// path after "exec:", and the MCP server it was to be, when it was one.
const EXEC_MISSING = /exec: "((?:[^"\\]|\\.)*)": (?:No such file or directory|executable file not found)/;
const STDIO_SERVER = /initialize stdio server "((?:[^"\\]|\\.)*)"/;

// A value the program wrote quoted, its escapes undone.
function unquote(s: string): string {
  return s.replace(/\\(.)/g, '$1');
}

// SSH: the fingerprint an unknown host's refusal names, when it does, goes
// with the sentence.
const FINGERPRINT = /\b(SHA256:[A-Za-z0-9+/]{20,}=*)/;

// A call that needs an address and was given none: "<call>: url is
// required".
const URL_REQUIRED = /(?:^|: )url is required$/;

// PostgreSQL's own words, which the data stores and the program's store
// pass on: a refused password, a server that cannot be reached, a database
// or a table that is not there, a statement it cannot read, a right the
// account lacks.
const PG_AUTH = /password authentication failed for user "((?:[^"\\]|\\.)*)"/;
const PG_UNREACHABLE = /connection to server (?:at|on) .*failed: (?:Connection refused|could not connect|timeout expired|No such file)/i;
const PG_NO_DATABASE = /database "((?:[^"\\]|\\.)*)" does not exist/;
const PG_NO_RELATION = /relation "((?:[^"\\]|\\.)*)" does not exist/;
const PG_SYNTAX = /syntax error at or near "((?:[^"\\]|\\.)*)"/;
const PG_DENIED = /permission denied for (?:table|relation|schema|database) (\S+)/;

function presentPostgres(detail: string, t: Translate): Presented | null {
  const auth = PG_AUTH.exec(detail);
  if (auth) return { kind: 'pgAuth', sentence: t('err.pgAuth', { user: auth[1]! }), detail };
  if (PG_UNREACHABLE.test(detail)) return { kind: 'pgUnreachable', sentence: t('err.pgUnreachable'), detail };
  const db = PG_NO_DATABASE.exec(detail);
  if (db) return { kind: 'pgNoDatabase', sentence: t('err.pgNoDatabase', { name: db[1]! }), detail };
  const rel = PG_NO_RELATION.exec(detail);
  if (rel) return { kind: 'pgNoRelation', sentence: t('err.pgNoRelation', { name: rel[1]! }), detail };
  const syntax = PG_SYNTAX.exec(detail);
  if (syntax) return { kind: 'pgSyntax', sentence: t('err.pgSyntax', { near: syntax[1]! }), detail };
  const denied = PG_DENIED.exec(detail);
  if (denied) return { kind: 'pgDenied', sentence: t('err.pgDenied', { name: denied[1]! }), detail };
  return null;
}

// The fingerprint a host-key refusal names, or "".
export function hostKeyFingerprint(detail: string): string {
  return FINGERPRINT.exec(detail)?.[1] ?? '';
}


// A model provider's refusal, in the text the dispatch fails a turn with:
// "aiaggregator.dispatch: stream open [provider=<p> model=<m> ...] (retry
// after <n>s): http <status> [...]: <provider's words>", or, once health
// keeps every unit out, "all matching units are cooling down or disabled:
// <p>/<m> <state> (<reason>), ...".
const OPENED_UNIT = /\[provider=(\S+) model=\S+/;
const HTTP_STATUS = /: http (\d{3})\b/;
const RETRY_AFTER = /\(retry after (\d+)s\)/;
const KEPT_OUT = 'all matching units are cooling down or disabled: ';
const KEPT_OUT_UNIT = /([^\s,/]+)\/(\S+) (\w+) \((\w+)\)/g;
const AUTH_REASONS = ['authentication_failed', 'authorization_failed'];

// The units a turn's error names as kept out: each one's provider, model,
// health state and reason.
export function keptOutUnits(detail: string): { provider: string; model: string; state: string; reason: string }[] {
  const at = detail.indexOf(KEPT_OUT);
  if (at < 0) return [];
  return [...detail.slice(at + KEPT_OUT.length).matchAll(KEPT_OUT_UNIT)].map((m) => ({
    provider: m[1]!,
    model: m[2]!,
    state: m[3]!,
    reason: m[4]!,
  }));
}

// "HH:MM" of a time, on the page's clock.
export function clockTime(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function presentProvider(detail: string, t: Translate, restingUntil?: RestingUntil): Presented | null {
  const opened = OPENED_UNIT.exec(detail);
  const status = HTTP_STATUS.exec(detail)?.[1];
  if (opened && (status === '401' || status === '403')) {
    return { kind: 'keyRefused', sentence: t('err.keyRefused', { provider: opened[1]! }), detail };
  }
  if (opened && status === '429') {
    const wait = RETRY_AFTER.exec(detail)?.[1];
    const sentence = wait
      ? t('err.rateLimited', { provider: opened[1]!, seconds: wait })
      : t('err.rateLimitedNoWait', { provider: opened[1]! });
    return { kind: 'rateLimited', sentence, detail };
  }
  const kept = keptOutUnits(detail);
  if (!kept.length) return null;
  const refused = kept.find((u) => AUTH_REASONS.includes(u.reason));
  if (refused) return { kind: 'keyRefused', sentence: t('err.keyRefused', { provider: refused.provider }), detail };
  const first = kept[0]!;
  const until = restingUntil?.(first.provider, first.model) ?? null;
  const sentence = until
    ? t('err.providerResting', { provider: first.provider, time: clockTime(until) })
    : t('err.providerRestingNoTime', { provider: first.provider });
  return { kind: 'providerResting', sentence, detail };
}

// Until when a provider's unit rests, where the page has read it.
export type RestingUntil = (provider: string, model: string) => Date | null;

// The desktop calls fail this way on a host without a display to capture.
const NO_DISPLAY = /computeruse: init capturer:/;

// The program's own text of a failure.
function detailOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function presentError(e: unknown, t: Translate, restingUntil?: RestingUntil): Presented {
  const detail = detailOf(e);
  const own = presentedText(detail);
  if (own) {
    const kind = own.text.kind as ErrorKind;
    const fingerprint = kind === 'hostKeyUnknown' ? hostKeyFingerprint(detail) : '';
    const sentence = fingerprint
      ? t('err.hostKeyUnknownPrint', { fingerprint })
      : t(own.text.key as MessageKey, own.values);
    return { kind, sentence, detail };
  }
  const lspOff = LSP_DISABLED.exec(detail);
  if (lspOff) return { kind: 'lspDisabled', sentence: t('err.lspDisabled', { language: lspOff[1]! }), detail };
  if (LSP_MISSING.test(detail)) return { kind: 'lspMissing', sentence: t('err.lspMissing'), detail };
  if (NOT_SAVED.test(detail)) return { kind: 'notSaved', sentence: t('err.notSaved'), detail };
  const wait = SIGN_IN_WAIT.exec(detail);
  if (wait) return { kind: 'signInWait', sentence: t('err.signInWait', { n: wait[1]! }), detail };
  const notDir = NOT_DIRECTORY.exec(detail);
  if (notDir) return { kind: 'notDirectory', sentence: t('err.notDirectory', { path: notDir[1]! }), detail };
  if (e instanceof NotARange) return { kind: 'notARange', sentence: t('err.notARange'), detail };
  const git = presentGit(detail, t);
  if (git) return git;
  const zone = SCHEDULE_ZONE.exec(detail);
  if (zone) return { kind: 'scheduleZone', sentence: t('err.scheduleZone', { zone: zone[1]! }), detail };
  if (SCHEDULE_INTERVAL.test(detail)) return { kind: 'scheduleInterval', sentence: t('err.scheduleInterval'), detail };
  if (SCHEDULE_EXPRESSION.test(detail)) return { kind: 'scheduleExpression', sentence: t('err.scheduleExpression'), detail };
  if (SCHEDULE_PAST.test(detail)) return { kind: 'schedulePast', sentence: t('err.schedulePast'), detail };
  if (SCHEDULE_CRON.test(detail)) return { kind: 'scheduleCron', sentence: t('err.scheduleCron'), detail };
  if (NO_DISPLAY.test(detail)) return { kind: 'noDisplay', sentence: t('err.noDisplay'), detail };
  const refused = VOICE_REFUSED.exec(detail);
  if (refused) return { kind: 'voiceRefused', sentence: t('err.voiceRefused', { why: refused[1]! }), detail };
  const speech = SPEECH_FAILED.exec(detail);
  if (speech) {
    const status = SPEECH_STATUS.exec(speech[2]!)?.[1];
    return status
      ? { kind: 'speechRefused', sentence: t('err.speechRefused', { provider: speech[1]!, status }), detail }
      : { kind: 'speechFailed', sentence: t('err.speechFailed', { provider: speech[1]! }), detail };
  }
  const provider = presentProvider(detail, t, restingUntil);
  if (provider) return provider;
  if (e instanceof NoStore) return { kind: 'noStore', sentence: t('err.noStore'), detail };
  if (URL_REQUIRED.test(detail)) return { kind: 'urlRequired', sentence: t('err.urlRequired'), detail };
  const pg = presentPostgres(detail, t);
  if (pg) return pg;
  const missing = EXEC_MISSING.exec(detail);
  if (missing) {
    const path = unquote(missing[1]!);
    const server = STDIO_SERVER.exec(detail)?.[1];
    return server
      ? { kind: 'programMissing', sentence: t('err.mcpProgramMissing', { server: unquote(server), path }), detail }
      : { kind: 'programMissing', sentence: t('err.programMissing', { path }), detail };
  }
  const mcp = MCP_CONNECT.exec(detail);
  if (mcp) return { kind: 'mcpConnect', sentence: t('err.mcpConnect', { server: mcp[1]!, why: withoutPrefixes(detail) }), detail };
  const opened = OPENED_UNIT.exec(detail);
  if (opened) return { kind: 'providerFailed', sentence: t('err.providerFailed', { provider: opened[1]! }), detail };
  return { kind: 'other', sentence: t('err.failed'), detail };
}

// True for a refusal to start over a stored file that cannot be read: it
// holds until the user repairs the file, so asking again cannot help.
export function isUnreadable(e: unknown): boolean {
  return presentedText(detailOf(e))?.text.kind === 'unreadable';
}
