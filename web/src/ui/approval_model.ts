// A permission request as the user answers it, wherever it is shown (an
// agent's conversation, the board, a delegated child's request in its
// parent's conversation): each call's tool, the file or command it names,
// the change a write or an edit would make, an app registration's
// capabilities, and the answer each of the three choices sends.

// A member of a tool's arguments by name, ignoring letter case, as the
// program reads them.
export function member(args: Record<string, unknown>, name: string): unknown {
  const key = Object.keys(args).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : args[key];
}

// The change a write or an edit asks to make: the file, and its text
// before and after (for a write, the file's text is read separately, so
// `before` is null).
export interface ProposedChange {
  path: string;
  before: string | null;
  after: string;
}

export const WRITE_CALL = 'project.write';
export const EDIT_CALL = 'project.edit';

export function proposedChange(callableId: string, input: string): ProposedChange | null {
  if (callableId !== WRITE_CALL && callableId !== EDIT_CALL) return null;
  let args: unknown;
  try {
    args = JSON.parse(input);
  } catch {
    return null;
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return null;
  const a = args as Record<string, unknown>;
  const path = member(a, 'path');
  if (typeof path !== 'string' || !path) return null;
  const text = (name: string) => {
    const v = member(a, name);
    return typeof v === 'string' ? v : '';
  };
  if (callableId === WRITE_CALL) return { path, before: null, after: text('content') };
  // An edit that overwrites replaces the whole file, whose text is read.
  if (member(a, 'overwrite') === true) return { path, before: null, after: text('new_string') };
  return { path, before: text('old_string'), after: text('new_string') };
}

// A capability an app asks for, as a permission request carries it: the
// catalogue's risk and titles per locale ("zh-CN", "en-US"); an id the
// program's catalogue does not know comes with risk "unknown" and no titles.
export interface CapabilityRequest {
  id?: string;
  risk?: string;
  titles?: Record<string, string>;
}

export type CapabilityRisk = 'low' | 'medium' | 'high' | 'unknown';

// A capability as the request card lists it.
export interface ShownCapability {
  id: string;
  title: string; // the id itself where no locale names it
  risk: CapabilityRisk;
}

const RISKS: readonly string[] = ['low', 'medium', 'high'];

// The catalogue's locale for each of the page's languages, the first the
// one asked for and the second its fallback.
const TITLE_LOCALES: Record<string, readonly string[]> = { en: ['en-US', 'zh-CN'], 'zh-CN': ['zh-CN', 'en-US'] };

// The capabilities of an app registration, in the order the app lists them:
// each titled in the page's language, else the other one, else by its id.
// A request without details (kept from before they were carried) lists its
// ids with an unknown risk, so that nothing asked for goes unshown; a risk
// the page has no word for counts as unknown.
export function shownCapabilities(
  call: { capabilities?: CapabilityRequest[]; permissions?: string[] },
  locale: string,
): ShownCapability[] {
  const rows: CapabilityRequest[] = Array.isArray(call.capabilities)
    ? call.capabilities
    : (call.permissions ?? []).map((id) => ({ id }));
  const order = TITLE_LOCALES[locale] ?? TITLE_LOCALES['zh-CN']!;
  const shown: ShownCapability[] = [];
  for (const row of rows) {
    if (!row || typeof row.id !== 'string' || !row.id) continue;
    const titles = row.titles && typeof row.titles === 'object' ? row.titles : {};
    const title = order.map((l) => titles[l]).find((v) => typeof v === 'string' && v.trim() !== '');
    const risk = typeof row.risk === 'string' && RISKS.includes(row.risk) ? (row.risk as CapabilityRisk) : 'unknown';
    shown.push({ id: row.id, title: title ?? row.id, risk });
  }
  return shown;
}

// The answer to a permission request, as the agent reads it.
export function permissionAnswer(choice: 'once' | 'project' | 'deny', reason = ''): string {
  if (choice === 'deny') return JSON.stringify(reason.trim() ? { allowed: false, reason: reason.trim() } : { allowed: false });
  return JSON.stringify(choice === 'project' ? { allowed: true, allowInProject: true } : { allowed: true });
}


// What a call names for the user: the file it acts on and the command it
// runs, each '' when the arguments name none.
export interface CallTarget {
  path: string;
  command: string;
}

const PATH_MEMBERS = ['path', 'file_path', 'file'];
const COMMAND_MEMBERS = ['command', 'cmd'];

export function callTarget(input: string): CallTarget {
  let args: unknown;
  try {
    args = JSON.parse(input);
  } catch {
    return { path: '', command: '' };
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return { path: '', command: '' };
  const first = (names: string[]) => {
    for (const n of names) {
      const v = member(args as Record<string, unknown>, n);
      if (typeof v === 'string' && v.trim()) return v;
    }
    return '';
  };
  return { path: first(PATH_MEMBERS), command: first(COMMAND_MEMBERS) };
}
