// The account view: the metrics, the positions and orders tables (and the handle between
// them), the account's line and selector, the update stamp, and the state-update that feeds
// them. What the keys and the order bar read of a state (positions, metrics) is kept here too.

const Account = (() => {
  const UPDATE_STAMP_DELAY_MS = 1000;
  const MIN_SHARE = 0.15;

  // The current account of the last state drawn.
  let currentAccountId = null;
  let currentMetrics = null;
  // The quantity of the last position of each symbol of the last state, the positions list it
  // was made from, and the index of each symbol's position in it.
  let cachedPositions = new Map();
  let cachedPositionsFrom = null;
  let cachedPositionAt = new Map();
  // The accounts list of the last state, its options' ids and labels (an unchanged list is not
  // read again), and those of the options in the selector.
  let accountIdsFrom = null;
  let accountIds = "";
  let accountIdList = "";
  let updatePending = false;
  let drag = null;

  // A figure the broker did not give (or gave as unknown) is "--", never a 0 that looks real.
  function setMetricPl(id, value) {
    const node = $(id);
    if (num(value) === null) {
      setText(node, "--");
      setClass(node, "metric-value");
      return;
    }
    setText(node, value.toFixed(2));
    setClass(node, "metric-value " + (value >= 0 ? "positive" : "negative"));
  }

  function updateMetrics(metrics) {
    if (!isObject(metrics)) {
      for (const id of ["m-equity", "m-bp", "m-openpl", "m-dayrpl", "m-margin"]) setText($(id), "--");
      setClass($("m-dayrpl"), "metric-value");
      setClass($("m-openpl"), "metric-value");
      return;
    }
    setText($("m-equity"), money(metrics.equity));
    setText($("m-bp"), money(metrics.stockBuyingPower));
    setText($("m-margin"), money(metrics.initialMargin));
    setMetricPl("m-dayrpl", metrics.dayClosedPl);
    setMetricPl("m-openpl", metrics.openPl);
  }

  // The symbol a position's row shows.
  function positionSymbol(p) {
    const key = isObject(p.positionKey) ? p.positionKey : {};
    return textOr(p.symbol, textOr(key.positionCode, "?"));
  }

  function samePositionRow(a, b) {
    return a.quantity === b.quantity && a.cost === b.cost && a.costBasis === b.costBasis;
  }

  function positionView(p, symbol) {
    const quantity = num(p.quantity) === null ? 0 : p.quantity;
    return {
      className: "",
      cells: [
        [symbol, ""],
        [quantity.toFixed(1), "num " + (quantity >= 0 ? "positive" : "negative")],
        [money(p.cost), "num"],
        [money(p.costBasis), "num"],
      ],
      action: quantity !== 0 ? symbol : null,
    };
  }

  // The positions list the table was drawn from: its row key at each index (null for an element
  // that is no position), and each key's position and shown symbol.
  function noPositionsShown() {
    return { list: null, keyAt: [], keys: [], byKey: new Map() };
  }
  let positionsShown = noPositionsShown();

  const positionsTable = new KeyedTable(
    "positions-body",
    "positions-empty",
    "pos-count",
    { className: "btn-close", text: "Close", onClick: (symbol) => OrderBar.closePosition(symbol) },
    (key) => {
      const shown = positionsShown.byKey.get(key);
      return positionView(shown.position, shown.symbol);
    },
  );

  function clearPositions() {
    positionsTable.clear();
    positionsShown = noPositionsShown();
  }

  // Rows keyed by the symbol shown and how often it was shown before, so a repeated symbol has
  // a row of its own. A list of the same length whose changed elements show the same symbols
  // keeps every key: only those elements are looked at.
  function updatePositions(positions) {
    if (positions !== undefined && positions === positionsTable.source) return;
    const list = asArray(positions);
    const before = positionsShown;
    const diff = changedIndices(list, before.list);
    const sameKeys =
      diff !== null &&
      diff.every((i) => {
        const [p, old] = [list[i], before.list[i]];
        return isObject(p) ? isObject(old) && positionSymbol(p) === positionSymbol(old) : before.keyAt[i] === null;
      });
    const changed = new Set();
    if (sameKeys) {
      for (const i of diff) {
        const key = before.keyAt[i];
        if (key === null) continue;
        const shown = before.byKey.get(key);
        if (!samePositionRow(shown.position, list[i])) changed.add(key);
        before.byKey.set(key, { position: list[i], symbol: shown.symbol });
      }
      before.list = list;
      positionsTable.update(before.keys, false, changed);
    } else {
      const shown = { list, keyAt: [], keys: [], byKey: new Map() };
      const seen = new Map();
      for (const p of list) {
        if (!isObject(p)) {
          shown.keyAt.push(null);
          continue;
        }
        const symbol = positionSymbol(p);
        const repeat = seen.get(symbol) ?? 0;
        seen.set(symbol, repeat + 1);
        const key = repeat + "\u0000" + symbol;
        shown.keyAt.push(key);
        shown.keys.push(key);
        shown.byKey.set(key, { position: p, symbol });
        const old = before.byKey.get(key);
        if (old === undefined || (old.position !== p && !samePositionRow(old.position, p))) changed.add(key);
      }
      const reordered = shown.keys.length !== before.keys.length || shown.keys.some((key, i) => key !== before.keys[i]);
      positionsShown = shown;
      positionsTable.update(shown.keys, reordered, changed);
    }
    positionsTable.source = positions;
  }

  const ordersTable = new KeyedTable(
    "orders-body",
    "orders-empty",
    "ord-count",
    { className: "btn-cancel", text: "Cancel", onClick: (chainId) => OrderBar.cancelOrder(chainId) },
    (key) => OrderHistory.view(key),
  );

  // The rows drawn follow what the history answers changed; a reject reason that arrives says on
  // the order bar why the order was refused.
  function updateOrders(orders, whole = false) {
    if (orders !== undefined && orders === ordersTable.source && OrderHistory.isDrawn()) return;
    const { keys, reordered, changed, rejected } = OrderHistory.fold(orders, whole);
    if (rejected !== "") Status.showRejection(rejected);
    ordersTable.update(keys, reordered, changed);
    ordersTable.source = orders;
  }

  function updateAccountInfo(account) {
    if (!isObject(account)) return;
    const parts = [];
    if (textOr(account.accountCode, "") !== "") parts.push(String(account.accountCode));
    parts.push(account.paperMoney === true ? "Paper" : "Live");
    const types = asArray(account.tradeAssetTypes);
    if (types.length > 0) parts.push(types.map(String).join("/"));
    if (textOr(account.currency, "") !== "") parts.push(String(account.currency));
    setText($("account-desc"), parts.join(MIDDLE_DOT));
  }

  function accountOptionLabel(account) {
    const parts = [String(account.id), textOr(account.accountCode, ""), account.paperMoney === true ? "Paper" : "Live"];
    return parts.filter((p) => p !== "").join(MIDDLE_DOT);
  }

  // The options are made again when an id or a label changed: an account the broker now reports
  // live must not go on reading "Paper".
  function updateAccountSelect(accounts, current) {
    const list = asArray(accounts).filter(isObject);
    if (list.length === 0) return;
    const select = $("account-select");
    if (accounts !== accountIdsFrom) {
      accountIdsFrom = accounts;
      accountIds = JSON.stringify(list.map((a) => [String(a.id), accountOptionLabel(a)]));
    }
    const ids = accountIds;
    if (ids !== accountIdList) {
      const fragment = document.createDocumentFragment();
      for (const account of list) {
        const option = el("option");
        option.value = String(account.id);
        option.textContent = accountOptionLabel(account);
        fragment.appendChild(option);
      }
      select.replaceChildren(fragment);
      accountIdList = ids;
    }
    if (isObject(current) && select.value !== String(current.id)) select.value = String(current.id);
  }

  // The history holds one account's orders only (see OrderHistory.followAccount).
  function followAccount(account) {
    const id = isObject(account) && textOr(account.id, "") !== "" ? String(account.id) : null;
    if (id === null) return;
    OrderHistory.followAccount(id);
    currentAccountId = id;
  }

  // Draws the parts of a state that start-up and every state-update draw alike.
  function drawState(state) {
    followAccount(state.current_account);
    updateMetrics(state.metrics);
    updatePositions(state.positions);
    // The back end's history of the session's orders, which outlives the lists that replace one
    // another in `orders` (and states folded on their way here, and a reload); a state without
    // one has its orders merged into the page's.
    if (Array.isArray(state.order_history)) updateOrders(state.order_history, true);
    else updateOrders(state.orders);
    updateAccountInfo(state.current_account);
    updateAccountSelect(state.accounts, state.current_account);
    Locate.followAccount(state);
  }

  function scheduleUpdateStamp() {
    if (updatePending) return;
    updatePending = true;
    setTimeout(() => {
      $("last-update").textContent = "Updated: " + clockTime(new Date());
      updatePending = false;
    }, UPDATE_STAMP_DELAY_MS);
  }

  // A position's symbol as cachedPositions keys it ("" for none).
  function cachedSymbol(p) {
    return isObject(p) ? textOr(p.symbol, "") : "";
  }

  function cachedQuantity(p) {
    return num(p.quantity) === null ? 0 : p.quantity;
  }

  // cachedPositions from a state's positions: the quantity of the last position of each symbol.
  // A list whose changed elements keep their symbols changes only their quantities.
  function cachePositions(list) {
    if (list === cachedPositionsFrom) return;
    const before = cachedPositionsFrom;
    const diff = changedIndices(list, before);
    cachedPositionsFrom = list;
    if (diff !== null && diff.every((i) => cachedSymbol(list[i]) === cachedSymbol(before[i]))) {
      for (const i of diff) {
        const symbol = cachedSymbol(list[i]);
        if (symbol !== "" && cachedPositionAt.get(symbol) === i) cachedPositions.set(symbol, cachedQuantity(list[i]));
      }
      return;
    }
    cachedPositions = new Map();
    cachedPositionAt = new Map();
    list.forEach((p, i) => {
      const symbol = cachedSymbol(p);
      if (symbol === "") return;
      cachedPositions.set(symbol, cachedQuantity(p));
      cachedPositionAt.set(symbol, i);
    });
  }

  // The data of a state is taken at once, for the keys that read it; what is drawn follows.
  function onStateUpdate(payload) {
    const state = isObject(payload) ? payload.state : null;
    if (!isObject(state)) return;
    if (isObject(state.metrics)) currentMetrics = state.metrics;
    if (Array.isArray(state.positions)) cachePositions(state.positions);
    drawState(state);
    OrderBar.followState(state);
    scheduleUpdateStamp();
  }

  // A disconnect clears the account from the page.
  function clear() {
    $("account-select").replaceChildren();
    accountIdList = "";
    $("account-desc").textContent = "";
    updateMetrics(null);
    clearPositions();
    ordersTable.clear();
  }

  // Drag-resize between the positions and orders tables.
  function onResizeStart(event) {
    event.preventDefault();
    const main = $("main-area");
    const handle = $("resize-handle");
    const style = getComputedStyle(main);
    const inner = main.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    const usable = inner - handle.offsetHeight;
    if (!(usable > 0)) return;
    drag = {
      startY: event.clientY,
      usable,
      positions: $("positions-section").getBoundingClientRect().height / usable,
      orders: $("orders-section").getBoundingClientRect().height / usable,
    };
    handle.classList.add("dragging");
    document.body.classList.add("resizing");
  }

  function onResizeMove(event) {
    if (drag === null) return;
    const delta = (event.clientY - drag.startY) / drag.usable;
    let positions = drag.positions + delta;
    let orders = drag.orders - delta;
    if (positions < MIN_SHARE) {
      positions = MIN_SHARE;
      orders = 1 - MIN_SHARE;
    }
    if (orders < MIN_SHARE) {
      orders = MIN_SHARE;
      positions = 1 - MIN_SHARE;
    }
    $("positions-section").style.flex = String(positions) + " 1 0px";
    $("orders-section").style.flex = String(orders) + " 1 0px";
  }

  function onResizeEnd() {
    if (drag === null) return;
    drag = null;
    $("resize-handle").classList.remove("dragging");
    document.body.classList.remove("resizing");
  }

  return {
    onStateUpdate,
    drawState,
    clear,
    currentAccountId: () => currentAccountId,
    metrics: () => currentMetrics,
    // The quantity of the symbol's position in the last state (undefined: none).
    positionQuantity: (symbol) => cachedPositions.get(symbol),
    wireResize() {
      $("resize-handle").addEventListener("mousedown", onResizeStart);
      document.addEventListener("mousemove", onResizeMove);
      document.addEventListener("mouseup", onResizeEnd);
    },
  };
})();
