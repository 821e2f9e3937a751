// The session's order history as the orders table shows it: the orders kept by key across the
// states that replace one another, one account's only, sorted newest first, with the realised
// P&L of each closing order. No DOM: the orders table (account.js) draws what this answers.

const OrderHistory = (() => {
  const FINAL_STATUSES = new Set(["FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"]);
  const ORDER_KEY_FIELDS = ["orderChainId", "orderId"];
  // The fields of an order that its row and the realised P&L read.
  const DRAWN_ORDER_FIELDS = [
    "orderChainId", "instrument", "side", "type", "status", "quantity", "limitPrice", "averagePrice",
    "filledQuantity", "transactionTime", "issueTime", "rejectReason",
  ];

  // Order key -> order, in order of first appearance.
  let sessionOrders = new Map();
  // The account whose states filled sessionOrders (null: none yet).
  let historyAccount = null;
  // The history list last merged whole, and the history it went into: an element handed over
  // again in its place is in that history already.
  let historyFrom = { list: null, into: null };
  // What the orders table was drawn from: the history it read, each key's place of first
  // appearance in it, the keys newest first, the keys of each instrument oldest first (for the
  // P&L), and the realised P&L by key. A new history (after a disconnect or an account switch)
  // starts over.
  let ordersDrawn = { history: null, arrival: new Map(), newestFirst: [], byInstrument: new Map(), pnl: new Map() };

  function isFinal(order) {
    return FINAL_STATUSES.has(order.status);
  }

  // The key an order is kept under in the session history: its chain id, else its order id.
  function orderKey(order) {
    if (!isObject(order)) return null;
    for (const field of ORDER_KEY_FIELDS) {
      const v = order[field];
      if (v !== null && v !== undefined && v !== "") return String(v);
    }
    return null;
  }

  function orderTime(order) {
    return textOr(order.transactionTime, textOr(order.issueTime, ""));
  }

  function sameDrawnFields(a, b) {
    for (const field of DRAWN_ORDER_FIELDS) if (a[field] !== b[field]) return false;
    return firstLegEffect(a) === firstLegEffect(b);
  }

  // Why the broker refused the order ("" when it did not say).
  function rejectReason(order) {
    return textOr(order.rejectReason, "");
  }

  // Merges a state's orders into the session history. Answers the keys whose drawn fields
  // changed, each with the order it held before this state (undefined for a new key), in order
  // of first appearance, and the last reject reason that an order carries now and did not before
  // ("" when none). An order handed over again as the same object costs an identity check.
  // `whole`: the list is the back end's whole history, which the page mirrors; a kept key it no
  // longer holds means the back end started its history afresh, and so does the page.
  function mergeOrders(orders, whole) {
    const list = asArray(orders);
    const before = whole && historyFrom.into === sessionOrders ? historyFrom.list : null;
    let merged = mergeInto(list, before);
    if (whole && sessionOrders.size > merged.keyed) {
      sessionOrders = new Map();
      merged = mergeInto(list, null);
    }
    historyFrom = whole ? { list, into: sessionOrders } : { list: null, into: null };
    return merged;
  }

  function mergeInto(list, merged) {
    const changes = new Map();
    let rejected = "";
    let keyed = 0;
    for (let i = 0; i < list.length; ++i) {
      const order = list[i];
      if (merged !== null && merged[i] === order && order !== undefined) {
        ++keyed;
        continue;
      }
      const key = orderKey(order);
      if (key === null) continue;
      ++keyed;
      const before = sessionOrders.get(key);
      if (before === order) continue;
      sessionOrders.set(key, order);
      const reason = rejectReason(order);
      if (reason !== "" && (before === undefined || rejectReason(before) !== reason)) rejected = reason;
      if (before !== undefined && sameDrawnFields(before, order)) continue;
      if (!changes.has(key)) changes.set(key, before);
    }
    return { changes, rejected, keyed };
  }

  // Session orders by time text with the locale's collation. Newest first puts orders without a
  // time last; oldest first (for the P&L) compares them as the empty text. Equal times keep the
  // order of first appearance, as a stable sort of the history does.
  function newestFirst(a, b) {
    if (a === "" || b === "") return (a === "" ? 1 : 0) - (b === "" ? 1 : 0);
    return compareText(b, a);
  }

  function oldestFirst(a, b) {
    return compareText(a, b);
  }

  // The realised P&L matches the fills of one instrument: an order takes part under its
  // instrument's text, an order without one never does.
  function pnlGroup(order) {
    const instrument = order.instrument;
    return instrument === null || instrument === undefined || instrument === "" ? null : String(instrument);
  }

  function firstLegEffect(order) {
    const legs = asArray(order.legs);
    return isObject(legs[0]) ? legs[0].positionEffect : undefined;
  }

  function absFilled(order) {
    const n = num(order.filledQuantity);
    return n === null ? 0 : Math.abs(n);
  }

  // A final fill with a price and a quantity, opening or closing as the first leg says.
  function fillEffect(order) {
    if (pnlGroup(order) === null) return null;
    if (num(order.averagePrice) === null || absFilled(order) === 0 || !isFinal(order)) return null;
    const effect = firstLegEffect(order);
    return effect === "OPENING" || effect === "CLOSING" ? effect : null;
  }

  // Realised profit and loss of each closing order, first in first out against the opening fills
  // of the same instrument that came before it in time. Takes the keys oldest first (of one
  // instrument or of several) and returns order key -> value.
  function computeRealisedPnl(oldestFirstKeys, history) {
    const openLots = new Map();
    const pnlByChain = new Map();
    for (const key of oldestFirstKeys) {
      const order = history.get(key);
      const effect = fillEffect(order);
      if (effect === null) continue;
      const instrument = String(order.instrument);
      const price = order.averagePrice;
      if (effect === "OPENING") {
        if (!openLots.has(instrument)) openLots.set(instrument, []);
        openLots.get(instrument).push({ price, remaining: absFilled(order) });
        continue;
      }
      const lots = openLots.get(instrument);
      if (!lots || lots.length === 0) continue;
      let left = absFilled(order);
      let total = 0;
      while (left > 0 && lots.length > 0) {
        const lot = lots[0];
        const matched = Math.min(left, lot.remaining);
        total += order.side === "BUY" ? (lot.price - price) * matched : (price - lot.price) * matched;
        left -= matched;
        lot.remaining -= matched;
        if (lot.remaining <= 0.0001) lots.shift();
      }
      pnlByChain.set(key, total);
    }
    return pnlByChain;
  }

  function orderView(order, pnl) {
    const final = isFinal(order);
    const chain = order.orderChainId;
    const pnlCell =
      pnl === undefined
        ? ["--", "num"]
        : [(pnl >= 0 ? "+" : "") + pnl.toFixed(2), "num pnl " + (pnl >= 0 ? "positive" : "negative")];
    return {
      className: final ? "final" : "",
      cells: [
        [textOr(order.instrument, "?"), ""],
        [textOr(order.side, "?"), order.side === "BUY" ? "buy" : "sell"],
        [textOr(order.type, "?"), ""],
        [Math.abs(num(order.quantity) === null ? 0 : order.quantity).toFixed(1), "num"],
        [money(order.limitPrice), "num"],
        [money(order.averagePrice), "num"],
        pnlCell,
        [textOr(order.status, "?"), "", rejectReason(order)],
        [timeOfDay(orderTime(order)), ""],
      ],
      action: chain !== null && chain !== undefined && chain !== "" && !final ? String(chain) : null,
    };
  }

  // More changed orders than this in one state sort the history afresh rather than one by one.
  function ordersResortAt(size) {
    return Math.max(64, size >> 3);
  }

  // Orders by time, ties by first appearance: the order a stable sort of the history gives.
  function orderRank(compare) {
    const { history, arrival } = ordersDrawn;
    return (a, b) => compare(orderTime(history.get(a)), orderTime(history.get(b))) || arrival.get(a) - arrival.get(b);
  }

  // Puts a key where the sort puts it, by binary search in keys already in that order.
  function insertSorted(keys, key, rank) {
    let lo = 0;
    let hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (rank(key, keys[mid]) < 0) hi = mid;
      else lo = mid + 1;
    }
    keys.splice(lo, 0, key);
  }

  function removeKey(keys, key) {
    const at = keys.indexOf(key);
    if (at >= 0) keys.splice(at, 1);
  }

  function instrumentKeys(group) {
    let keys = ordersDrawn.byInstrument.get(group);
    if (keys === undefined) ordersDrawn.byInstrument.set(group, (keys = []));
    return keys;
  }

  // The P&L of one instrument again; answers the keys whose value changed.
  function repriceInstrument(group, changed) {
    const keys = ordersDrawn.byInstrument.get(group) ?? [];
    if (keys.length === 0) ordersDrawn.byInstrument.delete(group);
    const pnl = room.computeRealisedPnl(keys, ordersDrawn.history);
    for (const key of keys) {
      const value = pnl.get(key);
      if (ordersDrawn.pnl.get(key) === value) continue;
      changed.add(key);
      if (value === undefined) ordersDrawn.pnl.delete(key);
      else ordersDrawn.pnl.set(key, value);
    }
  }

  // The whole history sorted and priced afresh.
  function redrawAllOrders() {
    const history = sessionOrders;
    const arrival = new Map();
    for (const key of history.keys()) arrival.set(key, arrival.size);
    // In order of first appearance, which the stable sorts keep among equal times.
    const entries = [];
    for (const [key, order] of history) entries.push({ key, time: orderTime(order), group: pnlGroup(order) });
    const newest = [...entries].sort((a, b) => newestFirst(a.time, b.time)).map((e) => e.key);
    ordersDrawn = { history, arrival, newestFirst: newest, byInstrument: new Map(), pnl: new Map() };
    for (const { key, group } of entries.sort((a, b) => oldestFirst(a.time, b.time))) {
      if (group !== null) instrumentKeys(group).push(key);
    }
    for (const keys of ordersDrawn.byInstrument.values()) {
      for (const [key, value] of room.computeRealisedPnl(keys, history)) ordersDrawn.pnl.set(key, value);
    }
  }

  // A few changed orders placed and priced one by one: an order whose time or instrument changed
  // leaves its places, every order to place goes in by binary search among those in place, and
  // only the instruments of changed orders are priced again. Answers whether rows moved, and the
  // keys whose row changed.
  function redrawChangedOrders(changes) {
    const { history, arrival, newestFirst: newest } = ordersDrawn;
    const changed = new Set();
    const toSort = [];
    const toGroup = [];
    const groups = new Set();
    for (const [key, before] of changes) {
      changed.add(key);
      const order = history.get(key);
      const group = pnlGroup(order);
      if (group !== null) groups.add(group);
      if (before === undefined) {
        arrival.set(key, arrival.size);
        toSort.push(key);
        if (group !== null) toGroup.push([key, group]);
        continue;
      }
      const retimed = orderTime(before) !== orderTime(order);
      const groupBefore = pnlGroup(before);
      if (groupBefore !== null) groups.add(groupBefore);
      if (retimed) {
        removeKey(newest, key);
        toSort.push(key);
      }
      if (retimed || groupBefore !== group) {
        if (groupBefore !== null) removeKey(instrumentKeys(groupBefore), key);
        if (group !== null) toGroup.push([key, group]);
      }
      if (group === null) ordersDrawn.pnl.delete(key);
    }
    for (const key of toSort) insertSorted(newest, key, orderRank(newestFirst));
    const oldest = orderRank(oldestFirst);
    for (const [key, group] of toGroup) insertSorted(instrumentKeys(group), key, oldest);
    for (const group of groups) repriceInstrument(group, changed);
    return { reordered: toSort.length > 0, changed };
  }

  const room = {
    // A new history: after a disconnect, for a new session, when the trader picks another account.
    start() {
      sessionOrders = new Map();
      historyAccount = null;
    },
    // The history holds one account's orders only. The old account's states go on arriving while
    // a switch runs (the back end is still on it), so the first state of another account starts
    // the history afresh; an id of null (a state that names no account) cannot tell, and is
    // merged.
    followAccount(id) {
      if (id === null) return;
      if (historyAccount !== null && historyAccount !== id) sessionOrders = new Map();
      historyAccount = id;
    },
    // Whether the drawn keys are those of the history that goes on.
    isDrawn: () => ordersDrawn.history === sessionOrders,
    // Folds a state's orders into the history (see mergeOrders) and answers what the table draws:
    // the keys newest first, whether rows were added, removed or moved, the keys whose row
    // changed (null: any), and the reject reason to say ("" for none; the first state of a
    // history, what the broker already held, says none). The sort and the P&L follow the changed
    // orders only: the whole history is sorted afresh only when it is new or most of it changed.
    fold(orders, whole) {
      const { changes, rejected } = mergeOrders(orders, whole);
      const goesOn = ordersDrawn.history === sessionOrders;
      const said = goesOn ? rejected : "";
      if (!goesOn || changes.size > ordersResortAt(sessionOrders.size)) {
        redrawAllOrders();
        return { keys: ordersDrawn.newestFirst, reordered: true, changed: null, rejected: said };
      }
      const { reordered, changed } = redrawChangedOrders(changes);
      return { keys: ordersDrawn.newestFirst, reordered, changed, rejected: said };
    },
    // The row of a drawn key.
    view: (key) => orderView(ordersDrawn.history.get(key), ordersDrawn.pnl.get(key)),
    // The keys drawn, newest first, and the order kept under a key.
    drawnKeys: () => ordersDrawn.newestFirst,
    order: (key) => sessionOrders.get(key),
    // Called through the room, so that a test can count the orders the P&L walks.
    computeRealisedPnl,
  };
  return room;
})();
