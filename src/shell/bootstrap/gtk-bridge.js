// The command and event bridge of the GTK shell, injected into every page of the application's own
// origin before the page's scripts run. It installs
//   window.__CORVALUNE__ = { invoke(name, args) -> Promise<value>, listen(event, handler) -> Promise<unlisten> }
// Calls go to the shell's script message handler "corvalune" as JSON {id, cmd, args}; the shell answers
// through __CORVALUNE_IPC__.settle(id, ok, text, code, detail, sentence) (text: the JSON value, or the error
// message; code and detail: a failure's code and the outside service's words, empty when it has none;
// sentence: the message's {key, args} as JSON text, empty when it has none) and delivers
// events through __CORVALUNE_IPC__.dispatch(event, payloadJson). Both globals are read-only.
(function () {
  'use strict';
  if (window.__CORVALUNE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvalune;
  if (!channel) return;
  // Kept from before any page script runs, so a page cannot reroute the bridge by replacing globals.
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const define = Object.defineProperty;

  const pending = new Map();   // call id -> {resolve, reject}
  const listeners = new Map(); // listener id -> {event, handler}
  // Call ids start at a random point, so an answer meant for the page before a reload cannot settle a
  // call of the page after it.
  let nextCallId = 1 + Math.floor(Math.random() * 2 ** 40);
  let nextListenerId = 1;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // What a call rejects with: the message a person reads and, for a failure a page acts on, its code
  // (and the outside service's own words); a message that carries a number or a name adds its sentence
  // ({key, args}), by which the page translates it. It reads as its message where a page turns it into text.
  function callError(message, code, detail, sentence) {
    const error = { message: String(message) };
    if (typeof code === 'string' && code) error.code = code;
    if (typeof detail === 'string' && detail) error.detail = detail;
    if (sentence && typeof sentence === 'object') error.sentence = sentence;
    define(error, 'toString', { value: () => error.message });
    return freeze(error);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      let message;
      try {
        message = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        reject(callError(errorText(error)));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        post(message);
      } catch (error) {
        pending.delete(id);
        reject(callError(errorText(error)));
      }
    });
  }

  function settle(id, ok, text, code, detail, sentence) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      let keyed = null;
      try {
        keyed = typeof sentence === 'string' && sentence ? parse(sentence) : null;
      } catch (error) {
        keyed = null; // the message alone still reads
      }
      call.reject(callError(text, code, detail, keyed));
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (error) {
      call.reject(callError('The shell sent an unreadable reply.'));
      return;
    }
    call.resolve(value);
  }

  function dispatch(event, payloadJson) {
    let payload;
    try {
      payload = parse(payloadJson);
    } catch (error) {
      return;
    }
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, payload });
      } catch (error) {
        console.error('[corvalune] event handler failed:', error);
      }
    }
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const name = String(event);
    // Registered before the shell knows of it, so no event sent after the subscription can be missed.
    const id = nextListenerId++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    let active = true;
    return function unlisten() {
      if (!active) return Promise.resolve();
      active = false;
      listeners.delete(id);
      return invoke('plugin:event|unlisten', { event: name, eventId: id }).then(() => undefined, () => undefined);
    };
  }

  // WebKit takes an element's tooltip only when the pointer moves: a title changed under a resting
  // pointer (the record button turning into Stop) would keep showing the old one. The shell is told,
  // and looks under the pointer again.
  const hovered = (node) => node instanceof Element && node.matches(':hover');
  let pointerNotePending = false;
  new MutationObserver((records) => {
    if (pointerNotePending) return;
    const changed = records.some((record) => record.oldValue !== record.target.getAttribute('title') && hovered(record.target));
    if (!changed) return;
    pointerNotePending = true;
    Promise.resolve().then(() => {
      pointerNotePending = false;
      try {
        post(stringify({ pointerTargetChanged: true }));
      } catch (error) {
        // The view is going away: nothing to look at.
      }
    });
  }).observe(document, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['title'] });

  Object.defineProperty(window, '__CORVALUNE_IPC__', {
    value: Object.freeze({ settle, dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__CORVALUNE__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
