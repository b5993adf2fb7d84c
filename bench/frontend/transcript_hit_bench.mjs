// A saved recording opened at a search hit in the real application, for comparison between changes. Not a
// test: it asserts nothing and CI does not run it.
//
//   CORVALUNE_BUILD_DIR=build/release node bench/frontend/transcript_hit_bench.mjs
//
// Saved recordings of 10,000 and 20,000 rows are written into the store; each is opened five times at the
// moment of a row in its middle, as a search hit opens it (transcriptView.showSession with the hit's
// moment). Printed, as the page measures them: the time until the hit's paragraph is marked on screen (the
// goal), and until every row is read and the transcript is no longer busy; beside them the reference, the
// same recording opened from its start until its first paragraphs are on screen.

import { seedRecordingRows, startRecordingApp } from '../../tests/e2e/recording_app.mjs';

const SIZES = [10000, 20000];
const OPENINGS = 5;
const GOAL_MS = 100;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const app = await startRecordingApp({ viewport: { width: 1280, height: 800 } });
try {
  const now = Math.floor(Date.now() / 1000);
  const ids = SIZES.map((rows, index) => seedRecordingRows(app.database, { startedAt: now - 86400 * (index + 2), title: `Hit ${rows}`, rows }));
  await app.page.click('#tabs [data-tab="history"]');
  for (const [index, rows] of SIZES.entries()) {
    const hits = [];
    const whole = [];
    const starts = [];
    for (let opening = 0; opening < OPENINGS; opening += 1) {
      // Row i spans [4000 i, 4000 i + 3500]; the hit is the middle row.
      const timed = await app.page.evaluate(([id, moment]) => new Promise((resolve) => {
        const from = performance.now();
        let marked = null;
        const panel = () => document.getElementById('meeting-panel-transcript');
        const observer = new MutationObserver(() => {
          if (marked === null && document.querySelector('#meeting-panel-transcript .search-relevant')) marked = performance.now() - from;
          if (marked !== null && panel() && panel().getAttribute('aria-busy') !== 'true') {
            observer.disconnect();
            resolve({ marked, whole: performance.now() - from });
          }
        });
        observer.observe(document.getElementById('history'), { subtree: true, childList: true, attributes: true });
        CorvaluneApp.transcriptView.showSession(id, 'Hit', moment);
      }), [ids[index], Math.floor(rows / 2) * 4000 + 100]);
      hits.push(timed.marked);
      whole.push(timed.whole);
      starts.push(await app.page.evaluate((id) => new Promise((resolve) => {
        const from = performance.now();
        const observer = new MutationObserver(() => {
          if (!document.querySelector('#meeting-panel-transcript .transcript-paragraph')) return;
          observer.disconnect();
          resolve(performance.now() - from);
        });
        observer.observe(document.getElementById('history'), { subtree: true, childList: true });
        CorvaluneApp.transcriptView.showSession(id, 'Hit', null, '', '', 'transcript');
      }), ids[index]));
      // The whole recording read before the next opening.
      await app.page.waitForSelector('#meeting-panel-transcript:not([aria-busy])');
    }
    const hit = median(hits);
    console.log(`${rows} rows: the hit's paragraph on screen, median ${hit.toFixed(1)} ms, max ${Math.max(...hits).toFixed(1)} ms `
      + `(goal <= ${GOAL_MS} ms): ${Math.max(...hits) <= GOAL_MS ? 'ok' : 'MISSED'}`);
    console.log(`${rows} rows:   every row read, median ${median(whole).toFixed(1)} ms, max ${Math.max(...whole).toFixed(1)} ms`);
    console.log(`${rows} rows:   opened from its start until its first paragraphs (reference), median ${median(starts).toFixed(1)} ms`);
  }
} finally {
  await app.close();
}
