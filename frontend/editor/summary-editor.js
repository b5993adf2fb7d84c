// Stand-in until the summary editor bundle lands: a plain Markdown text area behind the same
// createSummaryEditor surface, so summaries and templates can be edited; formatting commands do nothing.
(function () {
  'use strict';

  function createSummaryEditor(options) {
    const given = options || {};
    const element = given.element;
    const area = document.createElement('textarea');
    area.className = 'summary-plain-editor';
    area.value = typeof given.text === 'string' ? given.text : '';
    area.spellcheck = true;
    area.setAttribute('role', 'textbox');
    area.setAttribute('aria-multiline', 'true');
    if (given.label) area.setAttribute('aria-label', given.label);
    const listeners = [];
    area.addEventListener('input', () => {
      if (typeof given.onChange === 'function') given.onChange(area.value);
      for (const listener of listeners) listener();
    });
    element.append(area);
    const chain = () => {
      const steps = {};
      for (const name of ['focus', 'toggleBold', 'toggleItalic', 'toggleHeading', 'toggleBulletList',
        'toggleOrderedList', 'toggleBlockquote', 'undo', 'redo']) steps[name] = () => steps;
      steps.run = () => true;
      return steps;
    };
    const editor = {
      isDestroyed: false,
      chain,
      isActive: () => false,
      on: (name, listener) => { if (name === 'transaction') listeners.push(listener); },
      setEditable: (flag) => { area.readOnly = !flag; },
      commands: { focus: () => { area.focus({ preventScroll: true }); area.setSelectionRange(0, 0); return true; } },
      destroy: () => {
        editor.isDestroyed = true;
        area.remove();
      },
    };
    return editor;
  }

  window.CorvaluneSummaryEditor = Object.freeze({ available: true, createSummaryEditor });
})();
