// A long list of paragraphs inside the page's scroller, with only the stretch near the viewport in the
// document. Two spacers stand in for the paragraphs above and below that stretch, sized from heights
// measured when each paragraph was last shown (an average of those for the ones never shown), so the
// scroll bar and positions match a list built in full. Elements are built on first need and kept while
// they are near, or while `keep(element)` says they hold state of their own (an open editor, a class
// another view set), so a paragraph scrolled away and back keeps it; the rest are built again.
//
// Part of the main page's own script, split into files: it defines functions only and adds its own part
// to CorvaluneApp as CorvaluneApp.paragraphWindow.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const FIRST_ESTIMATE_PX = 76;
  // Built elements kept beyond the stretch in the document, either side, before far ones are dropped.
  const KEPT_AROUND = 150;
  const MIN_OVERSCAN_PX = 300;
  // Rendering a stretch measures it, which can show the stretch must grow; a few passes settle it.
  const MAX_PASSES = 4;

  function spacer() {
    const element = document.createElement('div');
    element.className = 'paragraph-window-spacer';
    element.setAttribute('aria-hidden', 'true');
    return element;
  }

  // The heights of `initialCount` paragraphs and where each starts in the panel: measured for those shown
  // once, an estimate for the rest. Nothing here touches the document.
  function paragraphSizes(initialCount) {
    let count = initialCount;
    const heights = new Array(count).fill(0);
    const measured = new Array(count).fill(0);
    const offsets = new Array(count + 1).fill(0);
    let estimate = FIRST_ESTIMATE_PX;
    let offsetsDirty = true;

    function refreshOffsets() {
      if (!offsetsDirty) return;
      offsets.length = count + 1;
      offsets[0] = 0;
      for (let i = 0; i < count; i += 1) offsets[i + 1] = offsets[i] + (measured[i] ? heights[i] : estimate);
      offsetsDirty = false;
    }

    // The list now has `next` paragraphs: new ones start unmeasured.
    function resize(next) {
      heights.length = next;
      measured.length = next;
      for (let i = count; i < next; i += 1) {
        heights[i] = 0;
        measured[i] = 0;
      }
      count = next;
      offsetsDirty = true;
    }

    // Where paragraph `index` starts (`count`: where the list ends).
    function start(index) {
      refreshOffsets();
      return offsets[index];
    }

    // The first index whose paragraph ends below `y` (panel coordinates).
    function indexAt(y) {
      refreshOffsets();
      let low = 0;
      let high = count - 1;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (offsets[middle + 1] > y) high = middle;
        else low = middle + 1;
      }
      return low;
    }

    // Takes the heights read for paragraphs first, first + 1, … (one not above zero was not laid out);
    // true when one changed.
    function record(first, read) {
      let changed = false;
      let measuredBefore = false;
      read.forEach((height, k) => {
        const i = first + k;
        if (!(height > 0)) return;
        if (measured[i]) measuredBefore = true;
        if (!measured[i] || Math.abs(heights[i] - height) > 0.5) {
          heights[i] = height;
          measured[i] = 1;
          changed = true;
        }
      });
      if (!changed) return false;
      offsetsDirty = true;
      // The first stretch measured sets the height assumed for paragraphs never shown.
      if (!measuredBefore && estimate === FIRST_ESTIMATE_PX && read.length) {
        let sum = 0;
        for (let i = first; i < first + read.length; i += 1) sum += heights[i];
        estimate = sum / read.length;
      }
      return true;
    }

    return {
      get count() { return count; },
      resize,
      start,
      indexAt,
      record,
      height: (index) => (measured[index] ? heights[index] : estimate),
    };
  }

  // The stretch first..last of the paragraphs in `panel`, between the two spacers that stand in for the
  // rest, and every element built so far.
  function paragraphStretch(panel, sizes, { build, onAttach, keep }) {
    const cache = new Map(); // index -> element, every element built so far
    let from = 0;
    let to = -1; // the stretch in the document: from..to, empty when to < from
    // Whether the shown paragraphs are to be measured again: one entered the document since the last
    // measure, or the panel's size changed (an editor opened, a new width). Moving the spacers alone
    // changes no paragraph's height, so it costs no second layout.
    let unmeasured = true;

    const top = spacer();
    const bottom = spacer();
    panel.replaceChildren(top, bottom);

    function elementAt(index) {
      let element = cache.get(index);
      if (!element) {
        element = build(index);
        cache.set(index, element);
      }
      return element;
    }

    function attach(index, place) {
      const element = elementAt(index);
      place(element);
      unmeasured = true;
      if (onAttach) onAttach(index, element);
    }

    function sizeSpacers() {
      top.style.height = `${sizes.start(from)}px`;
      bottom.style.height = `${sizes.start(sizes.count) - sizes.start(to + 1)}px`;
    }

    function dropFarElements() {
      for (const [index, element] of cache) {
        if (index >= from - KEPT_AROUND && index <= to + KEPT_AROUND) continue;
        if (keep && keep(element)) continue;
        cache.delete(index);
      }
    }

    // Puts exactly first..last in the document, moving only what enters or leaves.
    function render(first, last) {
      if (last < from || first > to) {
        for (let i = from; i <= to; i += 1) cache.get(i).remove();
        for (let i = first; i <= last; i += 1) attach(i, (element) => bottom.before(element));
      } else {
        for (let i = from; i < first; i += 1) cache.get(i).remove();
        for (let i = last + 1; i <= to; i += 1) cache.get(i).remove();
        for (let i = Math.min(from, last + 1) - 1; i >= first; i -= 1) attach(i, (element) => top.after(element));
        for (let i = Math.max(to, first - 1) + 1; i <= last; i += 1) attach(i, (element) => bottom.before(element));
      }
      from = first;
      to = last;
      sizeSpacers();
      if (cache.size > 4 * KEPT_AROUND) dropFarElements();
    }

    // Reads the height each shown paragraph takes (with the gap before the next); true when one changed.
    function measure() {
      if (!unmeasured) return false;
      unmeasured = false;
      const read = [];
      for (let i = from; i <= to; i += 1) {
        const next = i < to ? cache.get(i + 1) : bottom;
        read.push(next.offsetTop - cache.get(i).offsetTop);
      }
      return sizes.record(from, read);
    }

    // Paragraph `index` changed: its element is built again, in place when it is in the document.
    function invalidate(index) {
      const element = cache.get(index);
      if (!element) return;
      cache.delete(index);
      if (index >= from && index <= to && element.isConnected) {
        const fresh = elementAt(index);
        element.replaceWith(fresh);
        unmeasured = true;
        if (onAttach) onAttach(index, fresh);
      }
    }

    // The list now has `next` paragraphs: those past the end are dropped.
    function setCount(next) {
      if (next === sizes.count) return;
      for (let i = next; i < sizes.count; i += 1) {
        const element = cache.get(i);
        if (element) element.remove();
        cache.delete(i);
      }
      sizes.resize(next);
      if (to >= next) to = next - 1;
      if (from > to) {
        from = 0;
        to = -1;
      }
      sizeSpacers();
    }

    return {
      get from() { return from; },
      get to() { return to; },
      render,
      measure,
      invalidate,
      setCount,
      elementAt,
      sizeChanged: () => { unmeasured = true; },
      // The element of paragraph `index` while it is in the stretch.
      shownAt: (index) => (index >= from && index <= to ? cache.get(index) : undefined),
      built: (index) => cache.get(index) || null,
      shown: () => {
        const pairs = [];
        for (let i = from; i <= to; i += 1) pairs.push([i, cache.get(i)]);
        return pairs;
      },
    };
  }

  // Where the viewport stands in the panel's coordinates; null while the panel is not shown.
  function viewport(panel, scroller) {
    if (panel.hidden || !panel.isConnected || panel.offsetParent === null) return null;
    const view = scroller.getBoundingClientRect();
    const box = panel.getBoundingClientRect();
    const top = view.top - box.top;
    return { top, bottom: top + scroller.clientHeight, overscan: Math.max(MIN_OVERSCAN_PX, scroller.clientHeight / 2) };
  }

  // The stretch that viewport needs, with a margin either side; null when it cannot be told.
  function wantedStretch(sizes, place) {
    if (!sizes.count) return [0, -1];
    if (!place) return null;
    const { top: viewTop, bottom: viewBottom, overscan } = place;
    const first = sizes.indexAt(Math.max(0, viewTop - overscan));
    const last = sizes.indexAt(Math.min(sizes.start(sizes.count) - 1, Math.max(0, viewBottom + overscan)));
    return [first, Math.max(first, last)];
  }

  // The first paragraph at the top of the viewport and how far its top is above it.
  function topParagraph(stretch, scroller) {
    for (const [index, element] of stretch.shown()) {
      const box = element.getBoundingClientRect();
      const view = scroller.getBoundingClientRect();
      if (box.bottom > view.top) return { index, offset: view.top - box.top };
    }
    return null;
  }

  // Calls `update` on every scroll and new width, and `sizeChanged` on any new size; answers the function
  // that stops both.
  function followViewport(panel, scroller, update, sizeChanged) {
    const onScroll = () => update();
    scroller.addEventListener('scroll', onScroll, { passive: true });
    // A new width wraps every paragraph anew. A new height is mostly the window's own doing (spacers
    // resized), and answering it at once would lay the page out again in the same frame: the next
    // update measures what is shown instead.
    let observedWidth = null;
    const resizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
      const width = entries[entries.length - 1].contentRect.width;
      sizeChanged();
      if (width === observedWidth) return;
      observedWidth = width;
      update();
    }) : null;
    if (resizes) resizes.observe(panel);
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      if (resizes) resizes.disconnect();
    };
  }

  // Shows paragraphs 0..count-1 in `panel` (emptied first), built by `build(index)`; `onAttach(index,
  // element)` runs each time an element enters the document. Returns the window's handle.
  function mount({ panel, scroller, count, build, onAttach, keep }) {
    const sizes = paragraphSizes(count);
    const stretch = paragraphStretch(panel, sizes, { build, onAttach, keep });
    let destroyed = false;

    function update() {
      if (destroyed) return;
      if (!panel.isConnected) {
        destroy();
        return;
      }
      // Read once: what is rendered here above the viewport keeps its offsets, so the viewport's place
      // in the panel does not move while the stretch settles.
      const place = sizes.count ? viewport(panel, scroller) : null;
      for (let pass = 0; pass < MAX_PASSES; pass += 1) {
        const wanted = wantedStretch(sizes, place);
        if (!wanted) return;
        if (wanted[0] === stretch.from && wanted[1] === stretch.to) {
          if (!stretch.measure()) return;
          stretch.render(stretch.from, stretch.to);
          continue;
        }
        stretch.render(wanted[0], wanted[1]);
        if (stretch.measure()) stretch.render(stretch.from, stretch.to);
      }
    }

    // Brings paragraph `index` into the document near the viewport and answers its element, for a
    // caller that then scrolls it exactly where it wants it.
    function reveal(index) {
      if (index < 0 || index >= sizes.count) return null;
      const shown = stretch.shownAt(index);
      if (!shown || !shown.isConnected) {
        const view = scroller.getBoundingClientRect();
        const box = panel.getBoundingClientRect();
        const panelTop = box.top - view.top + scroller.scrollTop;
        const middle = sizes.start(index) + sizes.height(index) / 2;
        scroller.scrollTop = Math.max(0, panelTop + middle - scroller.clientHeight / 2);
        update();
      }
      return stretch.shownAt(index) || stretch.elementAt(index);
    }

    // Scrolls back to a reading place `anchor()` took before the list was painted anew.
    function restore(place) {
      if (!place || place.index >= sizes.count) return;
      const element = reveal(place.index);
      if (!element || !element.isConnected) return;
      const view = scroller.getBoundingClientRect();
      scroller.scrollTop += element.getBoundingClientRect().top - view.top + place.offset;
      update();
    }

    const stopFollowing = followViewport(panel, scroller, update, stretch.sizeChanged);
    function destroy() {
      destroyed = true;
      stopFollowing();
    }

    return {
      update,
      setCount: stretch.setCount,
      invalidate: stretch.invalidate,
      reveal,
      // The first paragraph at the top of the viewport and how far its top is above it, to scroll back
      // to the same reading place after the list is painted anew.
      anchor: () => topParagraph(stretch, scroller),
      restore,
      destroy,
      // The built element of a paragraph, in the document or not; null when never built.
      built: stretch.built,
      // The paragraphs in the document now, as [index, element] pairs.
      shown: stretch.shown,
    };
  }

  app.define('paragraphWindow', { mount });
})();
