// Frame times of the recording views in the real application, measured with Chromium's own timings
// (performance.now, animation-frame timestamps and long-animation-frame entries), for comparison
// between changes. Not a test: it asserts nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/views node bench/frontend/recording_views_frames.mjs
//
// Live page: 5,000 live rows fed through the page's own render scheduler (the path every state event
// takes), then measured while the host sends level updates only and while new rows keep arriving.
// Transcript page: a saved recording of 10,000 rows written into the store, then opened, scrolled from
// top to bottom and searched with the find bar.

import { seedRecordingRows, startRecordingApp } from '../../tests/e2e/recording_app.mjs';

const LIVE_ROWS = 5000;
const SAVED_ROWS = 10000;
const MEASURE_MS = 3000;

function summary(values) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (!sorted.length) return { count: 0 };
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const round = (v) => Math.round(v * 10) / 10;
  return { count: sorted.length, p50: round(at(0.5)), p95: round(at(0.95)), max: round(sorted.at(-1)) };
}

// In the page: collects animation-frame intervals and long-animation-frame durations while the named
// driver runs once per frame for `ms` milliseconds (drivers live in the page: its policy allows no eval).
const measureFrames = (page, driver, ms) => page.evaluate(async ([name, duration]) => {
  const drivers = {
    levels() {
      window.benchLive = { ...window.benchLive, system_level: Math.random() * 0.3, microphone_level: Math.random() * 0.3 };
      scheduleRender(window.benchLive);
    },
    arrivals(frame) {
      const live = window.benchLive;
      const next = { ...live, system_level: Math.random() * 0.3 };
      if (frame % 15 === 0) {
        const i = live.utterances.length;
        next.utterances = live.utterances.concat([{
          id: `bench-${i}`, source: 'system', speaker: 'S1', text: `Bench row ${i}: a new row arriving.`,
          start_ms: i * 4000, end_ms: i * 4000 + 3500,
        }]);
        next.transcript_rev = live.transcript_rev + 1;
      }
      window.benchLive = next;
      scheduleRender(next);
    },
    scroll() {
      const scroller = document.getElementById('scroll');
      scroller.scrollTop = (scroller.scrollTop + 600) % Math.max(1, scroller.scrollHeight - scroller.clientHeight);
    },
  };
  const step = drivers[name];
  const long = [];
  let observer = null;
  if (PerformanceObserver.supportedEntryTypes.includes('long-animation-frame')) {
    observer = new PerformanceObserver((list) => list.getEntries().forEach((entry) => long.push(entry.duration)));
    observer.observe({ type: 'long-animation-frame' });
  }
  const intervals = [];
  await new Promise((resolve) => {
    let last = null;
    let frame = 0;
    const start = performance.now();
    const tick = (now) => {
      if (last !== null) intervals.push(now - last);
      last = now;
      if (now - start >= duration) {
        resolve();
        return;
      }
      step(frame);
      frame += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  if (observer) {
    observer.takeRecords().forEach((entry) => long.push(entry.duration));
    observer.disconnect();
  }
  return { intervals, long };
}, [driver, ms]);

async function liveView(page) {
  await page.evaluate((count) => {
    const rows = [];
    for (let i = 0; i < count; i += 1) {
      const microphone = i % 5 === 4;
      rows.push({
        id: `bench-${i}`, source: microphone ? 'microphone' : 'system', speaker: microphone ? 'Me' : `S${(i % 3) + 1}`,
        text: `Bench row ${i}: a sentence of ordinary length about the quarterly plan and its open questions.`,
        start_ms: i * 4000, end_ms: i * 4000 + 3500,
      });
    }
    window.benchLive = {
      phase: 'listening', diarization_state: 'ready', speaker_profiles_state: 'ready', label: 'Listening',
      transcription_pipeline: 'nemotron-light', microphone_capture_required: true, transcript_rev: 1, utterances: rows,
    };
    switchTab('live');
    scheduleRender(window.benchLive);
  }, LIVE_ROWS);
  await page.waitForFunction((count) => document.querySelectorAll('#list .transcript-paragraph').length >= count * 0.8, LIVE_ROWS);

  // One rebuild of the whole list, timed synchronously through layout.
  const rebuilds = await page.evaluate(() => {
    const times = [];
    for (let i = 0; i < 7; i += 1) {
      window.benchLive = { ...window.benchLive, transcript_rev: window.benchLive.transcript_rev + 1 };
      const start = performance.now();
      render(window.benchLive);
      document.getElementById('list').getBoundingClientRect();
      times.push(performance.now() - start);
    }
    return times;
  });

  const levels = await measureFrames(page, 'levels', MEASURE_MS);

  const arrivals = await measureFrames(page, 'arrivals', MEASURE_MS);

  return {
    'live: rebuild of the list (ms)': summary(rebuilds),
    'live: frame interval, level updates only (ms)': summary(levels.intervals),
    'live: long animation frames, level updates only (ms)': summary(levels.long),
    'live: frame interval, a new row every 15 frames (ms)': summary(arrivals.intervals),
    'live: long animation frames, new rows (ms)': summary(arrivals.long),
  };
}

async function transcriptPage(page, database) {
  const id = seedRecordingRows(database, {
    startedAt: Math.floor(Date.now() / 1000) - 7200, title: 'Bench transcript', rows: SAVED_ROWS,
  });
  await page.evaluate(() => switchTab('history'));
  const opened = await page.evaluate(async (sessionId) => {
    const start = performance.now();
    await showSession(sessionId, 'Bench transcript', null, '', '', 'transcript');
    const painted = performance.now();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return { painted: painted - start, firstFrame: performance.now() - start };
  }, id);
  const paragraphs = await page.evaluate(() => document.querySelectorAll('#meeting-panel-transcript .transcript-paragraph').length);

  const scroll = await measureFrames(page, 'scroll', MEASURE_MS);

  const find = await page.evaluate(() => {
    openTranscriptFind();
    const input = document.getElementById('transcript-find-input');
    const times = [];
    for (const query of ['quarterly', 'open questions', 'row 99', '']) {
      input.value = query;
      const start = performance.now();
      input.dispatchEvent(new Event('input'));
      document.getElementById('meeting-panel-transcript').getBoundingClientRect();
      times.push(performance.now() - start);
    }
    return times;
  });

  return {
    'transcript: paragraphs on the page': paragraphs,
    'transcript: open until painted (ms)': Math.round(opened.painted),
    'transcript: open until the first frame after painting (ms)': Math.round(opened.firstFrame),
    'transcript: frame interval while scrolling (ms)': summary(scroll.intervals),
    'transcript: long animation frames while scrolling (ms)': summary(scroll.long),
    'transcript: find over every paragraph (ms)': summary(find),
  };
}

const app = await startRecordingApp({ viewport: { width: 1280, height: 800 } });
try {
  const results = { ...(await liveView(app.page)), ...(await transcriptPage(app.page, app.database)) };
  for (const [name, value] of Object.entries(results)) console.log(`${name}: ${JSON.stringify(value)}`);
} finally {
  await app.close();
}
