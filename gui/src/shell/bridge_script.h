// The page side of the bridge, injected at document start into the top frame so that it
// exists before the page's own scripts run. It defines window.larkspan.invoke and
// window.larkspan.listen, and the dispatcher through which the shell delivers events.
//
// An answer travels as one string: "1" followed by the result's JSON text, or "0"
// followed by the error text. Keeping the value out of any script text means nothing the
// back end answers can ever be run as code.
#pragma once

namespace larkspan_shell {

inline constexpr const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.larkspan) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.larkspan;
  const listeners = new Map();

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!channel) return Promise.reject('The command bridge is not available');
    return channel.postMessage({ cmd: String(cmd), args: text }).then(
      (answer) => {
        if (typeof answer !== 'string' || answer.length === 0) throw 'Malformed answer to ' + cmd;
        if (answer[0] === '1') return JSON.parse(answer.slice(1));
        throw answer.slice(1);
      },
      (e) => { throw (e && e.message) ? e.message : String(e); });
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

  function emit(event, payloadText) {
    const entries = listeners.get(event);
    if (!entries || entries.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      console.error('larkspan: unreadable payload for ' + event);
      return;
    }
    for (const entry of Array.from(entries)) {
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, 'larkspan', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__larkspanEmit', { value: emit });
})();
)JS";

}  // namespace larkspan_shell
