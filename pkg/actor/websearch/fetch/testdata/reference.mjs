// The reference side of the page-reading tests: npm parse5 (the standard's
// parsing rules, scripting enabled) read by the same extraction rules, and
// npm sanitize-html given the same allow-list as ours. Sanitised outputs,
// ours and the reference's, are put in one canonical form (parsed and
// serialised again, attributes sorted) so that equal markup compares equal
// whichever way it was escaped.
//
// Usage: node reference.mjs NPM_DIR CASES_FILE; prints a JSON array with,
// per case, {want, got}.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [npmDir, casesFile] = process.argv.slice(2);
const modules = path.join(npmDir, 'node_modules');
const parse5 = await import(pathToFileURL(path.join(modules, 'parse5', 'dist', 'index.js')).href);
const sanitizeHtml = createRequire(path.join(modules, 'index.js'))('sanitize-html');
const policy = JSON.parse(fs.readFileSync(path.join(path.dirname(casesFile), 'policy.json'), 'utf8'));

const REMOVED = new Set(['script', 'style', 'nav', 'aside', 'footer', 'header']);
const BLOCKS = new Set(['p', 'br', 'dt', 'dl', 'li', 'ol', 'th', 'tr', 'ul', 'dd', 'td', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'div', 'pre', 'main', 'tfoot', 'thead', 'table', 'tbody', 'figure', 'section', 'summary', 'article', 'details',
  'blockquote', 'figcaption']);
// Go's unicode.IsSpace.
const SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const trim = (s) => s.replace(new RegExp(`^${SPACE}+|${SPACE}+$`, 'gu'), '');

const kids = (n) => (n.nodeName === 'template' ? n.content.childNodes : n.childNodes ?? []);
const textContent = (n) => (n.nodeName === '#text' ? n.value : kids(n).map(textContent).join(''));
const attr = (n, name) => n.attrs?.find((a) => a.name === name)?.value;

function meta(doc) {
  const out = { title: '', description: '', siteName: '', lang: '' };
  const found = {};
  const walk = (n) => {
    if (n.tagName) {
      if (!found.title && n.tagName === 'title') {
        const t = trim(textContent(n));
        if (t) [out.title, found.title] = [t, true];
      } else if (n.tagName === 'meta') {
        const content = attr(n, 'content');
        const is = (a, v) => (attr(n, a) ?? '').toLowerCase() === v;
        if (content) {
          if (!found.d && (is('name', 'description') || is('property', 'og:description'))) [out.description, found.d] = [content, true];
          if (!found.s && (is('name', 'site_name') || is('property', 'og:site_name'))) [out.siteName, found.s] = [content, true];
        }
      } else if (n.tagName === 'html' && !out.lang) {
        out.lang = attr(n, 'lang') ?? '';
      }
    }
    kids(n).forEach(walk);
  };
  walk(doc);
  return out;
}

function extract(n) {
  if (n.nodeName === '#text') return n.value;
  if (n.nodeName === '#comment' || n.nodeName === '#documentType') return '';
  if (n.tagName && REMOVED.has(n.tagName)) return '';
  if (n.tagName && BLOCKS.has(n.tagName)) {
    const parts = kids(n).map((c) => trim(extract(c))).filter((s) => s);
    return parts.length ? '\n' + parts.join('\n') + '\n' : '';
  }
  return kids(n).map(extract).join('');
}

function sortAttrs(n) {
  if (n.attrs) n.attrs.sort((a, b) => a.name.localeCompare(b.name));
  kids(n).forEach(sortAttrs);
  return n;
}
const canonical = (html) => parse5.serialize(sortAttrs(parse5.parseFragment(html)));

// Ours marks every link it keeps rel="nofollow".
const options = {
  allowedTags: policy.elements,
  allowedAttributes: { ...policy.attributes, a: [...(policy.attributes.a ?? []), 'rel'] },
  allowedSchemes: ['http', 'https', 'mailto'],
  allowedSchemesAppliedToAttributes: ['href', 'src', 'cite'],
  nonTextTags: policy.skipContent,
  transformTags: { a: sanitizeHtml.simpleTransform('a', { rel: 'nofollow' }) },
};

const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
const out = cases.map((c) => {
  if (c.kind === 'page') {
    const doc = parse5.parse(c.input, { scriptingEnabled: true });
    return { want: JSON.stringify({ ...meta(doc), text: trim(extract(doc)) }), got: JSON.stringify(c.ours) };
  }
  return { want: canonical(sanitizeHtml(c.input, options)), got: canonical(c.ours) };
});
console.log(JSON.stringify(out));
