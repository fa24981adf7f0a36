// The language reference (docs/language.md) in the page, loaded when it is
// first opened. Its Markdown is read into elements here: headings, paragraphs,
// lists, tables, code blocks and inline code, emphasis and links. Text is only
// ever set as text, so nothing in the document can become markup or script.
// Every example program can be loaded into the editor as a tronk of its own.
import reference from '../docs/language.md';

const el = (tag, props = {}, ...children) => {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
};

// GitHub's anchors: lower case, punctuation dropped, blanks as '-'.
const slug = (text) => text.toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-');

// Inline Markdown: `code`, **strong**, *emphasis*, [text](target).
function inline(text) {
  const out = [];
  const re = /`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  for (let m; (m = re.exec(text));) {
    out.push(text.slice(at, m.index));
    if (m[1] !== undefined) out.push(el('code', { textContent: m[1] }));
    else if (m[2] !== undefined) out.push(el('strong', {}, ...inline(m[2])));
    else if (m[3] !== undefined) out.push(el('em', {}, ...inline(m[3])));
    else out.push(link(m[4], m[5]));
    at = re.lastIndex;
  }
  out.push(text.slice(at));
  return out;
}

// A link inside the document scrolls to its heading; one to the web opens a
// new tab; one to another file of the sources stays text.
function link(text, target) {
  if (target.startsWith('#')) return el('a', { href: target, className: 'internal' }, ...inline(text));
  if (/^https?:\/\//.test(target))
    return el('a', { href: target, target: '_blank', rel: 'noopener noreferrer' }, ...inline(text));
  return el('span', {}, ...inline(text));
}

const cells = (line) => line.trim().replace(/^\||\|$/g, '').split('|').map((c) => c.trim());

function table(lines) {
  const head = el('tr', {}, ...cells(lines[0]).map((c) => el('th', {}, ...inline(c))));
  const rows = lines.slice(2).map((l) => el('tr', {}, ...cells(l).map((c) => el('td', {}, ...inline(c)))));
  return el('table', {}, el('thead', {}, head), el('tbody', {}, ...rows));
}

function codeBlock(lang, text, load) {
  const pre = el('pre', { className: `code ${lang}` }, el('code', { textContent: text }));
  if (lang !== 'tronk') return pre;
  const button = el('button', { type: 'button', textContent: 'Load into the editor' });
  button.addEventListener('click', () => load(text));
  return el('div', { className: 'example' }, pre, button);
}

// The blocks of the document, one element each.
function blocks(lines, load) {
  const out = [];
  for (let i = 0; i < lines.length;) {
    const line = lines[i];
    let m;
    if ((m = /^```(\w*)/.exec(line))) {
      const start = ++i;
      while (i < lines.length && !lines[i].startsWith('```')) ++i;
      out.push(codeBlock(m[1], lines.slice(start, i++).join('\n') + '\n', load));
    } else if ((m = /^(#{1,4}) (.*)/.exec(line))) {
      const text = m[2];
      out.push(el(`h${m[1].length + 1}`, { id: slug(text.replace(/`/g, '')) }, ...inline(text)));
      ++i;
    } else if (/^\|/.test(line)) {
      const start = i;
      while (i < lines.length && /^\|/.test(lines[i])) ++i;
      out.push(table(lines.slice(start, i)));
    } else if (/^(\d+\.|[-*]) /.test(line)) {
      const ordered = /^\d/.test(line);
      const items = [];
      while (i < lines.length && /^(\d+\.|[-*]) /.test(lines[i])) {
        let text = lines[i++].replace(/^(\d+\.|[-*]) /, '');
        while (i < lines.length && /^ {2,}\S/.test(lines[i])) text += ' ' + lines[i++].trim();
        items.push(el('li', {}, ...inline(text)));
      }
      out.push(el(ordered ? 'ol' : 'ul', {}, ...items));
    } else if (line.trim() === '') {
      ++i;
    } else {
      const start = i;
      while (i < lines.length && lines[i].trim() !== '' && !/^(```|#|\||(\d+\.|[-*]) )/.test(lines[i])) ++i;
      out.push(el('p', {}, ...inline(lines.slice(start, i).join(' '))));
    }
  }
  return out;
}

// Fills the article with the reference; load(text) takes an example.
export function renderReference(article, load) {
  article.replaceChildren(...blocks(reference.split('\n'), load));
  article.addEventListener('click', (e) => {
    const a = e.target.closest('a.internal');
    if (!a) return;
    e.preventDefault();
    article.querySelector(`#${CSS.escape(a.getAttribute('href').slice(1))}`)?.scrollIntoView();
  });
}
