// Frame times of the recording views in the real application, measured with Chromium's own timings
// (performance.now, animation-frame timestamps and long-animation-frame entries), for comparison
// between changes. Not a test: it asserts nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/frontend/recording_views_frames.mjs
//
// Live page, with 5,000 and with 20,000 live rows fed through the page's own render scheduler (the path
// every state event takes): measured while the host sends level updates only, while new rows keep
// arriving, and while the host revises rows already shown (same id, new text).
// Transcript page, with saved recordings of 10,000 and of 50,000 rows written into the store: opened,
// scrolled from top to bottom and searched with the find bar.
// Each figure that has a goal is printed beside it, with "ok" or "MISSED".

import fs from 'node:fs';

import { seedRecordingRows, startRecordingApp } from '../../tests/e2e/recording_app.mjs';

const LIVE_ROWS = [5000, 20000];
const SAVED_ROWS = [10000, 50000];
// The rows the transcript page reads before its first paint.
const FIRST_PAGE_ROWS = 120;
const MEASURE_MS = 3000;
const FIND_QUERIES = ['quarterly', 'open questions', 'row 99', 'plan and', 'Generated', 'no such words', ''];

// [figure, value, goal as "<= n" (null: a figure printed beside the goals, with none of its own), unit];
// printed in one table at the end.
const goals = [];
function goal(name, value, limit, unit = 'ms') {
  goals.push({ name, value, limit, unit });
}

// The display's frame period, measured on the idle page; set before anything else is measured.
let framePeriod = 1000 / 60;

// Frame intervals counted in whole display frames: a frame on time is one period, a frame that missed
// one refresh is two. Chromium coarsens its timestamps to 0.1 ms, so a run where no frame is missed still
// reads 16.6 and 16.8 ms beside 16.7, which says nothing about a dropped frame: an interval up to
// FRAME_SLACK_MS past a whole number of periods counts as that number. Anything later missed the refresh
// (24.9 ms is two frames, not one).
const FRAME_SLACK_MS = 1;
function inFrames(intervals) {
  return intervals.map((interval) => Math.max(1, Math.ceil((interval - FRAME_SLACK_MS) / framePeriod)) * framePeriod);
}

// CPU time of every thread of process `pid` so far, in milliseconds (the scheduler's own count, to the
// nanosecond, rather than the clock ticks of /proc/<pid>/stat).
function processCpuMs(pid) {
  let total = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      total += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
    } catch {
      // ended meanwhile
    }
  }
  return total;
}

// The page's own clocks (Chromium's performance metrics), in milliseconds: the CPU time of its renderer's
// main thread and of the whole renderer, and the main thread's time in script, style and layout.
async function pageClocks(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const of = (name) => (metrics.find((metric) => metric.name === name)?.value ?? NaN) * 1000;
  return {
    thread: of('ThreadTime'), process: of('ProcessTime'), script: of('ScriptDuration'),
    style: of('RecalcStyleDuration'), layout: of('LayoutDuration'), tasks: of('TaskDuration'),
  };
}

const since = (after, before) => Object.fromEntries(Object.entries(after)
  .map(([name, value]) => [name, Math.round((value - before[name]) * 10) / 10]));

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
      CorvaluneApp.liveView.scheduleRender(window.benchLive);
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
      CorvaluneApp.liveView.scheduleRender(next);
    },
    // The host revises a row it already sent: same id, new text (a correction after more context).
    revisions(frame) {
      const live = window.benchLive;
      const next = { ...live, system_level: Math.random() * 0.3 };
      if (frame % 15 === 0) {
        const at = live.utterances.length - 1 - ((frame / 15) % 4);
        next.utterances = live.utterances.slice();
        next.utterances[at] = { ...live.utterances[at], text: `${live.utterances[at].text.split(' (revised')[0]} (revised ${frame})` };
        next.transcript_rev = live.transcript_rev + 1;
      }
      window.benchLive = next;
      CorvaluneApp.liveView.scheduleRender(next);
    },
    idle() {},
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

async function liveView(page, count) {
  await page.evaluate((total) => {
    const rows = [];
    for (let i = 0; i < total; i += 1) {
      const microphone = i % 5 === 4;
      rows.push({
        id: `bench-${i}`, source: microphone ? 'microphone' : 'system', speaker: microphone ? 'Me' : `S${(i % 3) + 1}`,
        text: `Bench row ${i}: a sentence of ordinary length about the quarterly plan and its open questions.`,
        start_ms: i * 4000, end_ms: i * 4000 + 3500,
      });
    }
    window.benchLive = {
      phase: 'listening', diarization_state: 'ready', speaker_profiles_state: 'ready', label: 'Listening',
      transcription_pipeline: 'nemotron-light', microphone_capture_required: true,
      transcript_rev: (window.benchLive ? window.benchLive.transcript_rev : 0) + 1, utterances: rows,
    };
    CorvaluneApp.switchTab('live');
    CorvaluneApp.liveView.scheduleRender(window.benchLive);
  }, count);
  await page.waitForFunction(() => CorvaluneApp.state.recording === window.benchLive
    && document.querySelector('#list .transcript-paragraph') !== null, null, { timeout: 120_000 });

  // A render after the host raised transcript_rev without new text, timed synchronously through layout.
  const rerenders = await page.evaluate(() => {
    const times = [];
    for (let i = 0; i < 7; i += 1) {
      window.benchLive = { ...window.benchLive, transcript_rev: window.benchLive.transcript_rev + 1 };
      const start = performance.now();
      CorvaluneApp.liveView.render(window.benchLive);
      document.getElementById('list').getBoundingClientRect();
      times.push(performance.now() - start);
    }
    return times;
  });

  const levels = await measureFrames(page, 'levels', MEASURE_MS);
  const arrivals = await measureFrames(page, 'arrivals', MEASURE_MS);
  const revisions = await measureFrames(page, 'revisions', MEASURE_MS);

  const rows = count.toLocaleString('en');
  const arrivalFrames = summary(arrivals.intervals);
  const revisionFrames = summary(revisions.intervals);
  goal(`live ${rows} rows: frame interval p95 while new rows arrive, in display frames`, summary(inFrames(arrivals.intervals)).p95, 16.7);
  goal(`live ${rows} rows: frame interval p95 while rows are revised, in display frames`, summary(inFrames(revisions.intervals)).p95, 16.7);
  return {
    [`live ${rows}: render after transcript_rev moved, nothing new (ms)`]: summary(rerenders),
    [`live ${rows}: frame interval, level updates only (ms)`]: summary(levels.intervals),
    [`live ${rows}: frame interval, a new row every 15 frames (ms)`]: arrivalFrames,
    [`live ${rows}: long animation frames, new rows (ms)`]: summary(arrivals.long),
    [`live ${rows}: frame interval, a revised row every 15 frames (ms)`]: revisionFrames,
    [`live ${rows}: long animation frames, revised rows (ms)`]: summary(revisions.long),
  };
}

async function transcriptPage(page, database, count, hostPid, cdp) {
  const id = seedRecordingRows(database, {
    startedAt: Math.floor(Date.now() / 1000) - 7200, title: `Bench transcript ${count}`, rows: count,
  });
  // The search worker indexes a new recording in the background; measure the page, not the indexer.
  await page.waitForFunction(async () => {
    const state = await window.__CORVALUNE__.invoke('storage_state');
    return !state.search_available || (state.search_ready && state.search_pending_sessions === 0);
  }, null, { timeout: 300_000, polling: 500 });
  // Opened from the Meetings list, as a person does: the list has been read and painted first.
  await page.evaluate(() => CorvaluneApp.switchTab('history'));
  await page.waitForSelector('#history .session', { timeout: 60_000 });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
  // CPU beside wall: the host's (every thread) and the page's, from just before the open to just after.
  const hostBefore = processCpuMs(hostPid);
  const pageBefore = await pageClocks(cdp);
  const opened = await page.evaluate(async ([sessionId, title]) => {
    const start = performance.now();
    // The first frame whose paint holds paragraphs: checked at each frame's start, so the one after.
    let firstPaint = null;
    const watch = () => {
      if (document.querySelector('#meeting-panel-transcript .transcript-paragraph')) {
        requestAnimationFrame(() => { firstPaint = performance.now() - start; });
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    await CorvaluneApp.transcriptView.showSession(sessionId, title, null, '', '', 'transcript');
    const painted = performance.now();
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return { painted: painted - start, firstFrame: performance.now() - start, firstPaint };
  }, [id, `Bench transcript ${count}`]);
  const pageCpu = since(await pageClocks(cdp), pageBefore);
  const hostCpu = Math.round((processCpuMs(hostPid) - hostBefore) * 10) / 10;
  const paragraphs = await page.evaluate(() => document.querySelectorAll('#meeting-panel-transcript .transcript-paragraph').length);
  // The host's share of the first paint: the page's first read (120 rows) through the bridge, alone.
  const firstPage = await page.evaluate(async ([sessionId, limit]) => {
    const times = [];
    for (let i = 0; i < 5; i += 1) {
      const start = performance.now();
      await window.__CORVALUNE__.invoke('session_transcript', { sessionId, limit, offset: 0 });
      times.push(performance.now() - start);
    }
    return times;
  }, [id, FIRST_PAGE_ROWS]);

  const scroll = await measureFrames(page, 'scroll', MEASURE_MS);

  const find = await page.evaluate((queries) => {
    CorvaluneApp.transcriptView.openTranscriptFind();
    const input = document.getElementById('transcript-find-input');
    const times = [];
    for (let round = 0; round < 3; round += 1) {
      for (const query of queries) {
        input.value = query;
        const start = performance.now();
        input.dispatchEvent(new Event('input'));
        document.getElementById('meeting-panel-transcript').getBoundingClientRect();
        times.push(performance.now() - start);
      }
    }
    return { times, total: document.querySelector('.transcript-find-count').textContent };
  }, FIND_QUERIES);

  const rows = count.toLocaleString('en');
  const scrollFrames = summary(scroll.intervals);
  const findTimes = summary(find.times);
  goal(`transcript ${rows} rows: open until the first paragraphs are on screen`, Math.round(opened.firstPaint ?? opened.firstFrame), 100);
  // The first paint shows the first page; find, scrolling to the end and copying reach every row only once
  // the rest is read and painted.
  goal(`transcript ${rows} rows: open until every row is readable`, Math.round(opened.painted), null);
  goal(`transcript ${rows} rows: frame interval p95 while scrolling, in display frames`, summary(inFrames(scroll.intervals)).p95, 16.7);
  goal(`transcript ${rows} rows: find over every paragraph p50`, findTimes.p50, 50);
  return {
    [`transcript ${rows}: paragraphs in the document after opening`]: paragraphs,
    [`transcript ${rows}: open until the first paragraphs are on screen (ms)`]: Math.round(opened.firstPaint ?? opened.firstFrame),
    [`transcript ${rows}: host answer for the first page of ${FIRST_PAGE_ROWS} rows, alone (ms)`]: summary(firstPage),
    [`transcript ${rows}: open until every row is read and painted (ms)`]: Math.round(opened.painted),
    // Over the whole open (every row read and painted, and the frame after): wall time beside CPU time.
    [`transcript ${rows}: CPU time of the whole open, page (ms: renderer main thread, whole renderer; main thread in script, style, layout, tasks)`]: pageCpu,
    [`transcript ${rows}: CPU time of the whole open, host, every thread (ms)`]: hostCpu,
    [`transcript ${rows}: open until the first frame after that (ms)`]: Math.round(opened.firstFrame),
    [`transcript ${rows}: frame interval while scrolling (ms)`]: scrollFrames,
    [`transcript ${rows}: long animation frames while scrolling (ms)`]: summary(scroll.long),
    [`transcript ${rows}: find over every paragraph (ms)`]: findTimes,
  };
}

const app = await startRecordingApp({ viewport: { width: 1280, height: 800 } });
try {
  const results = {};
  const idle = await measureFrames(app.page, 'idle', MEASURE_MS);
  // The mean of the idle intervals that missed no refresh: unrounded, unlike any one of them.
  const idleMedian = summary(idle.intervals).p50;
  const onTime = idle.intervals.filter((interval) => interval < 1.5 * idleMedian);
  if (onTime.length) framePeriod = onTime.reduce((sum, interval) => sum + interval, 0) / onTime.length;
  results['display frame period (ms)'] = Math.round(framePeriod * 1000) / 1000;
  results['idle page: frame interval (ms)'] = summary(idle.intervals);
  for (const count of LIVE_ROWS) Object.assign(results, await liveView(app.page, count));
  const cdp = await app.page.context().newCDPSession(app.page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  for (const count of SAVED_ROWS) Object.assign(results, await transcriptPage(app.page, app.database, count, app.pid, cdp));
  for (const [name, value] of Object.entries(results)) console.log(`${name}: ${JSON.stringify(value)}`);
  console.log('');
  for (const { name, value, limit, unit } of goals) {
    if (limit === null) {
      console.log(`${name}: ${value} ${unit} (shown beside the goal above, none of its own)`);
      continue;
    }
    const met = Number.isFinite(value) && value <= limit;
    console.log(`${name}: ${value} ${unit} (goal <= ${limit} ${unit}) ${met ? 'ok' : 'MISSED'}`);
  }
} finally {
  await app.close();
}
