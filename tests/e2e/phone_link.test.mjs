// The Phone recordings card in the real application: switching the link on (listening on loopback, with a
// keychain held in memory), pairing a phone that scans the card's pairing link and speaks TLS with the
// pinned fingerprint, the paired phone's row and its two-click removal, the inbox line with its discard,
// and a QR code whose modules do not match its size.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { TEST_TIMEOUT_MS } from './harness.mjs';
import { pressTwice, startRecordingApp, textOf, waitFor } from './recording_app.mjs';

const invoke = (page, name, args) => page.evaluate(([command, given]) => window.__CORVALUNE__.invoke(command, given), [name, args]);

// What a phone reads from the pairing link.
function scan(url) {
  const parsed = new URL(url);
  assert.equal(`${parsed.protocol}//${parsed.host}`, 'corvalune-pair://v1');
  const [host, port] = parsed.searchParams.get('a').split(':');
  return { mac: parsed.searchParams.get('m'), fingerprint: parsed.searchParams.get('f'),
    secret: parsed.searchParams.get('s'), name: parsed.searchParams.get('n'), host, port: Number(port) };
}

// One request over TLS; the server's certificate must carry the link's fingerprint.
function phoneRequest(link, body) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const socket = tls.connect({ host: link.host, port: link.port, rejectUnauthorized: false }, () => {
      const der = socket.getPeerCertificate().raw;
      if (crypto.createHash('sha256').update(der).digest('base64url') !== link.fingerprint) {
        socket.destroy();
        reject(new Error('fingerprint mismatch'));
        return;
      }
      socket.write(`${JSON.stringify(body)}\n`);
    });
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        resolve(JSON.parse(buffer.slice(0, end)));
        socket.end();
      }
    });
    socket.on('error', reject);
  });
}

const FAILED = '00000000-0000-4000-8000-00000000000a';
const QUEUED = '00000000-0000-4000-8000-00000000000b';

function inboxRecord(id, state) {
  return JSON.stringify({ id, deviceId: 'ph_seeded', deviceName: 'Seeded', startedAtMs: 1_700_000_000_000,
    durationMs: 1000, bytes: 4, sha256: '0'.repeat(64), receivedAt: 1_700_000_000, state,
    error: state === 'failed' ? 'Transcribing the audio file failed.' : null, platform: 'ios' }, null, 2);
}

describe('the Phone recordings card', () => {
  let app;
  let page;
  let root;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-phone-link-'));
    const data = path.join(root, 'data');
    const inbox = path.join(data, 'phone-inbox');
    fs.mkdirSync(inbox, { recursive: true });
    for (const [id, state] of [[FAILED, 'failed'], [QUEUED, 'queued']]) {
      fs.writeFileSync(path.join(inbox, `${id}.json`), inboxRecord(id, state));
      fs.writeFileSync(path.join(inbox, `${id}.flac`), 'fLaC');
    }
    app = await startRecordingApp({
      env: { CORVALUNE_DATA_DIR: data, CORVALUNE_KEYCHAIN: 'memory', CORVALUNE_PHONE_LINK_BIND: '127.0.0.1' },
    });
    page = app.page;
    await page.click('#tabs [data-tab="settings"]');
    await page.click('[data-settings-group="connected-apps"]');
  });
  after(async () => {
    await app?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test('the inbox line counts waiting and failed recordings, and Discard drops the failed one', { timeout: TEST_TIMEOUT_MS }, async () => {
    assert.equal(await textOf(page, '#phone-link-status'), 'Off');
    assert.equal(await textOf(page, '#phone-link-inbox-text'),
      '1 phone recording waiting until this is turned on · 1 phone recording could not be transcribed');
    assert.ok(await page.isVisible('#phone-link-retry'));
    await pressTwice(page.locator('#phone-link-discard'), 'Confirm discard');
    await waitFor(() => textOf(page, '#phone-link-inbox-text'),
      (text) => text === '1 phone recording waiting until this is turned on', 'the failed recording discarded');
    assert.ok(await page.isHidden('#phone-link-retry'));
    assert.ok(await page.isHidden('#phone-link-discard'));
  });

  test('a phone pairs through the card\'s code and can be removed again', { timeout: TEST_TIMEOUT_MS }, async () => {
    await page.check('#phone-link-enabled');
    await waitFor(() => textOf(page, '#phone-link-status'), (text) => text === 'Ready on this network', 'the link ready');
    assert.equal(await textOf(page, '#phone-link-devices'), 'No phone is paired yet.');

    await page.click('#phone-link-pair');
    await page.waitForSelector('#phone-link-pairing:not([hidden])');
    assert.ok(await page.isVisible('#phone-link-qr'));
    assert.ok(await page.isHidden('#phone-link-actions'));
    assert.match(await textOf(page, '#phone-link-expiry'), /^Expires in [45]:\d\d$/);
    const state = await invoke(page, 'phone_link_state');
    const link = scan(state.pairing.url);
    assert.equal(link.name, state.macName);

    assert.deepEqual(await phoneRequest({ ...link, fingerprint: 'A'.repeat(43) }, { v: 1, op: 'hello', token: 'x' })
      .catch((error) => error.message), 'fingerprint mismatch');
    const paired = await phoneRequest(link, { v: 1, op: 'pair', secret: link.secret, deviceName: 'Test phone', platform: 'android' });
    assert.equal(paired.ok, true);
    assert.equal((await phoneRequest(link, { v: 1, op: 'hello', token: paired.token })).accepting, true);

    // The host's push closes the code and lists the phone.
    await waitFor(() => page.isHidden('#phone-link-pairing'), Boolean, 'the code closed');
    await waitFor(() => textOf(page, '#phone-link-devices li .setting-title'), (text) => text === 'Test phone', 'the paired phone listed');
    assert.match(await textOf(page, '#phone-link-devices .phone-link-device-detail'), /^Android · Paired .+ · Last seen .+/);

    await pressTwice(page.locator('#phone-link-devices button'), 'Confirm removal');
    await waitFor(() => textOf(page, '#phone-link-devices'), (text) => text === 'No phone is paired yet.', 'the phone removed');
    assert.deepEqual(await phoneRequest(link, { v: 1, op: 'hello', token: paired.token }), { ok: false, error: 'unauthorized' });
  });

  test('a code whose modules do not match its size is not drawn', { timeout: TEST_TIMEOUT_MS }, async () => {
    const drawn = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      const good = window.CorvaluneApp.phoneLink.drawPhoneLinkQr(canvas, { size: 21, modules: '1'.repeat(441) });
      const width = canvas.width;
      const short = window.CorvaluneApp.phoneLink.drawPhoneLinkQr(canvas, { size: 21, modules: '1'.repeat(440) });
      return { good, width, short, hidden: canvas.hidden };
    });
    // 21 modules and the quiet zone span 29 cells of whole pixels within 200 points.
    assert.deepEqual(drawn, { good: true, width: 29 * Math.floor(200 / 29), short: false, hidden: true });
  });
});
