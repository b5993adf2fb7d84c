// A fake of the application's side of the MCP socket, for driving corvalune-mcp end to end: it listens
// on a Unix socket in a fresh folder of mode 0700 (as the application makes it), reads one request line
// per connection, records it, and answers through the test's handler.

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// One result per application tool, each matching the tool's output schema.
const recording = {
  recording_id: 'r1',
  title: 'Weekly planning',
  started_at: '2025-01-06T09:00:00Z',
  ended_at: '2025-01-06T09:30:00Z',
  duration_ms: 1_800_000,
  has_transcript: true,
  has_summary: true,
  has_calendar_context: false,
};
const detail = { ...recording, created_at: '2025-01-06T09:30:01Z', updated_at: '2025-01-06T09:31:00Z' };
const utterance = {
  utterance_id: 'u1',
  recording_id: 'r1',
  source: 'microphone',
  start_ms: 0,
  end_ms: 1200,
  speaker: { label: 'Me', kind: 'source' },
  text: 'Let us move the launch to March.',
};
const participant = { name: 'Ana', email: null, response: 'accepted', is_self: false };

export const toolResults = {
  list_recordings: { recordings: [recording], next_cursor: null },
  get_recording: {
    recording: detail,
    summary: { text: 'Launch moves to March.', generated_at: '2025-01-06T09:32:00Z', edited: false },
    calendar: null,
    transcript: { utterances: [utterance], next_cursor: null },
  },
  search_transcripts: {
    results: [{
      match_type: 'lexical',
      strength: 'exact',
      recording_id: 'r1',
      recording_title: 'Weekly planning',
      start_ms: 0,
      end_ms: 1200,
      speaker: 'Me',
      source: 'microphone',
      text: utterance.text,
      utterance_ids: ['u1'],
      evidence: { recording_id: 'r1', utterance_ids: ['u1'], start_ms: 0, end_ms: 1200 },
    }],
  },
  get_transcript_range: {
    recording_id: 'r1',
    requested_range: { start_ms: 0, end_ms: 1000 },
    actual_range: { start_ms: 0, end_ms: 1200, utterance_ids: ['u1'] },
    utterances: [utterance],
    next_cursor: null,
  },
  get_latest_recording: { recording: null, summary: null, transcript: null },
  list_upcoming_meetings: {
    meetings: [{
      meeting_id: 'm1',
      title: 'Design review',
      start_at: '2025-01-07T15:00:00Z',
      end_at: null,
      has_join_url: true,
      has_agenda: false,
      participants: [participant],
    }],
  },
  get_meeting: {
    meeting_id: 'm1',
    title: 'Design review',
    start_at: '2025-01-07T15:00:00Z',
    end_at: '2025-01-07T16:00:00Z',
    has_join_url: true,
    participants: null,
    description: null,
    agenda: 'Colours',
    linked_recording_id: null,
  },
  get_corvalune_status: {
    state: 'ready',
    search_state: 'ready',
    listening: false,
    finalizing: false,
    current_recording_id: null,
  },
};

export const applicationTools = Object.keys(toolResults);

// The usual application: every tool listed, revision "rev-1", the results above.
export function scriptedAnswer(request) {
  switch (request.operation) {
    case 'list_tools':
      return { ok: true, result: { tools: applicationTools, client_revision: 'rev-1' } };
    case 'call_tool':
      return { ok: true, result: toolResults[request.tool] ?? {} };
    default:
      return { ok: true, result: {} };
  }
}

// A socket path in a fresh private folder, and a way to remove it.
export function privateSocketPath() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-mcp-e2e-'));
  fs.chmodSync(folder, 0o700);
  return {
    folder,
    socketPath: path.join(folder, 'corvalune-mcp-v1.sock'),
    remove: () => fs.rmSync(folder, { recursive: true, force: true }),
  };
}

// Starts the fake. `handler(request)` returns a reply object, or 'hang' to keep the connection open
// without answering. Resolves with { socketPath, requests, close() }.
export async function startApplication(handler = scriptedAnswer) {
  const place = privateSocketPath();
  const requests = [];
  const hanging = new Set();
  const server = net.createServer((connection) => {
    let buffered = '';
    connection.setEncoding('utf8');
    connection.on('error', () => {});
    connection.on('data', (chunk) => {
      buffered += chunk;
      const newline = buffered.indexOf('\n');
      if (newline < 0) return;
      const request = JSON.parse(buffered.slice(0, newline));
      requests.push(request);
      const answer = handler(request);
      if (answer === 'hang') {
        hanging.add(connection);
        connection.on('close', () => hanging.delete(connection));
        return;
      }
      connection.end(JSON.stringify(answer) + '\n');
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(place.socketPath, resolve);
  });
  return {
    socketPath: place.socketPath,
    requests,
    async close() {
      for (const connection of hanging) connection.destroy();
      await new Promise((resolve) => server.close(resolve));
      place.remove();
    },
  };
}
