// The session: whether the page is connected, the broker it is connected to, and the flows that
// begin, end, refresh and switch it; the connected look of the toolbar and the mark of a view
// that is not live.

const Session = (() => {
  // The start of the back end's status for a connection that ended without the trader asking.
  const LOST_STATUS_PREFIX = "Connection lost: ";

  let connected = false;
  let currentBrokerLabel = brokerLabel("dxtrade");

  function brokerLabel(type) {
    if (type === "dxtrade") return "dxTrade";
    if (type === "ibkr") return "IBKR";
    return String(type);
  }

  // The view drawn is the last one known, not live: the connection was lost, or a fetch failed.
  // It stays on screen, marked, until a live session draws it again.
  function markNotLive(on, why = "") {
    document.body.classList.toggle("not-live", on);
    const mark = $("view-mark");
    mark.hidden = !on;
    mark.title = on ? why : "";
  }

  // A status that the back end gives a connection it did not end on the trader's asking.
  function isLostStatus(status) {
    return typeof status === "string" && status.startsWith(LOST_STATUS_PREFIX);
  }

  function showConnectedLook(isConnected) {
    SelectList.close();
    $("status-dot").className = isConnected ? "connected" : "disconnected";
    const button = $("connect-btn");
    button.textContent = isConnected ? "Disconnect" : "Connect";
    button.className = isConnected ? "connected" : "";
    $("order-bar").classList.toggle("hidden", !isConnected);
    $("account-select").hidden = !isConnected;
  }

  // Connected: the status names the session's broker (set where the session began, never from
  // the form's selector, which the trader may have changed without saving). Not connected: the
  // back end's text, which tells a lost connection and its reason from a disconnect.
  function onConnectionStatus(payload) {
    const wasConnected = connected;
    connected = isObject(payload) && payload.connected === true;
    // A session that begins or ends takes the quotes of the one before with it.
    if (connected !== wasConnected) OrderBar.endQuotes();
    if (connected) {
      Status.set(currentBrokerLabel);
    } else {
      Status.set(isObject(payload) ? textOr(payload.status, "Disconnected") : "Disconnected");
    }
    showConnectedLook(connected);
    $("connect-btn").disabled = false;
    if (connected) {
      markNotLive(false);
      return;
    }
    Status.showOrderLogProblem(null);  // the session's log is over with it
    Status.setOrderBar("");
    // A lost connection leaves the account as it was last seen, marked; a disconnect clears it.
    if (isObject(payload) && isLostStatus(payload.status)) {
      markNotLive(true, payload.status);
      Locate.reset();
      return;
    }
    markNotLive(false);
    Account.clear();
    Locate.reset();
    $("last-update").textContent = "--";
  }

  async function connect() {
    const button = $("connect-btn");
    button.disabled = true;
    // A new session: orders kept from one whose connection was lost are not shown as current,
    // and no quote of it prices anything.
    OrderHistory.start();
    OrderBar.endQuotes();
    try {
      const config = await invoke("get_config");
      const type = isObject(config) && textOr(config.broker_type, "") !== "" ? String(config.broker_type) : "dxtrade";
      Config.setBroker(type);
      currentBrokerLabel = brokerLabel(type);
      Status.set("Connecting to " + currentBrokerLabel + "\u2026");
      await invoke("connect");
    } catch (err) {
      Status.set("Error: " + errorText(err));
      button.disabled = false;
      return;
    }
    invoke("get_short_locate_destinations").then(
      (codes) => {
        if (Array.isArray(codes) && codes.length > 0) Locate.updateDestinations(codes);
      },
      () => {},
    );
  }

  async function disconnect() {
    const button = $("connect-btn");
    button.disabled = true;
    OrderHistory.start();
    try {
      await invoke("disconnect");
    } catch (err) {
      Status.set("Error: " + errorText(err));
    }
    button.disabled = false;
  }

  async function refresh() {
    Status.set("Refreshing\u2026");
    try {
      await invoke("refresh");
      Status.set("Refreshed");
      if (connected) markNotLive(false);
    } catch (err) {
      // The back end says which of its requests failed ("Refresh failed: …").
      const text = errorText(err);
      Status.set(text.startsWith("Refresh failed: ") ? text : "Refresh error: " + text);
      // What was fetched before stays; it is not what the broker holds now.
      if (connected) markNotLive(true, text);
    }
  }

  async function onAccountSelected() {
    const id = $("account-select").value;
    if (id === "") return;
    OrderHistory.start();
    Status.set("Switching\u2026");
    try {
      await invoke("switch_account", { accountId: id });
    } catch (err) {
      Status.set("Switch failed: " + errorText(err));
      // The session stays on its account: the selector says so at once, not at the next state.
      const current = Account.currentAccountId();
      if (current !== null) $("account-select").value = current;
    }
  }

  // Start-up: the broker of the configuration, and the session the back end may already hold
  // (the page was reloaded), from get_state's answer.
  function resume(answer) {
    if (isObject(answer) && answer.connected === true && isObject(answer.state)) {
      connected = true;
      Status.set(currentBrokerLabel);
      showConnectedLook(true);
      Account.drawState(answer.state);
      Status.showOrderLogProblem(answer.order_log_problem);
    } else if (isObject(answer) && isObject(answer.state) && isLostStatus(answer.state.status)) {
      // Reloaded after the connection was lost: the last known view, marked, as before.
      Status.set(answer.state.status);
      markNotLive(true, answer.state.status);
      Account.drawState(answer.state);
    }
  }

  return {
    isConnected: () => connected,
    // The broker the status names while connected.
    brokerName: () => currentBrokerLabel,
    onConnectionStatus,
    connect,
    disconnect,
    refresh,
    resume,
    // The broker the next session's status names.
    setBroker(type) {
      currentBrokerLabel = brokerLabel(type);
    },
    wire() {
      $("connect-btn").addEventListener("click", () => (connected ? disconnect() : connect()));
      $("account-select").addEventListener("change", onAccountSelected);
    },
  };
})();
