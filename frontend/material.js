// Presentation only: the view-enter motion, the highlight that follows the active navigation button,
// and the capture waveform of the Live page. Nothing here starts capture, changes a transcript or
// navigates.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const EASING = 'cubic-bezier(.22,1,.36,1)';
  const VIEW_ENTER_MS = 260;
  const WAVE_BARS = 40;
  const WAVE_SAMPLE_MS = 80;
  const WAVE_SCALE = 72;
  const WAVE_MIN_PX = 2;
  const WAVE_MAX_PX = 24;

  // Read on every waveform sample: the list is asked for once.
  const motionQuery = app.reducedMotionQuery();
  const reducedMotion = () => Boolean(motionQuery && motionQuery.matches);

  // --- View-enter motion ---

  let lastViewKey = null;
  let viewAnimations = [];

  function cancelViewAnimations() {
    for (const animation of viewAnimations) animation.cancel();
    viewAnimations = [];
  }

  function viewKey() {
    const body = document.body;
    const tabs = Array.from(body.classList).filter((name) => name.startsWith('tab-')).sort();
    const group = document.querySelector('.settings-group.active');
    return [tabs.join(' '), body.classList.contains('history-detail') ? 'detail' : '', group ? group.dataset.group : ''].join('|');
  }

  function onViewChange() {
    const key = viewKey();
    if (key === lastViewKey) return;
    const first = lastViewKey === null;
    lastViewKey = key;
    cancelViewAnimations();
    if (first || reducedMotion()) return;
    for (const id of ['page-head', 'scroll']) {
      const element = document.getElementById(id);
      if (!element || typeof element.animate !== 'function') continue;
      viewAnimations.push(element.animate(
        [{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'translateY(0)' }],
        { duration: VIEW_ENTER_MS, easing: EASING },
      ));
    }
  }

  // --- Navigation highlight ---

  function trackHighlight(list) {
    const highlight = document.createElement('span');
    highlight.className = 'nav-highlight';
    highlight.setAttribute('aria-hidden', 'true');
    list.prepend(highlight);
    // Writes only what changed: the observer below also sees the highlight's own attributes.
    const show = (visible) => {
      if (highlight.hidden === visible) highlight.hidden = !visible;
    };
    const place = () => {
      const active = list.querySelector('.nav-button.active');
      if (!active || list.offsetParent === null || active.offsetParent === null) {
        show(false);
        return;
      }
      show(true);
      highlight.style.width = `${active.offsetWidth}px`;
      highlight.style.height = `${active.offsetHeight}px`;
      highlight.style.transform = `translate(${active.offsetLeft}px, ${active.offsetTop}px)`;
    };
    new MutationObserver(place).observe(list, { subtree: true, attributes: true, attributeFilter: ['class', 'hidden'] });
    if (typeof ResizeObserver === 'function') new ResizeObserver(place).observe(list);
    window.addEventListener('resize', place);
    place();
    return place;
  }

  // --- Capture waveform ---

  let lastSampleAt = -Infinity;
  let wasListening = false;

  function barHeight(level) {
    return Math.min(WAVE_MAX_PX, Math.max(WAVE_MIN_PX, app.numberOf(level) * WAVE_SCALE));
  }

  function barsOf(strip) {
    let bars = Array.from(strip.children);
    if (bars.length !== WAVE_BARS) {
      strip.replaceChildren();
      bars = [];
      for (let i = 0; i < WAVE_BARS; i += 1) {
        const bar = document.createElement('span');
        bar.style.height = `${WAVE_MIN_PX}px`;
        strip.append(bar);
        bars.push(bar);
      }
    }
    return bars;
  }

  function levels(state) {
    const snapshot = state && typeof state === 'object' ? state : {};
    const listening = snapshot.phase === 'listening';
    const sources = document.getElementById('capture-sources');
    if (sources) sources.hidden = !listening;
    const strips = Array.from(document.querySelectorAll('.capture-wave[data-source]'));
    for (const strip of strips) {
      if (strip.dataset.source === 'microphone') strip.hidden = snapshot.microphone_capture_required !== true;
    }
    if (!listening) {
      if (wasListening) {
        for (const strip of strips) for (const bar of barsOf(strip)) bar.style.height = `${WAVE_MIN_PX}px`;
      }
      wasListening = false;
      return;
    }
    wasListening = true;
    const now = performance.now();
    if (now - lastSampleAt < WAVE_SAMPLE_MS) return;
    lastSampleAt = now;
    const steady = reducedMotion();
    for (const strip of strips) {
      const level = strip.dataset.source === 'microphone'
        ? snapshot.microphone_level
        : (snapshot.system_level !== undefined ? snapshot.system_level : snapshot.level);
      const height = `${barHeight(level)}px`;
      const bars = barsOf(strip);
      if (steady) {
        for (const bar of bars) bar.style.height = height;
      } else {
        for (let i = 0; i < bars.length - 1; i += 1) bars[i].style.height = bars[i + 1].style.height;
        bars[bars.length - 1].style.height = height;
      }
    }
  }

  // --- Wiring ---

  function start() {
    const observer = new MutationObserver(onViewChange);
    observer.observe(document.body, { attributes: true, attributeFilter: ['class'] });
    for (const group of document.querySelectorAll('.settings-group')) {
      observer.observe(group, { attributes: true, attributeFilter: ['class'] });
    }
    onViewChange();
    for (const id of ['tabs', 'settings-nav']) {
      const list = document.getElementById(id);
      if (list) trackHighlight(list);
    }
    if (motionQuery && typeof motionQuery.addEventListener === 'function') {
      motionQuery.addEventListener('change', () => {
        if (reducedMotion()) cancelViewAnimations();
      });
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();

  app.define('material', { levels });
})();
