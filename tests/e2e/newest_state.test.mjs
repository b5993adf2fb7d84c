// Every view that both asks the host for a state and is told of its changes keeps the newest state it was
// given: the host numbers each state (`state_revision`), and a command's reply that comes back after the
// push of a change that followed it is older news. Against a scripted host (scripted_host.mjs), for each
// view: its read is held, the push of a newer state comes, then the read answers with the older one.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { openWithAnswers, painted, scriptedBrowser, scriptedHost, until } from './scripted_host.mjs';

const phone = (fields) => ({
  supported: true, enabled: false, status: 'off', error: null, macName: 'Desk', devices: [], pairing: null,
  inbox: { queued: 0, importing: 0, failed: 0 }, ...fields,
});
const calendar = (fields) => ({
  available: true, connected: false, connecting: false, status: '', last_checked_ms: null, check_interval_ms: 300000,
  upcoming: [], pending: null, prompt_in_app: false, notifications_blocked: false, self_name: null,
  notification_permission: 'granted', scheduled: null, account: null, recording: null, providers: [], ...fields,
});
const model = (fields) => ({
  provider: 'built_in', model: 'gemma', installed_models: [], available: false, loading: false, progress: 0,
  download_required: false, local_only_required: false, repair_required: false, runtime_required: false,
  runtime_state: 'checking', runtime_can_open: false, built_in_supported: true, text: '', ...fields,
});
const translation = (fields) => ({
  target: 'de', target_label: 'German', status: 'error', detail: null, running: false, pending: 0, revision: 0,
  translations: {}, ...fields,
});

const nativeDetection = (fields) => ({
  supported: true, provider: 'linux-native', accessibilityRequired: true, accessibilityGranted: true, enabled: true,
  zoomEnabled: true, teamsEnabled: false, status: 'scanning', presence: null, actionablePresence: null,
  applications: [], lastCheckedAtMs: null, error: null, ...fields,
});
const nobody = { decision: 'none', freshJoinedCount: 0, prejoinCount: 0, staleCount: 0, diagnostics: [] };
const zoomCall = {
  decision: 'joined', freshJoinedCount: 1, prejoinCount: 0, staleCount: 0,
  diagnostics: [{ provider: 'linux-native', platform: 'zoom', appVersion: '7.1.9.48550', phase: 'active', participantCount: null, freshnessMs: 0, fresh: true }],
};
const presence = (revision, observed) => ({
  state_revision: revision, observed, actionable: observed,
  providers: [{ provider: 'linux-native', mode: 'actionable', observationCount: observed.diagnostics.length, health: 'ready' }],
});

// The recording state as the host publishes it while the capture service prepares.
const RECORDING = {
  phase: 'loading', audio_import: null, audio_import_supported: true, finalizing: false,
  label: 'Preparing transcription (capture stand-in) · 80%',
  label_sentence: { key: 'Preparing transcription (capture stand-in) · {0}%', args: ['80'] }, label_code: null,
  loading_progress: 0.8, transcription_pipeline: 'nemotron-light', transcription_pipeline_auto_light: true,
  transcription_pipeline_switchable: true, transcription_pipeline_pending: null, partial: '', partials: {},
  partial_source: null, level: 0, system_level: 0, microphone_level: 0, utterances: [], transcript_rev: 0,
  speakers_pending: false, speaker_names: {}, microphone_capture_required: true, audio_devices: [],
  audio_device_id: null, bypass_echo_cancellation: false, storage_folders: [], listen_rejection_rev: 0,
  recording_failed: false, recording_saved: false, restart_attempt: 0, restart_max: 0,
  diarization_state: 'ready', diarization_progress: 1, diarization_label: 'Speaker labels ready',
  speaker_profiles: [], speaker_profiles_state: 'ready', speaker_profiles_progress: 1,
  speaker_profiles_label: 'Voice annotation ready', speaker_profiles_label_code: 'voice_annotation_ready',
  metrics: {
    asr_ms: 0, asr_budget_stops: 0, final_queue_ms: 0, preview_first_token_ms: 0, final_throughput_xrt: 0,
    system_backlog_ms: 0, microphone_backlog_ms: 0, engine_rss_mb: 0, host_rss_mb: 0,
  },
  error: null,
};
const recording = (fields) => ({ ...RECORDING, ...fields });

// What a view shows: an expression read in the page.
const text = (selector) => `document.querySelector('${selector}').textContent.trim()`;

// [view, the read held, the push, what the view shows (the recording state: as every view reads it), the older state, the newer state, what each shows]
const CASES = [
  ['phone link', 'phone_link_state', 'corvalune://phone-link', text('#phone-link-status'),
    phone({ state_revision: 4 }), phone({ state_revision: 5, enabled: true, status: 'ready' }), ['Off', 'Ready on this network']],
  ['calendar', 'calendar_state', 'corvalune://calendar', text('#upcoming-calendar-status'),
    calendar({ state_revision: 2, connecting: true, status: 'Waiting for Google sign-in…' }),
    calendar({ state_revision: 3, status: 'Google sign-in was cancelled.' }),
    ['Waiting for Google sign-in…', 'Google sign-in was cancelled.']],
  ['Local AI', 'llm_provider_state', 'corvalune://language-model', text('#llm-provider-status'),
    model({ state_revision: 7, text: 'Checking the built-in model…' }),
    model({ state_revision: 8, text: 'Downloading the built-in model…', loading: true, progress: 0.5 }),
    ['Checking the built-in model…', 'Downloading the built-in model… · 50%']],
  ['live translation', 'translation_state', 'corvalune://translation', text('#translation-status'),
    translation({ state_revision: 1, detail: 'Local translation is paused.' }),
    translation({ state_revision: 2, status: 'translating', pending: 1 }),
    ['Local translation is paused.', 'Translating 1 final paragraph into German…']],
  ['native meeting detection', 'native_meeting_presence_settings', 'corvalune://native-meeting-presence', text('#native-meeting-status'),
    nativeDetection({ state_revision: 2 }), nativeDetection({ state_revision: 3, status: 'no-meeting' }),
    ['Checking…', 'On · no active call']],
  ['meeting detection activity', 'meeting_presence_settings', 'corvalune://meeting-presence', text('#meeting-presence-status'),
    presence(4, nobody), presence(5, zoomCall), ['On · no active call', 'On · call detected']],
  ['live transcript', 'ui_state', 'corvalune://state', 'window.CorvaluneApp.state.recording?.label',
    recording({ state_revision: 11 }),
    recording({ state_revision: 12, phase: 'ready', label: 'Ready', label_sentence: null, loading_progress: 1 }),
    ['Preparing transcription (capture stand-in) · 80%', 'Ready']],
];

let page;
const { host, answer, releaseHeld, held, emit, openHolding } = scriptedHost(() => page);
const shown = (expression) => page.evaluate(expression);
const useBrowser = (browser) => { page = browser.page; };

describe('views keep the newest state the host gave them', { timeout: (2 * CASES.length + 1) * TEST_TIMEOUT_MS }, () => {
  scriptedBrowser(useBrowser);

  for (const [view, read, event, reading, older, newer, [olderShown, newerShown]] of CASES) {
    // The page opened with the read answering the older state, shown once read.
    const openShowingOlder = async () => {
      await openWithAnswers(page, '/index.html', { [read]: { value: older } });
      await until(() => shown(reading), olderShown, `${view}: the state read`);
    };

    test(`${view}: a read answered after a newer push keeps the push`, async () => {
      // The read comes back with the older state when nothing newer was told.
      await openShowingOlder();

      await openHolding('/index.html', read);
      await emit(event, newer);
      await until(() => shown(reading), newerShown, `${view}: the state pushed`);
      // Every view that made the read (the People page reads the calendar too) gets the older answer.
      await releaseHeld(read, { value: older });
      // Painted by the next frame at the latest (the live view paints once a frame).
      await painted(page);
      assert.equal(await shown(reading), newerShown, `${view}: the older reply was painted over the push`);
    });

    test(`${view}: a push of an older state after a newer one keeps the newer`, async () => {
      // Several threads of the host push the same state; the one that read it earlier may send last.
      await openShowingOlder();
      await emit(event, newer);
      await until(() => shown(reading), newerShown, `${view}: the newer push`);
      await emit(event, older);
      await painted(page);
      assert.equal(await shown(reading), newerShown, `${view}: the older push was painted over the newer one`);
    });
  }
});

describe('reads the host\'s word asks for', { timeout: 2 * TEST_TIMEOUT_MS }, () => {
  scriptedBrowser(useBrowser);

  test('a read of the run answered after a newer one does not paint the older state', async () => {
    const run = (revision, status) => ({
      id: 9, workflow_id: 1, session_id: 3, created_at: 1765000000, revision, state_revision: revision, status,
      graph: { nodes: [], edges: [] }, steps: {}, error: null,
    });
    await openWithAnswers(page, '/index.html', {
      workflow_definitions: { value: [] }, recent_sessions: { value: [] }, workflow_runs: { value: [] },
      workflow_run: { value: run(3, 'running') },
    });
    await page.evaluate(() => window.CorvaluneApp.roleWorkflows.openRun(9));
    const status = () => page.evaluate(() => document.querySelector('.wf-run-status strong')?.textContent ?? null);
    await until(status, 'Running', 'the run opened');

    // The run moves on twice; each time the host says so and the page reads the run again, and the read
    // of the first change comes back last. (The page's regular poll may read it too: every read is held.)
    await answer('workflow_run', { hold: true });
    await emit('corvalune://workflows', null);
    await until(async () => (await held('workflow_run')) >= 1, true, 'the read after the first change');
    await emit('corvalune://workflows', null);
    await until(async () => (await held('workflow_run')) >= 2, true, 'the read after the second change');
    await host('host.held.workflow_run.pop().resolve(a0)', run(5, 'completed'));
    await until(status, 'Completed', 'the newest run');
    await releaseHeld('workflow_run', { value: run(4, 'awaiting_approval') });
    await painted(page);
    assert.equal(await status(), 'Completed');
  });

  test('the follow-ups card reads again after a change told while its read was out', async () => {
    const status = () => page.evaluate(() => document.getElementById('workflow-status').textContent);
    await openHolding('/index.html', 'workflow_state');
    // The read was taken before the detection ended; the end is told before its answer comes back.
    await emit('corvalune://workflows', null);
    await answer('workflow_state', {
      value: { busy: false, settings: {}, suggestions: [], last_detection: { title: 'Standup', created: 1, unchecked: false } },
    });
    await releaseHeld('workflow_state', { value: { busy: true, settings: {}, suggestions: [] } });
    await until(status, 'Saved one follow-up from Standup.', 'the state after the change');
  });
});
