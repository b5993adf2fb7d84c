// The accent colour shared by the main window and the reminder panels. Loaded in the head so the
// stored accent is on screen before the first paint; the application's setting stays the record, page
// storage only mirrors it, and a choice made in one window reaches every other open window through the
// storage change notification.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const COLORS = Object.freeze(['orange', 'violet', 'blue', 'teal', 'rose', 'orchid']);
  const DEFAULT = 'orange';
  const STORAGE_KEY = 'ui_accent_color';
  const CHANGING_CLASS = 'accent-changing';
  const TRANSITION_MS = 420;

  let transitionTimer = null;

  function normalize(value) {
    return COLORS.includes(value) ? value : DEFAULT;
  }

  function apply(value, animate) {
    const accent = normalize(value);
    const root = document.documentElement;
    if (root.getAttribute('data-accent') === accent) return accent;
    if (animate && !app.reducedMotion()) {
      // Restart from the colour on screen: reading the computed hue settles any running transition.
      root.classList.remove(CHANGING_CLASS);
      window.getComputedStyle(root).getPropertyValue('--accent-h');
      root.classList.add(CHANGING_CLASS);
      root.setAttribute('data-accent', accent);
      if (transitionTimer !== null) window.clearTimeout(transitionTimer);
      transitionTimer = window.setTimeout(() => {
        transitionTimer = null;
        root.classList.remove(CHANGING_CLASS);
      }, TRANSITION_MS);
    } else {
      root.setAttribute('data-accent', accent);
    }
    return accent;
  }

  function read() {
    return normalize(app.readStored(STORAGE_KEY));
  }

  function write(value, animate) {
    const accent = apply(value, animate === undefined ? true : animate);
    // The application keeps the choice; storage only spares the next first paint.
    app.writeStored(STORAGE_KEY, accent);
    return accent;
  }

  apply(read(), false);
  window.addEventListener('storage', (event) => {
    if (event.key === STORAGE_KEY) apply(event.newValue, true);
  });

  app.define('accent', { COLORS, DEFAULT, STORAGE_KEY, normalize, apply, read, write });
})();
