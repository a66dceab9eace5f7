// Model text rendered as Markdown. Nothing a model writes becomes markup
// of its own: raw HTML is shown as the text it is, an image is shown as a
// link (so a reply cannot make the page fetch an address), and the result
// is cleaned by DOMPurify as well (no scripts, handlers or script URLs).
// Links open apart from the page.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { memo } from 'react';

function escapeHTML(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }) => escapeHTML(text),
    image: ({ href, text }) => `<a href="${escapeHTML(href)}">${escapeHTML(text || href)}</a>`,
  },
});

let hooked = false;
function purifier() {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer nofollow');
      }
    });
  }
  return DOMPurify;
}

export function renderMarkdown(text: string): string {
  const html = marked.parse(text, { async: false });
  return purifier().sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['img', 'style', 'form', 'input'] });
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  // A model's words are data the page shows as they are, in whatever
  // language they were written.
  return <div className="md" translate="no" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
});
