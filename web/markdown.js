// A message's Markdown as page elements: marked turns it into HTML, DOMPurify keeps only the
// elements Markdown makes. HTML written in a message is shown as text, never rendered.
import { Marked } from './vendor/marked.js';
import DOMPurify from './vendor/purify.js';

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escape = (s) => String(s).replace(/[&<>"']/g, (c) => ESC[c]);

const md = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    html: ({ text }) => escape(text),
    // The page loads no picture from elsewhere (its policy forbids it): a picture is a link.
    image: ({ href, text }) => `<a href="${escape(href)}">${escape(text || href)}</a>`,
    checkbox: ({ checked }) => (checked ? '☑ ' : '☐ '),
  },
});

const TAGS = ['p', 'br', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'hr',
  'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a'];
const CONFIG = { ALLOWED_TAGS: TAGS, ALLOWED_ATTR: ['href', 'title', 'align', 'start'], ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
  RETURN_DOM_FRAGMENT: true };
const TEXT_BLOCKS = 'p, li, h2, h3, h4, h5, h6, blockquote, td, th';

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

// Headings keep their order but start at h2 under the page's h1, one level per step, so that a
// message's "###" does not leave a gap in the page's outline.
function levelHeadings(tokens) {
  const depths = new Set();
  md.walkTokens(tokens, (t) => { if (t.type === 'heading') depths.add(t.depth); });
  const rank = new Map([...depths].sort((a, b) => a - b).map((d, i) => [d, Math.min(6, i + 2)]));
  md.walkTokens(tokens, (t) => { if (t.type === 'heading') t.depth = rank.get(t.depth); });
}

export function renderMarkdown(text) {
  const tokens = md.lexer(String(text));
  levelHeadings(tokens);
  const frag = DOMPurify.sanitize(md.parser(tokens), CONFIG);
  for (const el of frag.querySelectorAll(TEXT_BLOCKS)) el.setAttribute('dir', 'auto');
  // Code and tables scroll sideways inside their block, never the page; a scrolling block
  // takes the focus so that it can be scrolled from the keyboard.
  for (const pre of frag.querySelectorAll('pre')) pre.setAttribute('tabindex', '0');
  for (const table of frag.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-scroll';
    wrap.setAttribute('tabindex', '0');
    table.replaceWith(wrap);
    wrap.append(table);
  }
  return frag;
}
