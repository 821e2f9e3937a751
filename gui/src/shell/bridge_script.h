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

// The script runs once per document: if window.larkspan is already there it returns at once, so a
// second injection cannot replace the maps that hold listeners and waiting calls. The three window
// properties are defined without writable or configurable, which makes them fixed for the life of
// the document, and the two dispatchers also stay out of enumeration. Without the larkspan message
// handler, invoke rejects, while listen and the dispatchers still work. A C++ raw string holds the
// script, so its text must not contain the closing sequence of parenthesis, JS and double quote.
// Comments inside it are part of what the page receives.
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
    if (window.__larkspanStageStamp) window.__larkspanStageStamp('page-invoke', name);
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

  // A payload written {"state":{ / its members / }}, each member on a line of its own and the
  // elements of a list or map member each on a line of their own between the member's
  // opening line ("key":[ or "key":{) and its closing one, is read line by line: a line the
  // event's last payload read this way held too keeps the value read then, so an update that
  // changes one quote costs that quote, and the page can tell an unchanged element (or member)
  // by its identity. The shell may send such a payload as a delta against the last one: a
  // first line "#" and that one's number of lines, then each line either as itself or as a
  // reference to lines of the last one: "=i" (line i), "=i-j" (lines i to j), "~i" (line i
  // with its trailing comma added, or taken away). Anything else, or a line that does not read,
  // is read whole; a delta that does not fill in is refused. Values are never changed after
  // they are read: the page only reads them.
  const STATE_HEAD = '{"state":{', STATE_TAIL = '}}';
  // event -> {lines, parts, members, apart}: its last payload read by line; `apart` when no part,
  // origin or value of it stands at two of its lines.
  const kept = new Map();
  let reads = 0;           // marks what one read has handed over already

  // What a line other than the first and last is, read on its own: {form, key, value, comma,
  // line}. Forms: 'member' ("key":value, a member or a map's entry), 'value' (a list's
  // element), 'open' ("key":[ or "key":{; value '[' or '{'), 'close' (value ']' or '}').
  function partOf(line) {
    const comma = line.endsWith(',');
    const text = comma ? line.slice(0, -1) : line;
    if (text === ']' || text === '}') return { form: 'close', key: '', value: text, comma, line };
    const end = text.charAt(text.length - 1);
    if ((end === '[' || end === '{') && text.charAt(text.length - 2) === ':') {
      const key = JSON.parse(text.slice(0, -2));
      if (typeof key !== 'string') throw new Error('not a key');
      return { form: 'open', key, value: end, comma, line };
    }
    if (text.charAt(0) === '"') {
      let one;
      try {
        one = JSON.parse('{' + text + '}');
      } catch (e) {
        one = undefined;  // a string on its own: an element
      }
      if (one !== undefined) {
        const keys = Object.keys(one);
        if (keys.length !== 1) throw new Error('not one member');
        return { form: 'member', key: keys[0], value: one[keys[0]], comma, line };
      }
    }
    return { form: 'value', key: '', value: JSON.parse(text), comma, line };
  }

  // The part's value for this read; a value already handed over in it (a line sent twice) is
  // read again, so that no object stands in two places, as JSON.parse would have it.
  function valueOf(part, read) {
    const origin = part.origin || part;
    if (origin.seen !== read || typeof part.value !== 'object' || part.value === null) {
      origin.seen = read;
      return part.value;
    }
    return partOf(part.line).value;
  }

  // As JSON.parse makes it: an own member whatever its key. A plain store makes one for every
  // key but "__proto__", which would set the prototype instead, and costs far less than
  // defineProperty in a map of a thousand quotes.
  function define(object, key, value) {
    if (key === '__proto__') {
      Object.defineProperty(object, key, { value, enumerable: true, writable: true, configurable: true });
    } else {
      object[key] = value;
    }
  }

  // A list or map member of these elements; the very one read last time when its elements are.
  function container(list, elements, last, read) {
    if (last && last.list === list && last.elements.length === elements.length && last.seen !== read) {
      let same = true;
      for (let k = 0; same && k < elements.length; ++k) {
        const now = elements[k], was = last.elements[k];
        same = now.key === was.key && Object.is(now.value, was.value) &&
               !(typeof now.value === 'object' && now.value !== null && (now.origin || now).seen === read);
      }
      if (same) {
        for (const element of elements) (element.origin || element).seen = read;
        last.seen = read;
        return last.value;
      }
    }
    if (list) {
      const array = new Array(elements.length);
      for (let k = 0; k < elements.length; ++k) array[k] = valueOf(elements[k], read);
      return array;
    }
    const object = {};
    for (const element of elements) define(object, element.key, valueOf(element, read));
    return object;
  }

  // The state the parts of lines 1 to n - 2 make, checked as JSON.parse would; null when they
  // do not make one. `members` gets, per member key, what the next read compares with, and the
  // lines it took. `same(i, from, count)`, when given, tells whether lines i on are the last
  // payload's lines from on, count of them, through one reference: a list or map member whose
  // lines all are is the value read then, passed over without a look at its elements.
  function build(parts, n, last, members, read, same) {
    const state = {};
    let i = 1;
    while (i < n - 1) {
      const head = parts[i];
      let value, end = head;
      const was = same && head.form === 'open' && !head.comma && last ? last.get(head.key) : undefined;
      if (was !== undefined && was.start !== undefined && same(i, was.start, was.end - was.start + 1)) {
        const close = i + was.end - was.start;
        if (parts[close].comma !== (close + 1 < n - 1)) return null;
        members.set(head.key, { list: was.list, elements: was.elements, value: was.value, seen: read, start: i, end: close });
        define(state, head.key, was.value);
        i = close + 1;
        continue;
      }
      if (head.form === 'member') {
        value = valueOf(head, read);
        ++i;
      } else if (head.form === 'open' && !head.comma) {
        const list = head.value === '[';
        const form = list ? 'value' : 'member';
        const elements = [];
        for (++i; i < n - 1 && parts[i].form === form; ++i) elements.push(parts[i]);
        end = parts[i];
        if (i === n - 1 || end.form !== 'close' || end.value !== (list ? ']' : '}')) return null;
        for (let k = 0; k < elements.length; ++k) if (elements[k].comma !== (k + 1 < elements.length)) return null;
        value = container(list, elements, last && last.get(head.key), read);
        members.set(head.key, { list, elements, value, seen: read, start: i - elements.length - 1, end: i });
        ++i;
      } else {
        return null;
      }
      if (end.comma !== (i < n - 1)) return null;
      define(state, head.key, value);
    }
    return state;
  }

  // The lines and parts a delta stands for, against the last payload read, the indices of the
  // lines it sends as themselves, its references ({at, from, count}: lines at on are the last
  // payload's from on) and whether it takes no line of the last payload twice; null when it
  // does not fill in. A delta that takes the last payload's lines in order, each once (a quote,
  // an order changed, added or removed), is filled into the last payload's own arrays, at the
  // cost of what it changes: the last payload is not read again once a delta came.
  function fill(text, last) {
    const delta = text.split('\n');
    const count = last.lines.length;
    if (delta[0] !== '#' + count) return null;
    // Each line sent as itself or toggled: [line, part, at]; each reference; lines taken in order.
    const sent = [], refs = [];
    let at = 0, next = 0, ordered = true, once = true;
    const taken = [];
    const take = (from, to) => {
      if (from < next) ordered = false;
      next = Math.max(next, to + 1);
      taken.push([from, to]);
    };
    for (let d = 1; d < delta.length; ++d) {
      const line = delta[d];
      const mark = line.charAt(0);
      if (mark === '=') {
        const range = /^=(\d+)(?:-(\d+))?$/.exec(line);
        if (range === null) return null;
        const from = Number(range[1]), to = range[2] === undefined ? from : Number(range[2]);
        if (!(from <= to && to < count)) return null;
        take(from, to);
        refs.push({ at, from, count: to - from + 1 });
        at += to - from + 1;
      } else if (mark === '~') {
        const one = /^~(\d+)$/.exec(line);
        const k = one === null ? count : Number(one[1]);
        if (!(k < count) || !last.parts[k]) return null;
        take(k, k);
        const was = last.parts[k];
        const now = was.comma ? was.line.slice(0, -1) : was.line + ',';
        sent.push([now, { form: was.form, key: was.key, value: was.value, comma: !was.comma, line: now, origin: was.origin || was }, at++]);
      } else {
        sent.push([line, undefined, at++]);  // its part is read once the frame is known
      }
    }
    if (!ordered) {
      taken.sort((a, b) => a[0] - b[0]);
      for (let k = 1; once && k < taken.length; ++k) once = taken[k][0] > taken[k - 1][1];
    }
    const own = [];
    for (const [, part, k] of sent) if (part === undefined) own.push(k);
    if (ordered) {
      // In place: between two references, the lines the last payload had there give way to
      // those sent.
      const lines = last.lines, parts = last.parts;
      let out = 0, used = 0, s = 0;  // where the next line goes; the last payload's lines passed
      const put = (upTo, before) => {
        const first = s;
        while (s < sent.length && sent[s][2] < before) ++s;
        const given = s - first, dropped = upTo - used;
        if (given > dropped) {
          const extra = given - dropped, end = lines.length;
          lines.length = parts.length = end + extra;
          lines.copyWithin(out + given, out + dropped, end);
          parts.copyWithin(out + given, out + dropped, end);
        } else if (dropped > given) {
          lines.splice(out + given, dropped - given);
          parts.splice(out + given, dropped - given);
        }
        for (let k = 0; k < given; ++k) {
          lines[out + k] = sent[first + k][0];
          parts[out + k] = sent[first + k][1];
        }
        out += given;
      };
      for (const ref of refs) {
        put(ref.from, ref.at);
        out += ref.count;
        used = ref.from + ref.count;
      }
      put(count, Infinity);
      if (lines.length !== at) return null;
      return { lines, parts, own, refs, once };
    }
    const lines = new Array(at), parts = new Array(at);
    for (const ref of refs) {
      for (let k = 0; k < ref.count; ++k) {
        lines[ref.at + k] = last.lines[ref.from + k];
        parts[ref.at + k] = last.parts[ref.from + k];
      }
    }
    for (const [line, part, k] of sent) {
      lines[k] = line;
      parts[k] = part;
    }
    return { lines, parts, own, refs, once };
  }

  // same() for build: lines at on are the last payload's from on, count of them, through one
  // reference. Asked with at growing, as build reads.
  function sameThrough(refs) {
    let r = 0;
    return (at, from, count) => {
      while (r < refs.length && refs[r].at + refs[r].count <= at) ++r;
      const ref = refs[r];
      return ref !== undefined && ref.at <= at && at + count <= ref.at + ref.count && ref.from + (at - ref.at) === from;
    };
  }

  // The payload, or null when the text is not in that form (or a delta cannot be filled in).
  // A delta costs the lines it sends and the members they fall in: a member all of whose lines
  // it refers to, in one stretch, is the one read last time. That holds only while no part stands
  // at two lines (a reference twice, a line held twice by a whole payload), which would hand one
  // object over in two places; such a read looks at every line.
  function readByLine(event, text, delta) {
    const last = kept.get(event);
    let lines, parts, own = null, same = null, apart = true;
    if (delta) {
      if (last === undefined) return null;
      const filled = fill(text, last);
      if (filled === null) return null;
      ({ lines, parts, own } = filled);
      apart = last.apart && filled.once;
      if (apart) same = sameThrough(filled.refs);
    } else {
      lines = text.split('\n');
      parts = new Array(lines.length);
      if (last !== undefined) {
        // A line the last payload held too keeps what was read of it: the n-th of a text the
        // n-th there, so that no part stands at two lines. A line whose part was made from
        // another's (its comma toggled), or stands at another line too, is read again.
        const known = new Map(), held = new Set();
        for (let k = 1; k < last.lines.length - 1; ++k) {
          const part = last.parts[k];
          if (part.origin || held.has(part)) continue;
          held.add(part);
          const same = known.get(last.lines[k]);
          if (same === undefined) known.set(last.lines[k], { parts: [part], next: 0 });
          else same.parts.push(part);
        }
        for (let k = 1; k < lines.length - 1; ++k) {
          const same = known.get(lines[k]);
          if (same !== undefined && same.next < same.parts.length) parts[k] = same.parts[same.next++];
        }
      }
    }
    const n = lines.length;
    if (n < 2 || lines[0] !== STATE_HEAD || lines[n - 1] !== STATE_TAIL) return null;
    if (own !== null) {
      for (const k of own) if (k > 0 && k < n - 1) parts[k] = partOf(lines[k]);
    } else {
      for (let k = 1; k < n - 1; ++k) if (!parts[k]) parts[k] = partOf(lines[k]);
    }
    parts[0] = parts[n - 1] = null;
    const members = new Map();
    const state = build(parts, n, last && last.members, members, ++reads, same);
    if (state === null) return null;
    kept.set(event, { lines, parts, members, apart });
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
    kept.delete(event);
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
