// The rich Markdown editor of saved summaries, templates and agendas: TipTap with the starter kit (links
// do not open on click, no underline), Markdown in and out, tables, task lists with nested items, and the
// inline `sourceReference` node that keeps the transcript and source markers of a summary byte for byte.
// Built into one minified script that adds the part `summaryEditor` to CorvaluneApp, which loads first.
import { Editor, Node } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { Markdown } from '@tiptap/markdown';
import { TableKit } from '@tiptap/extension-table';
import { TaskItem, TaskList } from '@tiptap/extension-list';

// A bound transcript reference ("[#761000]", "[#761000, #803500]") or a context source ("[S2]").
const MARKER = /^\[(?:#\d+(?:,\s*#\d+)*|S\d+)\]/;
const WHOLE_MARKER = /^\[(?:#\d+(?:,\s*#\d+)*|S\d+)\]$/;
const MARKER_START = /\[(?:#|S)\d/;

function sourceReference(describeSource, openSource) {
  const describe = (raw) => {
    const label = typeof describeSource === 'function' ? describeSource(raw) : raw;
    return typeof label === 'string' ? label : raw;
  };
  return Node.create({
    name: 'sourceReference',
    group: 'inline',
    inline: true,
    atom: true,

    addAttributes() {
      return {
        raw: {
          default: '',
          parseHTML: (element) => element.getAttribute('data-summary-source') || '',
          renderHTML: (attributes) => ({ 'data-summary-source': attributes.raw }),
        },
      };
    },

    // Only a span whose attribute is exactly one whole marker becomes a reference.
    parseHTML() {
      return [{
        tag: 'span[data-summary-source]',
        getAttrs: (element) => (WHOLE_MARKER.test(element.getAttribute('data-summary-source') || '') ? null : false),
      }];
    },

    renderHTML({ node }) {
      return ['span', { 'data-summary-source': node.attrs.raw }, node.attrs.raw];
    },

    renderText({ node }) {
      return node.attrs.raw;
    },

    // On screen a chip the person can open; the editor never sees its events or moves its selection.
    addNodeView() {
      return ({ node }) => {
        const raw = node.attrs.raw;
        const dom = document.createElement('span');
        dom.contentEditable = 'false';
        dom.setAttribute('data-summary-source', raw);
        const chip = document.createElement('button');
        chip.type = 'button';
        chip.className = 'summary-source-chip';
        chip.textContent = describe(raw);
        chip.title = chip.textContent;
        chip.addEventListener('mousedown', (event) => event.preventDefault());
        chip.addEventListener('click', (event) => {
          event.preventDefault();
          if (typeof openSource === 'function') openSource(raw, chip);
        });
        dom.append(chip);
        return { dom, stopEvent: () => true, ignoreMutation: () => true };
      };
    },

    markdownTokenizer: {
      name: 'sourceReference',
      level: 'inline',
      start: (src) => {
        const found = MARKER_START.exec(src);
        return found ? found.index : -1;
      },
      tokenize: (src) => {
        const found = MARKER.exec(src);
        return found ? { type: 'sourceReference', raw: found[0] } : undefined;
      },
    },
    parseMarkdown: (token) => ({ type: 'sourceReference', attrs: { raw: token.raw } }),
    // The stored form of the marker, never its label.
    renderMarkdown: (node) => (node.attrs && typeof node.attrs.raw === 'string' ? node.attrs.raw : ''),
  });
}

// Creates the editor on `element` with Markdown `text`; returns the TipTap editor. It destroys itself as
// soon as its element leaves the document, since views are replaced during navigation.
function createSummaryEditor({ element, text, onChange, describeSource, openSource, label, references } = {}) {
  const extensions = [
    StarterKit.configure({ link: { openOnClick: false }, underline: false }),
    Markdown,
    TableKit,
    TaskList,
    TaskItem.configure({ nested: true }),
  ];
  if (references !== false) extensions.push(sourceReference(describeSource, openSource));
  // The editor's own style element carries the page's style nonce: the page's policy refuses any other.
  const pageStyle = document.querySelector('style[nonce]');
  const editor = new Editor({
    element,
    extensions,
    injectNonce: pageStyle && pageStyle.nonce ? pageStyle.nonce : undefined,
    content: typeof text === 'string' ? text : '',
    contentType: 'markdown',
    editorProps: {
      attributes: {
        role: 'textbox',
        'aria-label': typeof label === 'string' ? label : '',
        'aria-multiline': 'true',
        spellcheck: 'true',
      },
    },
    onUpdate: ({ editor: updated }) => {
      if (typeof onChange === 'function') onChange(updated.getMarkdown());
    },
  });
  const watch = new MutationObserver(() => {
    if (!element.isConnected && !editor.isDestroyed) editor.destroy();
  });
  watch.observe(document, { childList: true, subtree: true });
  editor.on('destroy', () => watch.disconnect());
  return editor;
}

window.CorvaluneApp.define('summaryEditor', { createSummaryEditor });
