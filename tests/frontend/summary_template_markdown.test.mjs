// A summary template as Markdown and back: parsing what serialize wrote gives the template again, in
// any script, and the parse rules on a table of written forms.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadScripts } from './load.mjs';

const { parse, serialize } = loadScripts(['app.js', 'summary-template-markdown.js']).CorvaluneApp.summaryTemplateMarkdown;
const plain = (value) => JSON.parse(JSON.stringify(value));

test('serialize then parse gives the same template', () => {
  const templates = [
    { name: 'Board review', purpose: 'quarterly numbers', sections: [{ heading: 'Numbers', rule: 'Every figure.' }, { heading: 'Risks', rule: 'What could go wrong.' }] },
    { name: 'Планёрка', purpose: 'еженедельно', sections: [{ heading: 'Сделано', rule: 'Что закончено.' }, { heading: 'Дальше', rule: 'Что дальше.' }] },
    { name: '周会', purpose: '', sections: [{ heading: '进展', rule: '每个人完成了什么。' }, { heading: '阻碍', rule: '卡在哪里。' }] },
  ];
  for (const template of templates) assert.deepEqual(plain(parse(serialize(template))), template);
  assert.equal(serialize(templates[2]).split('\n')[1], '');
});

test('parse reads names, purposes, sections and rules', () => {
  const cases = [
    ['## Done\n- What each person finished\n- named by who did it\n### Blocked\n1. What stops someone.',
      { name: '', purpose: '', sections: [{ heading: 'Done', rule: 'What each person finished named by who did it' }, { heading: 'Blocked', rule: 'What stops someone.' }] }],
    ['# Name\nfree text\nmore\n## Only heading',
      { name: 'Name', purpose: 'free text more', sections: [{ heading: 'Only heading', rule: '' }] }],
    ['', { name: '', purpose: '', sections: [] }],
    ['# N\nInvitation words: x\n邀请关键词：y\nNote: for customers\n## S\nInvitation words: kept',
      { name: 'N', purpose: 'Note: for customers', sections: [{ heading: 'S', rule: 'Invitation words: kept' }] }],
    ['#   Retro  \r\n> weekly\r\n## Went well\r\n   - ok\r## Went badly\n  * not ok',
      { name: 'Retro', purpose: 'weekly', sections: [{ heading: 'Went well', rule: 'ok' }, { heading: 'Went badly', rule: 'not ok' }] }],
    ['purpose only\n## One\nr1\n## Two\nr2',
      { name: '', purpose: 'purpose only', sections: [{ heading: 'One', rule: 'r1' }, { heading: 'Two', rule: 'r2' }] }],
    ['# One\n## A\na\n# Two\nb', { name: 'One', purpose: '', sections: [{ heading: 'A', rule: 'a' }, { heading: 'Two', rule: 'b' }] }],
    ['#Name\n## S\nr', { name: 'Name', purpose: '', sections: [{ heading: 'S', rule: 'r' }] }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(plain(parse(text)), expected, JSON.stringify(text));
});
