// Start-up script of the web shell, run as the first script of every page: installs
// window.__CORVALUNE__ = { invoke(name, args) -> Promise, listen(event, handler) -> Promise<unlisten> }
// over the page's WebSocket bridge, and shows the shell's file and message dialogs as an overlay.
(() => {
  'use strict';
  // Pages of the web shell live at /w/<window id>/; anywhere else this script stands aside.
  const windowMatch = /^\/w\/([0-9a-f]+)\//.exec(location.pathname);
  if (window.__CORVALUNE__ || !windowMatch || !location.protocol.startsWith('http')) return;

  const LISTEN = 'plugin:event|listen';
  const UNLISTEN = 'plugin:event|unlisten';
  const WINDOW_CLOSED = 4000;

  const pending = new Map(); // call id -> { resolve, reject }
  const handlers = new Map(); // event name -> Map(handler key -> handler)
  const queue = []; // frames written before the socket opened
  const dialogs = new Map(); // dialog id -> overlay element
  let nextCallId = 1;
  let nextHandlerKey = 1;
  let socket = null;
  let closedReason = null;

  // What a call rejects with: the message a person reads and, for a failure a page acts on, its code
  // (and the outside service's own words); a message that carries a number or a name adds its sentence
  // ({key, args}), by which the page translates it. It reads as its message where a page turns it into text.
  function callError(message, code, detail, sentence) {
    const error = { message: String(message) };
    if (typeof code === 'string' && code) error.code = code;
    if (typeof detail === 'string' && detail) error.detail = detail;
    if (sentence && typeof sentence === 'object') error.sentence = sentence;
    Object.defineProperty(error, 'toString', { value: () => error.message });
    return Object.freeze(error);
  }

  function post(frame) {
    if (closedReason) return false;
    const text = JSON.stringify(frame);
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
    else queue.push(text);
    return true;
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (closedReason) {
        reject(callError(closedReason));
        return;
      }
      const id = nextCallId++;
      const frame = { id, cmd: String(cmd) };
      if (args !== undefined && args !== null) frame.args = args;
      pending.set(id, { resolve, reject });
      try {
        post(frame);
      } catch (error) {
        pending.delete(id);
        reject(callError((error && error.message) || error));
      }
    });
  }

  function removeHandler(name, key) {
    const set = handlers.get(name);
    if (!set) return;
    set.delete(key);
    if (set.size === 0) handlers.delete(name);
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject(callError('listen needs a handler function'));
    // Registered before the shell confirms, so no event sent right after the confirmation is missed.
    const key = nextHandlerKey++;
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(key, handler);
    return invoke(LISTEN, { event: name }).then(
      (subscription) => {
        let done = false;
        return () => {
          if (done) return;
          done = true;
          removeHandler(name, key);
          invoke(UNLISTEN, { event: name, id: subscription }).catch(() => {});
        };
      },
      (error) => {
        removeHandler(name, key);
        throw error;
      },
    );
  }

  function deliver(frame) {
    const set = handlers.get(frame.event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: frame.event, payload: frame.payload });
      } catch (error) {
        console.error('[corvalune] event handler failed:', error);
      }
    }
  }

  function element(tag, text) {
    const node = document.createElement(tag);
    if (text) node.textContent = text;
    return node;
  }

  // The dialog's words in the page's language: the page's own translation table when it has one (the
  // main window), else as the shell wrote them.
  function say(text) {
    const app = window.CorvaluneApp;
    if (!text || !app || typeof app.translateHostText !== 'function') return text;
    try {
      return app.translateHostText(text) || text;
    } catch (error) {
      return text;
    }
  }

  function removeDialog(id) {
    const overlay = dialogs.get(id);
    if (!overlay) return;
    dialogs.delete(id);
    overlay.remove();
  }

  function answerDialog(id, path) {
    post({ dialogAnswer: id, path });
    removeDialog(id);
  }

  // A dialog button drawn like the page's own (the page's style sheet does not reach the overlay's
  // inline look): the confirming one filled, the other outlined.
  function styleButton(button, primary) {
    Object.assign(button.style, {
      minHeight: '30px', padding: '4px 14px', borderRadius: '6px', font: 'inherit', cursor: 'pointer',
      border: primary ? '1px solid #c2410c' : '1px solid #c8c8c8',
      background: primary ? '#c2410c' : '#fff', color: primary ? '#fff' : '#333',
    });
  }

  // The shell's own dialog, drawn over the page; styles are set through the style object, which the
  // page's Content-Security-Policy leaves alone.
  function showDialog(spec) {
    if (!spec || typeof spec.id !== 'number' || dialogs.has(spec.id)) return;
    const id = spec.id;
    const fileKind = spec.kind === 'open' || spec.kind === 'save';
    const overlay = element('div');
    overlay.setAttribute('data-corvalune-dialog', String(id));
    overlay.setAttribute('role', spec.level === 'error' || spec.level === 'warning' ? 'alertdialog' : 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    Object.assign(overlay.style, {
      position: 'fixed',
      inset: '0',
      zIndex: '2147483647',
      display: 'flex',
      alignItems: 'center',
      justifyContent: 'center',
      background: 'rgba(0, 0, 0, 0.4)',
      font: '14px system-ui, sans-serif',
    });
    const box = element('div');
    Object.assign(box.style, {
      minWidth: '320px',
      maxWidth: '560px',
      padding: '16px 20px',
      borderRadius: '8px',
      background: '#fff',
      color: '#111',
      boxShadow: '0 8px 32px rgba(0, 0, 0, 0.3)',
    });
    const fallbackTitle = spec.kind === 'open' ? say('Open a file') : spec.kind === 'save' ? say('Save as') : 'Corvalune';
    const heading = element('h2', spec.title ? say(spec.title) : fallbackTitle);
    Object.assign(heading.style, { margin: '0 0 8px', fontSize: '16px' });
    box.append(heading);
    if (spec.message) {
      const text = element('p', say(spec.message));
      text.style.whiteSpace = 'pre-line'; // the message's own line breaks
      box.append(text);
    }

    let input = null;
    const note = element('p');
    if (fileKind) {
      const filters = Array.isArray(spec.filters) ? spec.filters : [];
      const hint = filters
        .map((f) => `${say(f.name)} (${(f.extensions || []).map((x) => '*.' + x).join(', ')})`)
        .join('; ');
      if (hint) box.append(element('p', hint));
      input = element('input');
      input.type = 'text';
      input.setAttribute('aria-label', say('Path'));
      input.setAttribute('data-corvalune-dialog-path', '');
      // The path starts in the home folder, and a save with the name the application proposes; the
      // placeholder shows the same, in no language.
      const folder = typeof spec.folder === 'string' && spec.folder.startsWith('/') ? spec.folder.replace(/\/+$/, '') : '';
      const start = `${folder}/${spec.kind === 'save' && spec.defaultName ? spec.defaultName : ''}`;
      input.placeholder = start;
      if (folder) input.value = start;
      // Asked again: what was typed stays, with the reason it was not taken.
      if (typeof spec.typed === 'string' && spec.typed) input.value = spec.typed;
      Object.assign(input.style, {
        width: '100%', boxSizing: 'border-box', padding: '6px 8px', font: 'inherit',
        border: '1px solid #c8c8c8', borderRadius: '6px',
      });
      box.append(input);
      note.setAttribute('role', 'status');
      Object.assign(note.style, { color: '#b00020', minHeight: '1em', margin: '4px 0' });
      if (typeof spec.note === 'string') note.textContent = say(spec.note);
      box.append(note);
    }

    const buttons = element('div');
    Object.assign(buttons.style, { display: 'flex', justifyContent: 'flex-end', gap: '8px', marginTop: '12px' });
    const label = !fileKind && typeof spec.button === 'string' && spec.button ? say(spec.button) : say('OK');
    const confirm = element('button', label);
    confirm.type = 'button';
    styleButton(confirm, true);
    confirm.setAttribute('data-corvalune-dialog-ok', '');
    confirm.addEventListener('click', () => {
      if (!input) {
        answerDialog(id, null);
        return;
      }
      const path = input.value.trim();
      if (!path.startsWith('/')) {
        note.textContent = say('Enter a full path starting with /');
        return;
      }
      answerDialog(id, path);
    });
    if (fileKind) {
      const cancel = element('button', say('Cancel'));
      cancel.type = 'button';
      styleButton(cancel, false);
      cancel.setAttribute('data-corvalune-dialog-cancel', '');
      cancel.addEventListener('click', () => answerDialog(id, null));
      buttons.append(cancel);
      input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') confirm.click();
        if (event.key === 'Escape') answerDialog(id, null);
      });
    }
    buttons.append(confirm);
    box.append(buttons);
    overlay.append(box);
    dialogs.set(id, overlay);

    const attach = () => {
      if (dialogs.get(id) !== overlay) return;
      // A modal dialog of the page makes everything outside it inert: the overlay goes inside the
      // topmost one, so a file dialog asked for from a modal stays usable.
      const modals = Array.from(document.querySelectorAll('dialog[open]')).filter((open) => open.matches(':modal'));
      (modals.length ? modals[modals.length - 1] : document.body).append(overlay);
      (input || confirm).focus();
    };
    if (document.body) attach();
    else document.addEventListener('DOMContentLoaded', attach, { once: true });
  }

  function onFrame(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!frame || typeof frame !== 'object') return;
    if ('event' in frame) {
      deliver(frame);
    } else if ('dialog' in frame) {
      showDialog(frame.dialog);
    } else if ('dialogDone' in frame) {
      removeDialog(frame.dialogDone);
    } else if ('openUrl' in frame) {
      // A web address the application was asked to open: this browser shows it in a new tab.
      if (typeof frame.openUrl === 'string' && /^https?:\/\//.test(frame.openUrl)) {
        window.open(frame.openUrl, '_blank', 'noopener,noreferrer');
        // The page can then say which address the new tab holds, whether or not it could load it.
        window.dispatchEvent(new CustomEvent('corvalune:opened-in-tab', { detail: { address: frame.openUrl } }));
      }
    } else if ('id' in frame) {
      const call = pending.get(frame.id);
      if (!call) return;
      pending.delete(frame.id);
      if (frame.ok === true) call.resolve(frame.value);
      else call.reject(callError(frame.error, frame.code, frame.detail, frame.sentence));
    }
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(`${scheme}${location.host}/w/${windowMatch[1]}/bridge`);
    socket.addEventListener('open', () => {
      for (const text of queue.splice(0)) socket.send(text);
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') onFrame(event.data);
    });
    socket.addEventListener('close', (event) => {
      const windowClosed = event.code === WINDOW_CLOSED;
      // A connection the shell closed on purpose says why; the open calls are rejected with that.
      closedReason = windowClosed ? 'This window was closed'
        : event.reason || 'The connection to Corvalune was lost';
      queue.length = 0;
      for (const call of pending.values()) call.reject(callError(closedReason));
      pending.clear();
      for (const id of Array.from(dialogs.keys())) removeDialog(id);
      if (windowClosed) window.close();
      // The application ended, or closed this window in a tab the browser keeps open, or the connection
      // broke: the page says so instead of looking alive.
      document.documentElement.dataset.corvaluneBridge = 'closed';
      window.dispatchEvent(new CustomEvent('corvalune-bridge-closed', { detail: closedReason }));
    });
  }

  connect();
  window.addEventListener('focus', () => post({ focus: true }));
  window.addEventListener('blur', () => post({ focus: false }));

  Object.defineProperty(window, '__CORVALUNE__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
