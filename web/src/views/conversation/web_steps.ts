// What a web search, page fetch or download step's result says, read from
// the tool result's text (the call's reply as JSON). Anything that does not
// read as such a reply gives null, and the step shows its raw result.

export interface SearchCard {
  title: string;
  url: string;
  snippet: string;
  date: string;
  source: string;
  icon: string;
}

export type WebStep =
  | { kind: 'search'; provider: string; results: SearchCard[] }
  | { kind: 'fetch'; url: string; title: string; text: string; truncated: boolean }
  | { kind: 'download'; path: string; bytes: number; contentType: string; truncated: boolean };

const KINDS: Record<string, WebStep['kind']> = {
  websearch_search: 'search',
  websearch_fetch: 'fetch',
  websearch_download: 'download',
};

// The web call a tool name stands for ("websearch.search" as the model
// names it, dots made underscores), or null.
export function webCallOf(toolName: string): WebStep['kind'] | null {
  return KINDS[toolName.toLowerCase().replace(/\./g, '_')] ?? null;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// Only an address with a web scheme becomes a link or an image.
export function safeUrl(u: string): string {
  return /^https?:\/\//i.test(u.trim()) ? u.trim() : '';
}

export function webStepOf(toolName: string, result: string): WebStep | null {
  const kind = webCallOf(toolName);
  if (!kind) return null;
  let v: unknown;
  try {
    v = JSON.parse(result);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (kind === 'search') {
    if (!Array.isArray(o['Results'])) return null;
    const results = (o['Results'] as Record<string, unknown>[])
      .filter((r) => r && typeof r === 'object')
      .map((r) => ({
        title: text(r['Title']),
        url: text(r['Url']),
        snippet: text(r['Snippet']),
        date: text(r['PublishedDate']),
        source: text(r['Source']),
        icon: text(r['Icon']),
      }));
    return { kind, provider: text(o['Provider']), results };
  }
  if (kind === 'fetch') {
    if (typeof o['Url'] !== 'string') return null;
    return { kind, url: text(o['Url']), title: text(o['Title']), text: text(o['Text']), truncated: o['Truncated'] === true };
  }
  if (typeof o['SavedPath'] !== 'string') return null;
  return {
    kind,
    path: text(o['SavedPath']),
    bytes: typeof o['BytesDownloaded'] === 'number' ? o['BytesDownloaded'] : 0,
    contentType: text(o['ContentType']),
    truncated: o['Truncated'] === true,
  };
}

// "1.5 MB" and the like, in the locale's digits.
export function sizeText(bytes: number, locale: string): string {
  const units = ['B', 'KB', 'MB', 'GB'];
  let n = bytes;
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  const digits = i === 0 ? 0 : n < 10 ? 1 : 0;
  return `${n.toLocaleString(locale, { maximumFractionDigits: digits })} ${units[i]}`;
}
