// The page side of the bridge, injected at document start into the top frame so that it
// exists before the page's own scripts run. It defines window.larkspan.invoke and
// window.larkspan.listen, and the two dispatchers through which the shell delivers events
// and answers.
//
// A request goes out as {id, cmd, args} with the arguments as JSON text; the call waits
// under its id until the shell calls back with the id, whether it succeeded, and the
// result's JSON text or the error text. The ids carry a random prefix of this document, so
// an answer meant for a page since reloaded settles nothing here, and each call settles at
// most once. Values arrive as arguments, never as script text, so nothing the back end
// sends can ever be run as code.
#pragma once

namespace larkspan_shell {

inline constexpr const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.larkspan) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.larkspan;
  const listeners = new Map();
  const pending = new Map();
  const prefix = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(16)).join('') + ':';
  let counter = 0;

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!channel) return Promise.reject('The command bridge is not available');
    const name = String(cmd);
    const id = prefix + (++counter);
    return new Promise((resolve, reject) => {
      pending.set(id, { name, resolve, reject });
      try {
        channel.postMessage({ id, cmd: name, args: text });
      } catch (e) {
        pending.delete(id);
        reject((e && e.message) ? e.message : String(e));
      }
    });
  }

  function answer(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(text);
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      call.reject('Malformed answer to ' + call.name);
      return;
    }
    call.resolve(value);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    let entries = listeners.get(name);
    if (!entries) listeners.set(name, entries = new Set());
    const entry = { handler };
    entries.add(entry);
    return Promise.resolve(() => { entries.delete(entry); });
  }

  // A payload written {"state":{ / one member per line / }} (the state-update) is read line
  // by line: a line equal to the same line of the event's last payload keeps the value read
  // then, so an update that changes the quotes costs the quotes, and the page can tell an
  // unchanged member by its identity. The shell may send such a payload as a delta, with an
  // empty line for each line kept from the last one. Anything else, or a line that does not
  // read, is read whole. Values are never changed after they are read: the page only reads
  // them.
  const STATE_HEAD = '{"state":{';
  const lastLines = new Map();  // event -> {lines, values}

  // The payload, or null when the text is not in that form (or a delta cannot be filled in).
  function readByLine(event, text, delta) {
    const lines = text.split('\n');
    const n = lines.length;
    if (n < 3 || lines[0] !== STATE_HEAD || lines[n - 1] !== '}}') return null;
    const last = lastLines.get(event);
    const comparable = last !== undefined && last.lines.length === n;
    if (delta && !comparable) return null;
    const values = new Array(n);
    const state = {};
    for (let i = 1; i < n - 1; ++i) {
      let line = lines[i];
      if (delta && line === '') line = lines[i] = last.lines[i];
      if (comparable && last.lines[i] === line) {
        values[i] = last.values[i];
      } else {
        if (i < n - 2) {
          if (!line.endsWith(',')) return null;
          line = line.slice(0, -1);
        }
        const member = JSON.parse('{' + line + '}');
        const keys = Object.keys(member);
        if (keys.length !== 1) return null;
        values[i] = [keys[0], member[keys[0]]];
      }
      // As JSON.parse makes it: an own member whatever its key (even "__proto__").
      Object.defineProperty(state, values[i][0], { value: values[i][1], enumerable: true, writable: true, configurable: true });
    }
    lastLines.set(event, { lines, values });
    return { state };
  }

  // The payload, or undefined for a delta that cannot be filled in.
  function readPayload(event, text, delta) {
    try {
      const payload = readByLine(event, text, delta);
      if (payload !== null) return payload;
    } catch (e) {
      // read whole below
    }
    lastLines.delete(event);
    if (delta) return undefined;
    return JSON.parse(text);
  }

  // Read whether anyone listens or not, so that the copy a delta is filled in from is always
  // the last payload sent. False only for a delta that could not be filled in.
  function emit(event, payloadText, delta) {
    const entries = listeners.get(event);
    let payload;
    try {
      payload = readPayload(event, String(payloadText), delta === true);
    } catch (e) {
      console.error('larkspan: unreadable payload for ' + event);
      return true;
    }
    if (payload === undefined) return false;
    if (!entries || entries.size === 0) return true;
    for (const entry of Array.from(entries)) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return true;
  }

  Object.defineProperty(window, 'larkspan', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__larkspanEmit', { value: emit });
  Object.defineProperty(window, '__larkspanAnswer', { value: answer });
})();
)JS";

}  // namespace larkspan_shell
