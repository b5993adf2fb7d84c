// The window's one Markdown renderer, for text a model wrote (running summaries, agenda readings, saved
// summaries) and for calendar invitations. It knows a small subset: headings, bullet and numbered lists,
// paragraphs, inline strong, emphasis and code, and links written as [text](target). Everything is built
// from created elements and text nodes, so markup in the source (script elements, event attributes, HTML
// links, entities) stays literal text and nothing the model wrote is ever parsed as HTML. A link shows
// its text, with its target as the tooltip; it is never followed from the window, whose page must not be
// navigated away. Anything outside the subset, tables included, is shown as the text it is.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const HEADING = /^(#{1,6})\s+(.*)$/;
  const BULLET = /^\s*[-*+]\s+(.*)$/;
  const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
  // At each point the first that matches wins: strong, emphasis (asterisks or underscores), code.
  const INLINE = [
    { pattern: /^\*\*([^*]+)\*\*/, tag: 'strong' },
    { pattern: /^\*([^*]+)\*/, tag: 'em' },
    { pattern: /^_([^_]+)_/, tag: 'em' },
    { pattern: /^`([^`]+)`/, tag: 'code' },
  ];
  const MARKERS = new Set(['*', '_', '`', '[']);
  // A link: text without brackets, then a web or mail target without blanks or parentheses. Any other
  // target (javascript:, file:, a bare word) stays literal text, so nothing suggests it could be followed.
  const LINK = /^\[([^[\]\n]+)\]\(((?:https?:\/\/|mailto:)[^()\s]+)\)/i;

  function element(tag, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    return node;
  }

  // Appends `text` to `host` as text nodes, with strong, emphasis and code runs in their own elements.
  function appendInline(host, text) {
    const source = typeof text === 'string' ? text : '';
    let plain = '';
    const flush = () => {
      if (plain) host.appendChild(document.createTextNode(plain));
      plain = '';
    };
    let index = 0;
    while (index < source.length) {
      const rest = source.slice(index);
      const link = source[index] === '[' ? LINK.exec(rest) : null;
      if (link) {
        flush();
        const run = element('span', 'md-link');
        run.title = link[2];
        run.appendChild(document.createTextNode(link[1]));
        host.appendChild(run);
        index += link[0].length;
        continue;
      }
      const found = MARKERS.has(source[index]) ? INLINE.find(({ pattern }) => pattern.test(rest)) : null;
      if (!found) {
        plain += source[index];
        index += 1;
        continue;
      }
      const match = found.pattern.exec(rest);
      flush();
      const run = element(found.tag);
      run.appendChild(document.createTextNode(match[1]));
      host.appendChild(run);
      index += match[0].length;
    }
    flush();
    return host;
  }

  // Replaces the host's content with the rendered text and returns the host.
  function renderMarkdownInto(host, text) {
    while (host.firstChild) host.removeChild(host.firstChild);
    const lines = (typeof text === 'string' ? text : '').replace(/\r\n?/g, '\n').split('\n');
    let paragraph = null;
    let list = null;
    let listKind = null;
    for (const raw of lines) {
      const line = raw.replace(/\s+$/, '');
      if (!line) {
        paragraph = null;
        list = null;
        continue;
      }
      const heading = HEADING.exec(line);
      if (heading) {
        paragraph = null;
        list = null;
        // Three levels below its Markdown level, so a model's heading never outranks the window's own.
        const level = Math.min(heading[1].length + 3, 6);
        host.appendChild(appendInline(element(`h${level}`, 'md-heading'), heading[2]));
        continue;
      }
      const bullet = BULLET.exec(line);
      const numbered = bullet ? null : NUMBERED.exec(line);
      if (bullet || numbered) {
        paragraph = null;
        const kind = bullet ? 'ul' : 'ol';
        if (!list || listKind !== kind) {
          list = host.appendChild(element(kind, 'md-list'));
          listKind = kind;
        }
        list.appendChild(appendInline(element('li'), (bullet || numbered)[1]));
        continue;
      }
      list = null;
      if (paragraph) {
        paragraph.appendChild(document.createTextNode(' '));
      } else {
        paragraph = host.appendChild(element('p', 'md-paragraph'));
      }
      appendInline(paragraph, line.replace(/^\s+/, ''));
    }
    return host;
  }

  app.define('markdown', { renderMarkdownInto, appendInline });
})();
