// The window's Markdown renderer against a document that only builds nodes: any way of turning text into
// markup (innerHTML, outerHTML, insertAdjacentHTML, attributes other than the class) throws, so a hostile
// input can only ever come out as text. Each case compares the whole tree the renderer built.

import test from 'node:test';
import assert from 'node:assert/strict';

import { loadScripts } from './load.mjs';

class FakeNode {
  constructor(tag, text) {
    this.tagName = tag;
    this.text = text;
    this.childNodes = [];
    this.className = '';
  }
  get firstChild() { return this.childNodes[0] || null; }
  appendChild(node) { this.childNodes.push(node); return node; }
  removeChild(node) { this.childNodes.splice(this.childNodes.indexOf(node), 1); return node; }
  setAttribute(name) { throw new Error(`attribute ${name} set on rendered model text`); }
  insertAdjacentHTML() { throw new Error('HTML inserted'); }
  set innerHTML(_) { throw new Error('innerHTML set'); }
  set outerHTML(_) { throw new Error('outerHTML set'); }
}

const document = {
  createElement: (tag) => new FakeNode(tag.toLowerCase(), null),
  createTextNode: (text) => new FakeNode('#text', String(text)),
};

const markdown = loadScripts(['app.js', 'markdown.js'], { document }).CorvaluneApp.markdown;

// The tree as a compact value: text nodes are strings, elements [tag(.class), ...children].
function shape(node) {
  if (node.tagName === '#text') return node.text;
  const name = node.className ? `${node.tagName}.${node.className}` : node.tagName;
  return [name, ...node.childNodes.map(shape)];
}

function render(text) {
  const host = new FakeNode('div', null);
  const returned = markdown.renderMarkdownInto(host, text);
  assert.equal(returned, host);
  return host.childNodes.map(shape);
}

const ALLOWED = new Set(['#text', 'p', 'ul', 'ol', 'li', 'h4', 'h5', 'h6', 'strong', 'em', 'code', 'span']);
function assertOnlyTextAndSubset(tree) {
  for (const node of tree) {
    if (typeof node === 'string') continue;
    assert.ok(ALLOWED.has(node[0].split('.')[0]), `unexpected element ${node[0]}`);
    assertOnlyTextAndSubset(node.slice(1));
  }
}

const P = 'p.md-paragraph';

test('hostile model text stays text', () => {
  const cases = [
    ['<script>alert(1)</script> **after**', [[P, '<script>alert(1)</script> ', ['strong', 'after']]]],
    ['<img src=x onerror="alert(1)">', [[P, '<img src=x onerror="alert(1)">']]],
    ['<a href="javascript:alert(1)">open</a>', [[P, '<a href="javascript:alert(1)">open</a>']]],
    ['[open](javascript:alert(1))', [[P, '[open](javascript:alert(1))']]],
    ['<javascript:alert(1)>', [[P, '<javascript:alert(1)>']]],
    ['&lt;script&gt;alert(1)&lt;/script&gt; &#60;b&#62;', [[P, '&lt;script&gt;alert(1)&lt;/script&gt; &#60;b&#62;']]],
    ['**<b onclick="x()">bold</b>**', [[P, ['strong', '<b onclick="x()">bold</b>']]]],
    ['# <svg onload=alert(1)>', [['h4.md-heading', '<svg onload=alert(1)>']]],
    ['- <iframe src="javascript:alert(1)"></iframe>', [['ul.md-list', ['li', '<iframe src="javascript:alert(1)"></iframe>']]]],
    ['`<style>body{display:none}</style>`', [[P, ['code', '<style>body{display:none}</style>']]]],
    // Nested emphasis: markers that do not close in the subset stay literal, nothing nests as markup.
    ['**bold *inner* bold**', [[P, '*', ['em', 'bold '], 'inner', ['em', ' bold'], '*']]],
    ['***x***', [[P, '*', ['strong', 'x'], '*']]],
    ['_a *b_ c*', [[P, ['em', 'a *b'], ' c*']]],
    ['2 * 3 = 6', [[P, '2 * 3 = 6']]],
    ['\u0000<script>\u202e', [[P, '\u0000<script>\u202e']]],
  ];
  for (const [input, expected] of cases) {
    const tree = render(input);
    assert.deepEqual(tree, expected, JSON.stringify(input));
    assertOnlyTextAndSubset(tree);
  }
});

test('the Markdown the prompts ask for', () => {
  const cases = [
    ['# Agenda\n## Later\n### Deep\n#### Deeper',
      [['h4.md-heading', 'Agenda'], ['h5.md-heading', 'Later'], ['h6.md-heading', 'Deep'], ['h6.md-heading', 'Deeper']]],
    ['- one\n- two\n\n1. first\n2) second',
      [['ul.md-list', ['li', 'one'], ['li', 'two']], ['ol.md-list', ['li', 'first'], ['li', 'second']]]],
    ['one\ntwo\n\nthree', [[P, 'one', ' ', 'two'], [P, 'three']]],
    ['plain **bold** and *soft* and `code`',
      [[P, 'plain ', ['strong', 'bold'], ' and ', ['em', 'soft'], ' and ', ['code', 'code']]]],
    ['## Decisions\r\n- **Ship** Friday [#61500]\r* Owner: Dana',
      [['h5.md-heading', 'Decisions'], ['ul.md-list', ['li', ['strong', 'Ship'], ' Friday [#61500]'], ['li', 'Owner: Dana']]]],
    ['- bullet\n1. number\n- bullet',
      [['ul.md-list', ['li', 'bullet']], ['ol.md-list', ['li', 'number']], ['ul.md-list', ['li', 'bullet']]]],
    ['text\n- item\nafter', [[P, 'text'], ['ul.md-list', ['li', 'item']], [P, 'after']]],
    // Outside the subset: a table is shown as the text the model wrote.
    ['| Owner | Task |\n|---|---|\n| Dana | **Docs** |',
      [[P, '| Owner | Task |', ' ', '|---|---|', ' ', '| Dana | ', ['strong', 'Docs'], ' |']]],
    ['####### seven', [[P, '####### seven']]],
  ];
  for (const [input, expected] of cases) assert.deepEqual(render(input), expected, JSON.stringify(input));
});

test('a web or mail link shows its text with the target as its tooltip, and is never an anchor', () => {
  const link = (text) => ['span.md-link', text];
  const cases = [
    ['Ada · [ada@example.com](mailto:ada@example.com)', [[P, 'Ada · ', link('ada@example.com')]],
      ['mailto:ada@example.com']],
    ['See [the plan](https://example.com/plan). - [x](y) **z**', [[P, 'See ', link('the plan'), '. - [x](y) ', ['strong', 'z']]],
      ['https://example.com/plan']],
    ['- [Join](https://meet.example.com/abc?x=1)', [['ul.md-list', ['li', link('Join')]]], ['https://meet.example.com/abc?x=1']],
    // Not links: a target with a blank, an empty text or target, brackets alone, a text that spans lines,
    // and a target that is not a web or mail address.
    ['[a](b c) [](x) [y]() [S01] [a]\n(b)', [[P, '[a](b c) [](x) [y]() [S01] [a]', ' ', '(b)']], []],
    ['[run](javascript:go) [f](file:///etc/passwd)', [[P, '[run](javascript:go) [f](file:///etc/passwd)']], []],
  ];
  for (const [input, expected, titles] of cases) {
    const host = new FakeNode('div', null);
    markdown.renderMarkdownInto(host, input);
    assert.deepEqual(host.childNodes.map(shape), expected, JSON.stringify(input));
    const spans = [];
    const walk = (node) => {
      if (node.tagName === 'span') spans.push(node.title);
      node.childNodes.forEach(walk);
    };
    host.childNodes.forEach(walk);
    assert.deepEqual(spans, titles, JSON.stringify(input));
  }
});

test('empty, missing and blank text render nothing', () => {
  for (const input of ['', undefined, null, '  \n\t\n', 42]) assert.deepEqual(render(input), [], String(input));
  const host = new FakeNode('div', null);
  markdown.renderMarkdownInto(host, 'old');
  markdown.renderMarkdownInto(host, '');
  assert.deepEqual(host.childNodes, []);
});
