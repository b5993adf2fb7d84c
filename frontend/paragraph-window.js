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

  // Shows paragraphs 0..count-1 in `panel` (emptied first), built by `build(index)`; `onAttach(index,
  // element)` runs each time an element enters the document. Returns the window's handle.
  function mount({ panel, scroller, count: initialCount, build, onAttach, keep }) {
    let count = initialCount;
    const heights = new Array(count).fill(0);
    const measured = new Array(count).fill(0);
    const offsets = new Array(count + 1).fill(0);
    const cache = new Map(); // index -> element, every element built so far
    let estimate = FIRST_ESTIMATE_PX;
    let offsetsDirty = true;
    let from = 0;
    let to = -1; // the stretch in the document: from..to, empty when to < from
    let destroyed = false;
    // Whether the shown paragraphs are to be measured again: one entered the document since the last
    // measure, or the panel's size changed (an editor opened, a new width). Moving the spacers alone
    // changes no paragraph's height, so it costs no second layout.
    let unmeasured = true;

    const top = spacer();
    const bottom = spacer();
    panel.replaceChildren(top, bottom);

    function refreshOffsets() {
      if (!offsetsDirty) return;
      offsets.length = count + 1;
      offsets[0] = 0;
      for (let i = 0; i < count; i += 1) offsets[i + 1] = offsets[i] + (measured[i] ? heights[i] : estimate);
      offsetsDirty = false;
    }

    // The list now has `next` paragraphs: those past the end are dropped, new ones start unmeasured.
    function setCount(next) {
      if (next === count) return;
      for (let i = next; i < count; i += 1) {
        const element = cache.get(i);
        if (element) element.remove();
        cache.delete(i);
      }
      heights.length = next;
      measured.length = next;
      for (let i = count; i < next; i += 1) {
        heights[i] = 0;
        measured[i] = 0;
      }
      count = next;
      if (to >= count) to = count - 1;
      if (from > to) {
        from = 0;
        to = -1;
      }
      offsetsDirty = true;
      sizeSpacers();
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

    // The first index whose paragraph ends below `y` (panel coordinates).
    function indexAt(y) {
      let low = 0;
      let high = count - 1;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (offsets[middle + 1] > y) high = middle;
        else low = middle + 1;
      }
      return low;
    }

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

    // Puts exactly first..last in the document, moving only what enters or leaves.
    function renderStretch(first, last) {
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

    function dropFarElements() {
      for (const [index, element] of cache) {
        if (index >= from - KEPT_AROUND && index <= to + KEPT_AROUND) continue;
        if (keep && keep(element)) continue;
        cache.delete(index);
      }
    }

    function sizeSpacers() {
      refreshOffsets();
      top.style.height = `${offsets[from]}px`;
      bottom.style.height = `${offsets[count] - offsets[to + 1]}px`;
    }

    // Reads the height each shown paragraph takes (with the gap before the next); true when one changed.
    function measure() {
      if (!unmeasured) return false;
      unmeasured = false;
      let changed = false;
      let measuredBefore = false;
      for (let i = from; i <= to; i += 1) {
        const element = cache.get(i);
        const next = i < to ? cache.get(i + 1) : bottom;
        const height = next.offsetTop - element.offsetTop;
        if (!(height > 0)) continue;
        if (measured[i]) measuredBefore = true;
        if (!measured[i] || Math.abs(heights[i] - height) > 0.5) {
          heights[i] = height;
          measured[i] = 1;
          changed = true;
        }
      }
      if (changed) {
        offsetsDirty = true;
        // The first stretch measured sets the height assumed for paragraphs never shown.
        if (!measuredBefore && estimate === FIRST_ESTIMATE_PX && to >= from) {
          let sum = 0;
          for (let i = from; i <= to; i += 1) sum += heights[i];
          estimate = sum / (to - from + 1);
        }
      }
      return changed;
    }

    // Where the viewport stands in the panel's coordinates; null while the panel is not shown.
    function viewport() {
      if (panel.hidden || !panel.isConnected || panel.offsetParent === null) return null;
      const view = scroller.getBoundingClientRect();
      const box = panel.getBoundingClientRect();
      const top = view.top - box.top;
      return { top, bottom: top + scroller.clientHeight, overscan: Math.max(MIN_OVERSCAN_PX, scroller.clientHeight / 2) };
    }

    // The stretch that viewport needs, with a margin either side.
    function wantedStretch(place) {
      if (!count) return [0, -1];
      if (!place) return null;
      const { top: viewTop, bottom: viewBottom, overscan } = place;
      refreshOffsets();
      const first = indexAt(Math.max(0, viewTop - overscan));
      const last = indexAt(Math.min(offsets[count] - 1, Math.max(0, viewBottom + overscan)));
      return [first, Math.max(first, last)];
    }

    function update() {
      if (destroyed) return;
      if (!panel.isConnected) {
        destroy();
        return;
      }
      // Read once: what is rendered here above the viewport keeps its offsets, so the viewport's place
      // in the panel does not move while the stretch settles.
      const place = count ? viewport() : null;
      for (let pass = 0; pass < MAX_PASSES; pass += 1) {
        const wanted = wantedStretch(place);
        if (!wanted) return;
        if (wanted[0] === from && wanted[1] === to) {
          if (!measure()) return;
          renderStretch(from, to);
          continue;
        }
        renderStretch(wanted[0], wanted[1]);
        if (measure()) renderStretch(from, to);
      }
    }

    // Brings paragraph `index` into the document near the viewport and answers its element, for a
    // caller that then scrolls it exactly where it wants it.
    function reveal(index) {
      if (index < 0 || index >= count) return null;
      if (index < from || index > to || !cache.get(index).isConnected) {
        refreshOffsets();
        const view = scroller.getBoundingClientRect();
        const box = panel.getBoundingClientRect();
        const panelTop = box.top - view.top + scroller.scrollTop;
        const height = measured[index] ? heights[index] : estimate;
        scroller.scrollTop = Math.max(0, panelTop + offsets[index] + height / 2 - scroller.clientHeight / 2);
        update();
      }
      return index >= from && index <= to ? cache.get(index) : elementAt(index);
    }

    // The first paragraph at the top of the viewport and how far its top is above it, to scroll back to
    // the same reading place after the list is painted anew.
    function anchor() {
      for (let i = from; i <= to; i += 1) {
        const element = cache.get(i);
        const box = element.getBoundingClientRect();
        const view = scroller.getBoundingClientRect();
        if (box.bottom > view.top) return { index: i, offset: view.top - box.top };
      }
      return null;
    }

    function restore(place) {
      if (!place || place.index >= count) return;
      const element = reveal(place.index);
      if (!element || !element.isConnected) return;
      const view = scroller.getBoundingClientRect();
      scroller.scrollTop += element.getBoundingClientRect().top - view.top + place.offset;
      update();
    }

    const onScroll = () => update();
    scroller.addEventListener('scroll', onScroll, { passive: true });
    // A new width wraps every paragraph anew. A new height is mostly the window's own doing (spacers
    // resized), and answering it at once would lay the page out again in the same frame: the next
    // update measures what is shown instead.
    let observedWidth = null;
    const resizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
      const width = entries[entries.length - 1].contentRect.width;
      unmeasured = true;
      if (width === observedWidth) return;
      observedWidth = width;
      update();
    }) : null;
    if (resizes) resizes.observe(panel);

    function destroy() {
      destroyed = true;
      scroller.removeEventListener('scroll', onScroll);
      if (resizes) resizes.disconnect();
    }

    return {
      update,
      setCount,
      invalidate,
      reveal,
      anchor,
      restore,
      destroy,
      // The built element of a paragraph, in the document or not; null when never built.
      built: (index) => cache.get(index) || null,
      // The paragraphs in the document now, as [index, element] pairs.
      shown: () => {
        const pairs = [];
        for (let i = from; i <= to; i += 1) pairs.push([i, cache.get(i)]);
        return pairs;
      },
    };
  }

  app.define('paragraphWindow', { mount });
})();
