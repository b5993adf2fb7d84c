// The Phone recordings card: the switch, the pairing code with its countdown, the paired phones and the
// recordings waiting in the inbox. The card mirrors the host's phone link state (every phone command
// answers with it, and "corvalune://phone-link" pushes it); one command runs at a time and a click
// meanwhile is dropped.
(function () {
  'use strict';

  const app = window.CorvaluneApp;
  const { byId, t, el, invoke, listen, translateHostText, reportCommandError, commandError, armedButton, writeClipboard, countOf, elapsedText } = app;

  const QR_CANVAS_POINTS = 200;
  const QUIET_ZONE = 4;
  const COPIED_MS = 1500;

  const page = {
    phoneLinkState: null,
    phoneLinkCommandPending: false,
    phoneLinkDrawnUrl: null,
    phoneLinkExpiryTimer: null,
    phoneLinkExpiredNote: false,
  };

  const nowSeconds = () => Date.now() / 1000;

  function pairingOpen(state) {
    const pairing = state && state.pairing;
    return Boolean(state && state.supported !== false && state.enabled === true && pairing &&
                   typeof pairing.url === 'string' && typeof pairing.expiresAt === 'number' &&
                   pairing.expiresAt > nowSeconds());
  }

  // Draws the QR modules with the standard's quiet zone, in whole device pixels per module.
  function drawPhoneLinkQr(canvas, qr) {
    const size = qr && qr.size;
    const modules = qr && qr.modules;
    if (!Number.isInteger(size) || size <= 0 || typeof modules !== 'string' || modules.length !== size * size) {
      canvas.hidden = true;
      return false;
    }
    const span = size + 2 * QUIET_ZONE;
    const ratio = Math.max(1, window.devicePixelRatio || 1);
    const cell = Math.max(1, Math.floor((QR_CANVAS_POINTS * ratio) / span));
    const pixels = cell * span;
    canvas.width = pixels;
    canvas.height = pixels;
    canvas.style.width = `${pixels / ratio}px`;
    canvas.style.height = `${pixels / ratio}px`;
    const context = canvas.getContext('2d');
    if (!context) {
      canvas.hidden = true;
      return false;
    }
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, pixels, pixels);
    context.fillStyle = '#000000';
    for (let row = 0; row < size; row += 1) {
      for (let column = 0; column < size; column += 1) {
        if (modules[row * size + column] === '1') {
          context.fillRect((column + QUIET_ZONE) * cell, (row + QUIET_ZONE) * cell, cell, cell);
        }
      }
    }
    canvas.hidden = false;
    return true;
  }

  function remainingText(expiresAt) {
    const left = Math.max(0, Math.ceil(expiresAt - nowSeconds()));
    return t('Expires in {time}', { time: elapsedText(left * 1000) });
  }

  function stopCountdown() {
    if (page.phoneLinkExpiryTimer !== null) window.clearInterval(page.phoneLinkExpiryTimer);
    page.phoneLinkExpiryTimer = null;
  }

  function startCountdown() {
    if (page.phoneLinkExpiryTimer !== null) return;
    page.phoneLinkExpiryTimer = window.setInterval(() => {
      const state = page.phoneLinkState;
      if (pairingOpen(state)) {
        byId('phone-link-expiry').textContent = remainingText(state.pairing.expiresAt);
        return;
      }
      // The code closes by the clock even before the host says so.
      if (page.phoneLinkDrawnUrl !== null) page.phoneLinkExpiredNote = true;
      renderPhoneLink(state);
    }, 1000);
  }

  function formatDate(seconds, withTime) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
    return withTime ? app.dateTimeText(seconds * 1000) : app.dateText(seconds * 1000);
  }

  function phoneLinkDeviceRow(device, pending) {
    const kind = device.platform === 'android' ? t('Android') : t('iPhone');
    const name = typeof device.name === 'string' && device.name !== '' ? device.name : kind;
    const paired = formatDate(device.pairedAt, false);
    const detail = typeof device.lastSeenAt === 'number'
      ? t('Paired {date} · Last seen {time}', { date: paired, time: formatDate(device.lastSeenAt, true) })
      : t('Paired {date} · Not connected yet', { date: paired });
    const row = el('li');
    const text = el('div');
    text.append(el('div', name, 'setting-title phone-link-device-name'), el('div', `${kind} · ${detail}`, 'phone-link-device-detail'));
    const remove = el('button', t('Remove'), 'ghost');
    remove.type = 'button';
    remove.title = t('Remove this phone');
    remove.disabled = pending;
    armedButton(`phone:${device.id}`, remove, () => {
      runPhoneLinkCommand('remove_phone', { id: device.id }, commandError('Remove phone'));
    }, { idle: t('Remove'), armed: t('Confirm removal'), idleTitle: t('Remove this phone') });
    row.append(text, remove);
    return row;
  }

  function inboxLine(inbox, on) {
    const importing = inbox && inbox.importing === true;
    const queued = countOf(inbox && inbox.queued);
    const failed = countOf(inbox && inbox.failed);
    const parts = [];
    if (importing) parts.push(t('Transcribing a phone recording'));
    if (queued > 0) {
      if (importing) {
        parts.push(queued === 1 ? t('1 more waiting') : t('{count} more waiting', { count: queued }));
      } else if (on) {
        parts.push(queued === 1 ? t('1 phone recording waiting to be transcribed')
          : t('{count} phone recordings waiting to be transcribed', { count: queued }));
      } else {
        parts.push(queued === 1 ? t('1 phone recording waiting until this is turned on')
          : t('{count} phone recordings waiting until this is turned on', { count: queued }));
      }
    }
    if (failed > 0) {
      parts.push(failed === 1 ? t('1 phone recording could not be transcribed')
        : t('{count} phone recordings could not be transcribed', { count: failed }));
    }
    return { text: parts.join(' · '), failed };
  }

  function renderPhoneLink(state) {
    const known = Boolean(state && typeof state === 'object');
    const supported = known && state.supported !== false;
    const on = supported && state.enabled === true;
    const pending = page.phoneLinkCommandPending;

    const toggle = byId('phone-link-enabled');
    // While a command is out the switch shows what the person chose; a state read before it says otherwise.
    if (!pending) toggle.checked = on;
    toggle.disabled = pending || !supported;

    const status = byId('phone-link-status');
    status.title = '';
    if (!known) status.textContent = t('Checking…');
    else if (!supported) status.textContent = t('Unavailable');
    else if (state.status === 'error') status.textContent = t('Could not start');
    else if (state.status === 'ready' && on) status.textContent = t('Ready on this network');
    else if (!on) status.textContent = t('Off');
    else status.textContent = t('Checking…');

    const details = [];
    if (known && !supported) details.push(t('Receiving recordings from a phone is not available on this computer.'));
    if (supported && state.status === 'error') {
      if (typeof state.error === 'string' && state.error !== '') details.push(translateHostText(state.error, state.error_sentence));
      details.push(t('Turn it off and on again to try again.'));
    }
    const detail = byId('phone-link-detail');
    detail.replaceChildren(...details.map((line) => el('p', line)));
    detail.hidden = details.length === 0;

    const open = pairingOpen(state);
    if (open) {
      if (page.phoneLinkDrawnUrl !== state.pairing.url) {
        drawPhoneLinkQr(byId('phone-link-qr'), state.pairing.qr);
        page.phoneLinkDrawnUrl = state.pairing.url;
        page.phoneLinkExpiredNote = false;
      }
      byId('phone-link-expiry').textContent = remainingText(state.pairing.expiresAt);
      startCountdown();
    } else {
      page.phoneLinkDrawnUrl = null;
      stopCountdown();
    }
    byId('phone-link-pairing').hidden = !open;
    byId('phone-link-copy').disabled = pending;
    byId('phone-link-cancel').disabled = pending;

    const list = byId('phone-link-devices');
    const devices = supported && Array.isArray(state.devices) ? state.devices.filter((d) => d && typeof d.id === 'string') : [];
    if (open) {
      list.replaceChildren();
    } else if (devices.length > 0) {
      list.replaceChildren(...devices.map((device) => phoneLinkDeviceRow(device, pending)));
    } else if (on) {
      list.replaceChildren(el('li', t('No phone is paired yet.'), 'settings-copy'));
    } else {
      list.replaceChildren();
    }
    list.hidden = list.childElementCount === 0;

    const inbox = inboxLine(supported ? state.inbox : null, on);
    byId('phone-link-inbox-text').textContent = inbox.text;
    byId('phone-link-inbox').hidden = inbox.text === '';
    for (const id of ['phone-link-retry', 'phone-link-discard']) {
      byId(id).hidden = inbox.failed === 0;
      byId(id).disabled = pending;
    }

    byId('phone-link-actions').hidden = !(on && !open && state.status !== 'error');
    byId('phone-link-pair').disabled = pending;
    byId('phone-link-expired').hidden = !page.phoneLinkExpiredNote;
  }

  // A reply older than a state pushed before it came gives way to that state.
  const states = app.newestStates();
  function paint(state) {
    page.phoneLinkState = states.newest(state);
    renderPhoneLink(page.phoneLinkState);
  }

  // `failed` reports a failure under the action's name (commandError).
  function runPhoneLinkCommand(name, args, failed) {
    if (page.phoneLinkCommandPending) return Promise.resolve();
    page.phoneLinkCommandPending = true;
    renderPhoneLink(page.phoneLinkState);
    return invoke(name, args).then((state) => {
      page.phoneLinkCommandPending = false;
      paint(state);
    }, (error) => {
      page.phoneLinkCommandPending = false;
      renderPhoneLink(page.phoneLinkState);
      failed(error);
    });
  }

  function refreshPhoneLink() {
    return invoke('phone_link_state').then(paint, (error) => {
      if (page.phoneLinkState) return;
      byId('phone-link-enabled').disabled = true;
      const status = byId('phone-link-status');
      status.textContent = t('Unavailable');
      status.title = translateHostText(typeof error === 'string' ? error : String(error && error.message));
    });
  }

  function changeSwitch(event) {
    const enabled = event.target.checked;
    if (page.phoneLinkCommandPending) {
      event.target.checked = !enabled;
      return;
    }
    page.phoneLinkCommandPending = true;
    renderPhoneLink(page.phoneLinkState);
    byId('phone-link-enabled').checked = enabled;
    invoke('set_phone_link_enabled', { enabled }).then((state) => {
      page.phoneLinkCommandPending = false;
      paint(state);
    }, (error) => {
      page.phoneLinkCommandPending = false;
      renderPhoneLink(page.phoneLinkState);
      byId('phone-link-enabled').checked = !enabled;
      reportCommandError('Phone recordings', error);
      refreshPhoneLink();
    });
  }

  function copyCode() {
    const state = page.phoneLinkState;
    if (!pairingOpen(state)) return;
    const copy = byId('phone-link-copy');
    writeClipboard(state.pairing.url).then(() => {
      copy.textContent = t('Copied');
      window.setTimeout(() => { copy.textContent = t('Copy code'); }, COPIED_MS);
    }, (error) => reportCommandError('Copy code', error));
  }

  function wire() {
    byId('phone-link-enabled').addEventListener('change', changeSwitch);
    byId('phone-link-pair').addEventListener('click', () => {
      page.phoneLinkExpiredNote = false;
      runPhoneLinkCommand('start_phone_pairing', undefined, commandError('Pair a phone'));
    });
    byId('phone-link-cancel').addEventListener('click', () => {
      runPhoneLinkCommand('cancel_phone_pairing', undefined, commandError('Cancel pairing'));
    });
    byId('phone-link-retry').addEventListener('click', () => {
      runPhoneLinkCommand('retry_phone_recordings', undefined, commandError('Retry phone recordings'));
    });
    armedButton('phone-link-discard', byId('phone-link-discard'), () => {
      runPhoneLinkCommand('discard_phone_recordings', undefined, commandError('Discard phone recordings'));
    }, { idle: t('Discard'), armed: t('Confirm discard') });
    byId('phone-link-copy').addEventListener('click', copyCode);
    const nav = document.querySelector('[data-settings-group="connected-apps"]');
    if (nav) nav.addEventListener('click', () => { refreshPhoneLink(); });
  }

  // Wires the card and reads the state; yields the read the window waits for.
  function start() {
    wire();
    listen('corvalune://phone-link', (event) => paint(event.payload)).catch(() => {});
    return refreshPhoneLink();
  }

  app.define('phoneLink', { start, refreshPhoneLink, drawPhoneLinkQr, renderPhoneLink });
})();
