// What an AI assistant meets through the real corvalune-mcp and the real application: a recording id sent
// as a number (as an assistant that read "17" often does) is taken like the text "17", a question whose
// words no line repeats finds the line that answers it, and a summary is served without the citation marks
// of the application's own store, which no tool takes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { connect, helper, startWithTwoRecordings } from './mcp_real_app.mjs';
import { indexSeeded, seedRecordings, sql } from './recording_app.mjs';

const SCOPES = ['recordings:list', 'recordings:read', 'transcripts:read', 'transcripts:search', 'summaries:read'];

describe('the MCP tools as an assistant calls them', () => {
  let fixture;
  let client;
  let id;
  before(async () => {
    fixture = await startWithTwoRecordings('corvalune-mcp-assistant-');
    id = sql(fixture.database, 'SELECT id FROM sessions WHERE ended_at IS NOT NULL ORDER BY id LIMIT 1;').trim();
    const token = execFileSync(helper, [fixture.dataDir, 'issue', 'all_history', ...SCOPES], { encoding: 'utf8' }).trim();
    client = await connect(fixture.home, token);
  });
  after(async () => {
    await client?.close().catch(() => {});
    await fixture?.stop();
  });

  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
    return result.structuredContent;
  };

  test('a numeric recording id is the same recording as its text', { timeout: TEST_TIMEOUT_MS }, async () => {
    const byText = await call('get_recording', { recording_id: id, include_transcript: true });
    const byNumber = await call('get_recording', { recording_id: Number(id), include_transcript: true });
    assert.deepEqual(byNumber, byText);
    const range = await call('get_transcript_range', { recording_id: Number(id), start_ms: 0, end_ms: 3_600_000 });
    assert.ok(range.utterances.length > 0);
    const found = await call('search_transcripts', { query: 'the', recording_ids: [Number(id)] });
    assert.ok(found.results.every((hit) => hit.recording_id === id), JSON.stringify(found));
    // Anything else that is no text is still refused with the rule's message.
    const refused = await client.callTool({ name: 'get_recording', arguments: { recording_id: 1.5 } });
    assert.equal(refused.isError, true);
  });

  test('a question in words the transcript does not repeat finds the line that answers it', { timeout: TEST_TIMEOUT_MS }, async () => {
    // The demo meeting's lines: "takes" is said nowhere, so no passage holds every word and the search
    // falls back to related passages, where line 4 repeats the query's small words more than line 5.
    const lines = [
      ['Speaker 1', 'Scripted demo line 1: welcome to the stand-in meeting; nothing here was transcribed.'],
      ['Me', 'Scripted demo line 2: thanks, today we walk through the release checklist.'],
      ['Speaker 2', 'Scripted demo line 3: the build is green, and the installer is signed.'],
      ['Speaker 1', 'Scripted demo line 4: the documentation still needs the new screenshots.'],
      ['Me', 'Scripted demo line 5: I will take the screenshots by Friday.'],
      ['Speaker 2', 'Scripted demo line 6: great, that closes the checklist for today.'],
    ];
    const [demo] = seedRecordings(fixture.database, [{
      startedAt: Math.floor(Date.now() / 1000) - 600,
      title: 'Release checklist',
      rows: lines.map(([speaker, text], index) => ({ speaker, text, source: speaker === 'Me' ? 'microphone' : 'system', stableId: `demo-${index}` })),
    }]);
    await indexSeeded(fixture.browser.page, fixture.database, demo);
    const found = await call('search_transcripts', { query: 'who takes the screenshots' });
    const hits = found.results.filter((hit) => hit.recording_id === String(demo));
    // The answer leads and stands out; line 4, which shares only "screenshots" (and repeats "the"), follows.
    assert.equal(hits[0]?.text, 'Scripted demo line 5: I will take the screenshots by Friday.', JSON.stringify(found));
    // It says both words of the query ("take" for "takes"), so it reads as an exact match, found however it was.
    assert.equal(hits[0].strength, 'exact', JSON.stringify(found));
    assert.equal(hits[0].match_type, 'lexical', JSON.stringify(found));
  });

  test('a summary is served without the store\'s citation marks', { timeout: TEST_TIMEOUT_MS }, async () => {
    // "[S1]": a source of the meeting chat's edit, which no tool takes either.
    sql(fixture.database, `UPDATE sessions SET summary = '## Actions\n- Me takes the screenshots by Friday [#17800]\n`
      + `- The build is green [#3, #4] and [#x] stays\n- Dana signs the installer [S1]. [S] and [Sx] stay', summary_version = 1000 WHERE id = ${id};`);
    const view = await call('get_recording', { recording_id: id, include_summary: true });
    assert.equal(view.summary.text, '## Actions\n- Me takes the screenshots by Friday\n- The build is green and [#x] stays\n'
      + '- Dana signs the installer. [S] and [Sx] stay');
  });

  test('a line that says every word of the query leads the ones that say some', { timeout: TEST_TIMEOUT_MS }, async () => {
    // Both titles hold both words, so every chunk of both meetings matches; the lines decide the order.
    const startedAt = Math.floor(Date.now() / 1000) - 7200;
    const lines = (budget) => [
      { speaker: 'Nadia', text: 'Welcome to the launch meeting.', stableId: 'welcome' },
      { speaker: 'Tomas', source: 'microphone', text: 'I will present the launch demo on Tuesday.', stableId: 'demo' },
      { speaker: 'Nadia', text: `We set the launch budget at ${budget} euros.`, stableId: 'budget' },
    ];
    const launch = seedRecordings(fixture.database, [
      { startedAt, title: 'Launch budget planning', rows: lines('40,000') },
      { startedAt: startedAt + 600, title: 'Launch budget review', rows: lines('55,000') },
    ]).map(String);
    await indexSeeded(fixture.browser.page, fixture.database, launch[0]);
    const found = await call('search_transcripts', { query: 'launch budget', recording_ids: launch });
    const shown = found.results.map((hit) => `${hit.strength}: ${hit.text}`);
    assert.deepEqual(shown.slice(0, 2).sort(), ['exact: We set the launch budget at 40,000 euros.',
      'exact: We set the launch budget at 55,000 euros.'], JSON.stringify(shown));
    assert.ok(shown.slice(2).every((line) => line.startsWith('partial: ')), JSON.stringify(shown));
    assert.ok(shown.includes('partial: I will present the launch demo on Tuesday.'), JSON.stringify(shown));
    // The whole-history road ranks the same way.
    const everywhere = (await call('search_transcripts', { query: 'launch budget' })).results
      .filter((hit) => launch.includes(hit.recording_id));
    assert.deepEqual(everywhere.slice(0, 2).map((hit) => hit.strength), ['exact', 'exact'], JSON.stringify(everywhere));
  });
});
