// Files attached to a chat in the real application, read by a Discover run: a Word file attached in the
// Chats page is converted, cut into sections and read with the built-in model (the capture-service
// stand-in answering from a reply book written here), and its supported claim is shown with its quote.
// A first reading step that fails leaves the run to be continued; hostile files are refused with a clear
// sentence and leave the chat's files as they were; removing the file invalidates the runs that read it,
// so a run continued afterwards fails, keeping the sentence that asks for a new question.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import { DEADLINE_MS, startAppInBrowser, TEST_TIMEOUT_MS } from './harness.mjs';
import { chooseProvider, sql, waitFor } from './recording_app.mjs';
import { newestTurn as readNewestTurn } from './discover_turns.mjs';

const FIRST = 'What is the saffron budget in the catering plan?';
const SECOND = 'Which supplier does the catering plan name?';
const CLAIM = 'The saffron budget is 52,000 euros.';
const TOO_MANY = 'Too many document excerpts. Continue to retry.';
const CHANGED = 'Attached files changed. Ask a new question.';

// --- A small ZIP writer (deflated entries), enough for a Word file ---

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i += 1) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    const packed = zlib.deflateRawSync(data, { level: 9 });
    const fileName = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(fileName.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(fileName.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, fileName, packed);
    centrals.push(central, fileName);
    offset += local.length + fileName.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const CONTENT_TYPES = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
  + '<Default Extension="xml" ContentType="application/xml"/>'
  + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>';
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const paragraph = (text, style) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ''}<w:r><w:t>${text}</w:t></w:r></w:p>`;
const wordFile = (body) => zip([
  ['[Content_Types].xml', CONTENT_TYPES],
  ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${W}"><w:body>${body}</w:body></w:document>`],
]);

// The reply book: the plan reads the files alone; the first selection of each question fails the step
// (five ids); afterwards the first span is read, restated and supported.
function replyBook() {
  const reply = (systemPrefix, text, more = {}) => ({ consumer: 'discover', system_prefix: systemPrefix, text: JSON.stringify(text), ...more });
  const tooMany = { ids: [0, 1, 2, 3, 4], more: false };
  return {
    comment: 'Document reading of a chat attachment, answered by the built-in model stand-in.',
    llm: {
      text: 'Built-in model ready (scripted document reading).',
      replies: [
        reply('Plan source', { mode: 'full', transcripts: false }),
        reply('Select source', tooMany, { user_contains: FIRST, times: 1 }),
        reply('Select source', tooMany, { user_contains: SECOND, times: 1 }),
        reply('Select source', { ids: [0], more: false }),
        reply('You read', { propositions: [CLAIM] }),
        reply('Compare', { verdicts: ['support'] }),
      ],
    },
  };
}

// The files attached in the tests are written into the application's home folder, removed with it.
let scratch;
let database;
let app = null;
let page;

before(async () => {
  app = await startAppInBrowser({
    prefix: 'corvalune-documents-',
    files: { 'book.json': replyBook() },
    env: ({ home }) => ({ CORVALUNE_CAPTURE_REPLIES: path.join(home, 'book.json') }),
  });
  ({ page, database, home: scratch } = app);
});

after(async () => {
  await app?.close();
});

const composer = () => page.evaluate(() => {
  const status = document.getElementById('meeting-attachment-status');
  return {
    sendDisabled: document.getElementById('discover-submit').disabled,
    busy: !document.getElementById('discover-status').hidden,
    attachDisabled: document.getElementById('meeting-chat-attach')?.disabled ?? true,
    chips: Array.from(document.querySelectorAll('#meeting-chat-attachments .meeting-chat-chip'), (chip) => chip.firstChild.textContent),
    // The files an earlier question of the chat was asked with, which later ones are asked with too.
    kept: Array.from(document.querySelectorAll('#meeting-chat-files .meeting-chat-chip'), (chip) => chip.firstChild.textContent),
    status: status && !status.hidden ? status.textContent : '',
  };
});

const newestTurn = () => readNewestTurn(page, {
  claims: '.discover-finding > p',
  quotes: '.discover-finding blockquote',
  notes: '.discover-cancelled, .discover-failed, .discover-exhausted-title, .discover-exhausted .hit-time',
  progress: '.discover-progress',
});

// Presses Attach and answers the file dialog with `file`; the composer once the attach has ended.
async function attach(file) {
  await page.click('#meeting-chat-attach');
  const overlay = page.locator('[data-corvalune-dialog]');
  await overlay.waitFor({ timeout: DEADLINE_MS });
  await overlay.locator('[data-corvalune-dialog-path]').fill(file);
  await overlay.locator('[data-corvalune-dialog-ok]').click();
  return waitFor(composer, (state) => !state.attachDisabled, `the attach of ${path.basename(file)} ended`, 2 * DEADLINE_MS);
}

async function ask(question) {
  await page.fill('#discover-question', question);
  await page.press('#discover-question', 'Enter');
}

const runOf = (question) => sql(database, `SELECT id, state, detail FROM research_runs WHERE question = '${question.replace(/'/g, "''")}';`).trim().split('|');

describe('Discover reads files attached to a chat', { timeout: 8 * TEST_TIMEOUT_MS }, () => {
  test('a Word file is converted, cut into sections and cited in the findings of a continued run', async () => {
    await chooseProvider(page, 'built_in');
    await page.click('#tabs [data-tab="discover"]');
    await page.waitForSelector('body.tab-discover');
    await waitFor(composer, (state) => !state.sendDisabled && !state.busy, 'the Chats page ready', 3 * DEADLINE_MS);

    const plan = path.join(scratch, 'catering plan.docx');
    fs.writeFileSync(plan, wordFile(paragraph('Catering plan', 'Heading1')
      + paragraph('The saffron budget is 52,000 euros for the spring menu.')
      + paragraph('Suppliers', 'Heading2') + paragraph('Herbs come from the farm by the river.')));
    const attached = await attach(plan);
    assert.deepEqual(attached.chips, ['catering plan.docx']);
    assert.equal(attached.status, '');

    await ask(FIRST);
    // The first step's selection is refused: the run stops, to be continued.
    await waitFor(newestTurn, (turn) => turn && turn.notes.includes(TOO_MANY), 'the failed step', 3 * DEADLINE_MS);
    const [runId, state] = runOf(FIRST);
    assert.equal(state, 'exhausted');
    const ledger = JSON.parse(sql(database, `SELECT ledger FROM discover_selected_context WHERE run_id = ${runId};`));
    assert.equal(ledger.state, 'partial');
    assert.equal(ledger.cursor, 0);
    assert.ok(ledger.sections.length >= 1);
    assert.equal(ledger.sections[0].heading, '# Catering plan');
    assert.ok(ledger.sections[0].text.includes('The saffron budget is 52,000 euros'));

    await page.click('.discover-continue');
    const turn = await waitFor(newestTurn, (value) => value && value.claims.includes(CLAIM) && value.progress.length === 0,
      'the finding of the continued run', 3 * DEADLINE_MS);
    assert.ok(turn.quotes[0].includes('The saffron budget is 52,000 euros for the spring menu.'), turn.quotes[0]);
    assert.deepEqual(runOf(FIRST).slice(1), ['answered', 'Document findings are supported by the quoted file text.']);
    const read = JSON.parse(sql(database, `SELECT ledger FROM discover_selected_context WHERE run_id = ${runId};`));
    assert.equal(read.state, 'complete');
    assert.equal(read.findings[0].claim, CLAIM);
    assert.equal(read.findings[0].quote, read.sections[0].text.slice(read.findings[0].start - read.sections[0].start,
      read.findings[0].end - read.sections[0].start));
  });

  test('hostile files are refused with a clear sentence and the chat keeps its files', async () => {
    const bomb = path.join(scratch, 'bomb.docx');
    // 110 MiB of text that deflates to a few hundred kilobytes.
    const filler = Buffer.alloc(110 * 1024 * 1024, 0x61);
    fs.writeFileSync(bomb, wordFile(paragraph(filler.toString('latin1'))));
    const pdf = path.join(scratch, 'large.pdf');
    fs.writeFileSync(pdf, Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.alloc(50 * 1024 * 1024, 0x20), Buffer.from('\n%%EOF\n')]));
    const binary = path.join(scratch, 'notes.md');
    fs.writeFileSync(binary, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff, 0xfe, 0x00, 0x80]));

    const documents = () => sql(database, 'SELECT COUNT(*) FROM discover_chat_documents;').trim();
    for (const [file, sentence] of [
      [bomb, 'This file could not be converted. For scanned PDFs, export a text-based PDF or Markdown and retry.'],
      [pdf, 'Choose a file smaller than 20 MB.'],
      [binary, 'Use a UTF-8 text file.'],
    ]) {
      const state = await attach(file);
      assert.equal(state.status, sentence, `the refusal of ${path.basename(file)}`);
      assert.deepEqual([state.chips, state.kept], [[], ['catering plan.docx']]);
      assert.equal(documents(), '1');
    }
  });

  test('removing the file invalidates the runs that read it: a continued run asks for a new question', async () => {
    await ask(SECOND);
    await waitFor(newestTurn, (turn) => turn && turn.notes.includes(TOO_MANY), 'the second run stopped', 3 * DEADLINE_MS);
    const [runId] = runOf(SECOND);

    await page.locator('#meeting-chat-files .meeting-chat-chip').getByRole('button', { name: 'Remove catering plan.docx' }).click();
    await waitFor(composer, (state) => state.chips.length === 0 && state.kept.length === 0, 'the file removed');
    for (const run of [runId, runOf(FIRST)[0]]) {
      const ledger = JSON.parse(sql(database, `SELECT ledger FROM discover_selected_context WHERE run_id = ${run};`));
      assert.equal(ledger.state, 'invalidated');
      assert.deepEqual([ledger.sections, ledger.findings], [[], []]);
    }

    await page.click('.discover-continue');
    await waitFor(() => runOf(SECOND).slice(1), ([state]) => state === 'failed', 'the continued run ended');
    assert.equal(runOf(SECOND)[2], CHANGED);
    // The page says the run could not finish; the run keeps the reason.
    await waitFor(newestTurn, (turn) => turn && turn.notes.includes('Discover could not finish this question.'), 'the failure on the page');
  });
});
