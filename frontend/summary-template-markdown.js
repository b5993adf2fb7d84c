// A summary template written as Markdown and back: a level-1 heading is the name, the lines before the
// first section are the purpose, every later heading starts a section and the lines under it are that
// section's rule. The host never sees Markdown; it receives the parsed template and checks it.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const HEADING = /^(#{1,6})\s*(.*)$/;
  const RETIRED_WORDS_LINE = /^(invitation words|words|邀请关键词)\s*[:：]/i;
  const LIST_MARKER = /^(?:[-*+]|\d+[.)])\s+/;

  function parse(text) {
    const lines = String(typeof text === 'string' ? text : '').replace(/\r\n?/g, '\n').split('\n');
    let name = '';
    const purpose = [];
    const sections = [];
    for (const raw of lines) {
      const line = raw.trim();
      if (!line) continue;
      const heading = HEADING.exec(line);
      if (heading) {
        const rest = heading[2].trim();
        if (heading[1].length === 1 && !sections.length) name = rest;
        else sections.push({ heading: rest, rule: '' });
        continue;
      }
      if (!sections.length) {
        if (RETIRED_WORDS_LINE.test(line)) continue;
        purpose.push(line.replace(/^> ?/, ''));
        continue;
      }
      const section = sections[sections.length - 1];
      const rule = line.replace(LIST_MARKER, '');
      section.rule = section.rule ? `${section.rule} ${rule}` : rule;
    }
    return { name, purpose: purpose.join(' ').trim(), sections };
  }

  function serialize(template) {
    const given = template && typeof template === 'object' ? template : {};
    const lines = [`# ${typeof given.name === 'string' ? given.name : ''}`];
    if (typeof given.purpose === 'string' && given.purpose) lines.push(`> ${given.purpose}`);
    for (const section of Array.isArray(given.sections) ? given.sections : []) {
      lines.push('', `## ${section.heading || ''}`, section.rule || '');
    }
    return `${lines.join('\n')}\n`;
  }

  app.define('summaryTemplateMarkdown', { parse, serialize });
})();
