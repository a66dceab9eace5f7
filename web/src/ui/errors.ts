// The error presenter: a call's error as a short sentence in the user's
// language, with the program's own text kept as the detail. Only the
// failures the page explains are recognised, by the fixed texts the
// services answer with; any other error is shown as its own text without
// the runtime's and the components' prefixes, which say nothing to a user.
import type { Translate } from '../i18n';

export type ErrorKind =
  | 'rootGone'
  | 'gitMissing'
  | 'notSaved'
  | 'dataFolder'
  | 'unreadable'
  | 'signInRefused'
  | 'signInWait'
  | 'notDirectory'
  | 'other';

export interface Presented {
  kind: ErrorKind;
  sentence: string;
  detail: string;
}

// "project: root "<name>" (<path>) is gone; ..." from the project's calls
// that meet a root whose folder was removed.
const ROOT_GONE = /root "((?:[^"\\]|\\.)*)" \((.*)\) is gone/;
// From every git call when git cannot be started.
const GIT_MISSING = 'git is not installed';
// From a change, or a turn, that the data folder's store refused: "<call>:
// the change could not be saved: <store error>", "agent: the turn could
// not be saved: <store error>".
const NOT_SAVED = /(?:change|turn) could not be saved: /;
// From an agent (or the workspace) that refused to start over a stored
// file it cannot read or decode: "agent: <path> cannot be read (<cause>);
// it is left as it is: ...", often inside the load call's own words.
const UNREADABLE = /(?:^|: )(?:agent|workspace): (?:cannot start: )?(.+?) cannot be read \(/;

// From a mount of a path that is no folder: "workspace.mount: path "<path>"
// is not a directory".
const NOT_DIRECTORY = /path "((?:[^"\\]|\\.)*)" is not a directory/;
// From the sign-in, for a wrong name or password alike.
const SIGN_IN_REFUSED = 'invalid username or password';
// From the sign-in after failures from the same name or address.
const SIGN_IN_WAIT = /too many failed sign-ins: try again in (\d+)s/;
// The prefixes of a wrapped error: "wendrel.handler.error: ", a call's or a
// component's name ("workspace.mount: ", "project: "), one after another.
const PREFIXES = /^(?:[a-z][\w-]*(?:\.[\w-]+)*: )+/;

export function withoutPrefixes(text: string): string {
  const rest = text.replace(PREFIXES, '');
  return rest || text;
}

export function presentError(e: unknown, t: Translate): Presented {
  const detail = e instanceof Error ? e.message : String(e);
  const gone = ROOT_GONE.exec(detail);
  if (gone) return { kind: 'rootGone', sentence: t('err.rootGone', { name: gone[1]!, path: gone[2]! }), detail };
  if (detail.includes(GIT_MISSING)) return { kind: 'gitMissing', sentence: t('err.gitMissing'), detail };
  const unreadable = UNREADABLE.exec(detail);
  if (unreadable) return { kind: 'unreadable', sentence: t('err.unreadable', { path: unreadable[1]! }), detail };
  if (NOT_SAVED.test(detail)) return { kind: 'notSaved', sentence: t('err.notSaved'), detail };
  if (detail.includes(SIGN_IN_REFUSED)) return { kind: 'signInRefused', sentence: t('err.signInRefused'), detail };
  const wait = SIGN_IN_WAIT.exec(detail);
  if (wait) return { kind: 'signInWait', sentence: t('err.signInWait', { n: wait[1]! }), detail };
  const notDir = NOT_DIRECTORY.exec(detail);
  if (notDir) return { kind: 'notDirectory', sentence: t('err.notDirectory', { path: notDir[1]! }), detail };
  return { kind: 'other', sentence: withoutPrefixes(detail), detail };
}

// True for a refusal to start over a stored file that cannot be read: it
// holds until the user repairs the file, so asking again cannot help.
export function isUnreadable(e: unknown): boolean {
  return UNREADABLE.test(e instanceof Error ? e.message : String(e));
}
