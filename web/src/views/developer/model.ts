// The developer pane's state shapes and the readings of the registry's
// answers: generated files, the seven gate rows, the host capabilities and
// the guide's topics.
import type { MessageKey, Translate } from '../../i18n';

export interface GeneratedFile {
  path: string;
  hash: string;
  isProtected: boolean;
}

export interface GateRow {
  gate: string;
  passed: boolean;
  detail: string;
  fix: string;
}

export interface HostCall {
  id: string;
  target: string;
  streaming: boolean;
  request: string;
  response: string;
}

export interface HostCapability {
  id: string;
  title: string;
  // The title per language ("zh-CN", "en-US"), where the catalogue gives it.
  titles: Record<string, string>;
  risk: string;
  calls: HostCall[];
}

export const GUIDE_TOPICS = ['', 'prerequisites', 'workflow', 'host_api', 'security', 'errors'] as const;
export type GuideTopic = (typeof GUIDE_TOPICS)[number];

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// The generator's own files (they carry a content hash) are the ones the
// project protects against agents' writes; the template's definition and
// module file are the developer's.
export function filesOf(resp: unknown): GeneratedFile[] {
  return arr(obj(resp)['Files']).map((f) => {
    const o = obj(f);
    const hash = str(o['ContentHash']);
    return { path: str(o['Path']), hash, isProtected: hash !== '' };
  });
}

export function gateRowsOf(resp: unknown): GateRow[] {
  return arr(obj(resp)['Results']).map((r) => {
    const o = obj(r);
    const e = obj(o['Error']);
    return { gate: str(o['Gate']), passed: o['Passed'] === true, detail: str(e['Detail']), fix: str(e['Fix']) };
  });
}

export function capabilitiesOf(resp: unknown): HostCapability[] {
  return arr(obj(resp)['Capabilities']).map((c) => {
    const o = obj(c);
    return {
      id: str(o['Capability']),
      title: str(o['Title']),
      titles: Object.fromEntries(Object.entries(obj(o['Titles'])).filter(([, v]) => typeof v === 'string' && v !== '')) as Record<string, string>,
      risk: str(o['RiskLevel']),
      calls: arr(o['Calls']).map((k) => {
        const x = obj(k);
        return {
          id: str(x['CallId']),
          target: str(x['TargetCallId']),
          streaming: x['Streaming'] === true,
          request: str(x['RequestType']),
          response: str(x['ResponseType']),
        };
      }),
    };
  });
}

// A reply that carries its failure as text (the developer calls answer
// that way rather than failing the call).
export function replyError(resp: unknown): string {
  return str(obj(resp)['Error']);
}

// The guide's entries as plain lines, in the guide's order.
export function guideLines(resp: unknown): string[] {
  const o = obj(resp);
  const lines: string[] = [];
  for (const p of arr(o['Prerequisites'])) lines.push(str(p));
  for (const s of arr(o['Workflow'])) {
    const x = obj(s);
    lines.push(`${Number(x['Order'] ?? 0) + 1}. ${str(x['Title'])}: ${str(x['Detail'])}`);
  }
  for (const h of arr(o['HostAPI'])) lines.push(str(h));
  for (const s of arr(o['Security'])) lines.push(str(s));
  for (const e of arr(o['CommonErrors'])) {
    const x = obj(e);
    lines.push(`${str(x['Symptom'])} — ${str(x['Remedy'])}`);
  }
  return lines;
}

export interface Reloaded {
  generationBefore: number;
  generationAfter: number;
  stateVersion: number;
}

// The app's generation before the reload (from its status) and after it,
// with the state version the reload answered.
export function reloadedOf(before: unknown, after: unknown): Reloaded {
  const num = (v: unknown) => (typeof v === 'number' ? v : Number(v ?? 0) || 0);
  const b = obj(obj(before)['Status']);
  const a = obj(after);
  return {
    generationBefore: num(b['Generation']),
    generationAfter: num(obj(a['Status'])['Generation']),
    stateVersion: num(a['StateVersion']),
  };
}

// The catalogue's language tags by the page's languages.
const TITLE_LOCALE: Record<string, string> = { en: 'en-US', 'zh-CN': 'zh-CN' };

// A capability's title in the page's language: the one the program gives
// in that language, else the page's own by capability id, else, in the
// Chinese view, the program's plain title (Chinese); "" otherwise, so no
// view shows text of the other script.
export function capabilityTitle(
  c: Pick<HostCapability, 'id' | 'title'> & { titles?: Record<string, string> },
  locale: string,
  t: Translate,
): string {
  const own = c.titles?.[TITLE_LOCALE[locale] ?? locale];
  if (own) return own;
  const key = `cap.${c.id}` as MessageKey;
  const text = t(key);
  if (text !== key) return text;
  return locale === 'zh-CN' ? c.title : '';
}
