// The keys: the trader's hotkey bindings and the orders they send, the app's own keys, and the
// auto-repeat of a held key, which never acts again.

const Keys = (() => {
  const ACTION_LABELS = {
    limit_buy: "Limit Buy",
    limit_sell: "Limit Sell",
    market_buy: "Market Buy",
    market_sell: "Market Sell",
    close_position: "Close Position",
    close_half: "Close Half",
    fill_half_bp: "50% Buying Power",
    fill_full_bp: "100% Buying Power",
  };
  const NON_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);

  let hotkeyMap = new Map();
  // Keys held down, by code, with whether their first press had its default prevented. An
  // auto-repeat of a held key never acts again: a held hotkey would otherwise send an order per
  // repeat. It keeps the first press's default, so a held b does not type into the field it
  // focused.
  const heldKeys = new Map();

  async function load() {
    try {
      const bindings = await invoke("get_hotkeys");
      const map = new Map();
      for (const binding of asArray(bindings)) {
        if (isObject(binding) && typeof binding.key === "string") map.set(binding.key, binding);
      }
      hotkeyMap = map;
    } catch (err) {
      console.error("Failed to load hotkeys:", errorText(err));
    }
  }

  // A binding's quantity or offset; absent and 0 both mean not set.
  function bindingNumber(value) {
    const n = num(value);
    return n === null || n === 0 ? null : n;
  }

  function normalizeKeyEvent(event) {
    const key = event.key;
    if (typeof key !== "string" || key === "" || ["Control", "Alt", "Shift", "Meta"].includes(key)) return null;
    const parts = [];
    if (event.ctrlKey) parts.push("Ctrl");
    if (event.altKey) parts.push("Alt");
    if (event.shiftKey) parts.push("Shift");
    parts.push(/^[a-zA-Z]$/.test(key) ? key.toUpperCase() : key);
    return parts.join("+");
  }

  function isTypingTarget(node) {
    if (!node || typeof node.tagName !== "string") return false;
    if (node.tagName === "TEXTAREA" || node.tagName === "SELECT") return true;
    if (node.tagName === "INPUT") return !NON_TEXT_INPUTS.has(node.type);
    return node.isContentEditable === true;
  }

  async function dispatchHotkey(binding) {
    const symbol = OrderBar.symbol();
    if (symbol === "") return Status.setOrderBar("Enter symbol first");
    if (!Session.isConnected()) return Status.setOrderBar("Not connected");
    const action = binding.action;
    const offset = bindingNumber(binding.price_offset);
    try {
      switch (action) {
        case "close_position":
        case "close_half": {
          const half = action === "close_half";
          const side = OrderBar.positionSide(symbol);
          const price = OrderBar.limitPrice(symbol, side, offset);
          const seen = Status.rejectionsShown();
          // Sent before the status is written, as below.
          const closed = invoke("close_symbol_position", { symbol, fraction: half ? 0.5 : 1.0, price });
          Status.setOrderBar((half ? "Closing half " : "Closing ") + symbol + (price === null ? "" : " @ " + price) + "...");
          await closed;
          Status.setOrderBarUnlessRejected(seen, (half ? "Closed half " : "Closed ") + symbol);
          break;
        }
        case "limit_buy":
        case "limit_sell":
        case "market_buy":
        case "market_sell": {
          const buy = action.endsWith("_buy");
          const limit = action.startsWith("limit_");
          const side = buy ? "BUY" : "SELL";
          let quantity = bindingNumber(binding.quantity);
          if (quantity === null) {
            const typed = parseFloat($("ob-qty").value);
            quantity = Number.isFinite(typed) ? typed : 0;
          }
          if (quantity <= 0) return Status.setOrderBar("No quantity");
          let price = null;
          if (limit) {
            price = OrderBar.limitPrice(symbol, side, offset);
            if (price === null) return Status.setOrderBar("No price data");
          }
          const what = " " + quantity + " " + symbol + (limit ? " @ " + price : "");
          const seen = Status.rejectionsShown();
          // The order goes out before the status is written: writing it lays out whatever
          // drawing is pending, and a hotkey's order must not wait for that.
          const placed = invoke("place_order", { symbol, side, orderType: limit ? "LIMIT" : "MARKET", quantity, price, tif: "DAY" });
          Status.setOrderBar((buy ? "Buying" : "Selling") + what + "...");
          await placed;
          Status.setOrderBarUnlessRejected(seen, (buy ? "Bought" : "Sold") + what);
          break;
        }
        case "fill_half_bp":
          OrderBar.fillQtyFromBP(0.5);
          break;
        case "fill_full_bp":
          OrderBar.fillQtyFromBP(1.0);
          break;
        default:
          Status.setOrderBar("Unknown action: " + String(action));
      }
    } catch (err) {
      Status.setOrderBar("Error: " + errorText(err));
    }
  }

  function onKeyDown(event) {
    if (event.repeat) {
      if (heldKeys.get(event.code) === true) event.preventDefault();
      return;
    }
    handleKeyPress(event);
    heldKeys.set(event.code, event.defaultPrevented);
  }

  function onKeyUp(event) {
    heldKeys.delete(event.code);
  }

  // Enter and Space activate what has the focus (a button clicks, a field's Enter submits or
  // looks up), and the web view does it again on every auto-repeat: a held Enter on SEND or
  // Close would send an order per repeat. Their repeats do nothing, stopped on their way down to
  // the focused element, before its own handlers; Space still repeats into a text field, where
  // it types.
  function onActivationRepeat(event) {
    if (!event.repeat) return;
    if (event.key === "Enter" || (event.key === " " && !isTypingTarget(document.activeElement))) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }

  function handleKeyPress(event) {
    if (Splash.isOpen()) return;
    if (event.key === "Escape") {
      event.preventDefault();
      if (Config.shownOrOpening()) Config.close();
      else Config.open();
      return;
    }
    if (event.ctrlKey && event.key === "w") {
      event.preventDefault();
      invoke("close_window").catch(() => {});
      return;
    }
    if (Config.isOpen() || isTypingTarget(document.activeElement)) return;
    const keyText = normalizeKeyEvent(event);
    if (keyText !== null && hotkeyMap.has(keyText)) {
      event.preventDefault();
      dispatchHotkey(hotkeyMap.get(keyText));
      return;
    }
    const connected = Session.isConnected();
    const connectIdle = !$("connect-btn").disabled;
    switch (event.key) {
      case "?":
        event.preventDefault();
        Splash.show();
        break;
      case "t":
        event.preventDefault();
        Theme.cycle();
        break;
      case "c":
        // The key does what the button does, and the button is disabled while a connect runs.
        if (!connected && connectIdle) Session.connect();
        break;
      case "d":
        if (connected && connectIdle) Session.disconnect();
        break;
      case "b":
      case "s":
        if (!connected) break;
        event.preventDefault();
        OrderBar.setSide(event.key === "b" ? "BUY" : "SELL");
        OrderBar.autoFillPrice(event.key === "b" ? "BUY" : "SELL");
        $("ob-symbol").focus();
        break;
      case "l":
        if (!connected) break;
        event.preventDefault();
        Locate.toggle();
        break;
      case "r":
        if (!connected) break;
        event.preventDefault();
        Session.refresh();
        break;
    }
  }

  return {
    load,
    normalizeKeyEvent,
    // The keys bound.
    bound: () => [...hotkeyMap.keys()],
    // The trading column of the splash: [key, label] of each binding.
    splashRows() {
      const rows = [];
      for (const [key, binding] of hotkeyMap) {
        const label = ACTION_LABELS[binding.action] ?? String(binding.action);
        const quantity = bindingNumber(binding.quantity);
        rows.push([key, quantity === null ? label : label + " (" + quantity + ")"]);
      }
      return rows;
    },
    // Enter and Space repeats go first, before any other key handler.
    wireRepeats() {
      document.addEventListener("keydown", onActivationRepeat, true);
    },
    wire() {
      document.addEventListener("keydown", onKeyDown);
      document.addEventListener("keyup", onKeyUp);
      window.addEventListener("blur", () => heldKeys.clear());
    },
  };
})();
