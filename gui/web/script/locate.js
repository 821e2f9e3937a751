// The short-locate pane: its destinations, the request form, the quote on offer with its
// countdown (declined by itself when it runs out), and the current account's history of
// requests.

const Locate = (() => {
  const LOCATE_TICK_MS = 1000;
  const LOCATE_DONE_STATUSES = new Set(["ACCEPTED", "DECLINED", "EXPIRED", "FAILED"]);
  let paneOpen = false;
  let activeLocate = null;
  let history = []; // request ids, newest first
  const byId = new Map();
  let countdownTimer = null;
  // Requests the trader has accepted or declined: their quote is never declined automatically.
  const answered = new Set();
  // The account whose requests the history shows (null: none yet this session).
  let locateAccount = null;

  function setLocStatus(text) {
    $("loc-status").textContent = text;
  }

  function toggle() {
    paneOpen = !paneOpen;
    $("locate-pane").hidden = !paneOpen;
    $("locate-toggle").classList.toggle("active", paneOpen);
    if (paneOpen) $("loc-symbol").focus();
    else blurInside($("locate-pane"));
  }

  function destinationLabel(code) {
    return code.replace(/_/g, " ").replace(/SHORT LOCATE$/, "").trim();
  }

  function updateDestinations(codes) {
    const list = asArray(codes).map(String);
    const fragment = document.createDocumentFragment();
    for (const code of list) {
      const option = el("option", "", destinationLabel(code));
      option.value = code;
      fragment.appendChild(option);
    }
    $("loc-dest").replaceChildren(fragment);
    const shown = !$("locate-toggle").hidden;
    $("locate-toggle").hidden = list.length === 0;
    // An offer pushed before the destinations were known opens the pane now, as it would have.
    if (!shown && list.length > 0 && activeLocate !== null && !paneOpen) toggle();
  }

  async function handleRequestLocate() {
    const symbol = $("loc-symbol").value.trim().toUpperCase();
    const quantity = parseInt($("loc-qty").value, 10);
    const destination = $("loc-dest").value;
    if (symbol === "") return setLocStatus("Enter symbol");
    if (!(quantity > 0 && Number.isSafeInteger(quantity))) return setLocStatus("Enter quantity");
    if (destination === "") return setLocStatus("No destination");
    const button = $("loc-submit");
    button.disabled = true;
    setLocStatus("Requesting...");
    try {
      await invoke("request_short_locate", { symbol, quantity, destination });
      setLocStatus("Locate requested for " + symbol);
    } catch (err) {
      setLocStatus("Error: " + errorText(err));
    }
    button.disabled = false;
  }

  function onUpdate(request) {
    if (!isObject(request) || textOr(request.id, "") === "") return;
    const id = String(request.id);
    const known = byId.has(id);
    byId.set(id, request);
    if (!known) history.unshift(id);
    if (request.status === "QUOTED" && isObject(request.quote)) {
      activeLocate = request;
      showQuote(request);
    } else if (activeLocate !== null && String(activeLocate.id) === id) {
      activeLocate = null;
      hideQuote();
    }
    table.update(history, !known, new Set([id]));
    if (!paneOpen && !$("locate-toggle").hidden) toggle();
  }

  function showQuote(request) {
    const quote = request.quote;
    $("locate-quote").hidden = false;
    $("lq-symbol").textContent = textOr(request.symbol, "");
    $("lq-avail").textContent = grouped(quote.availableQuantity);
    $("lq-rate").textContent = dollars(quote.ratePerShare, 4);
    $("lq-total").textContent = dollars(quote.totalCost, 2);
    if (answered.has(String(request.id))) stopCountdown();
    else startCountdown(quote.expiresAt);
  }

  function hideQuote() {
    $("locate-quote").hidden = true;
    stopCountdown();
  }

  function startCountdown(expiresAt) {
    stopCountdown();
    if (expiresAt === null || expiresAt === undefined || expiresAt === "") return;
    const expiry = new Date(expiresAt).getTime();
    if (Number.isNaN(expiry)) return;
    const countdown = $("lq-countdown");
    const tick = () => {
      const remaining = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
      if (remaining > 0) {
        countdown.textContent = remaining + "s";
        countdown.className = remaining <= 10 ? "urgent" : remaining <= 30 ? "warning" : "";
        return;
      }
      countdown.textContent = "Expired";
      countdown.className = "urgent";
      stopCountdown();
      if (activeLocate === null) return;
      const id = String(activeLocate.id);
      if (!answered.has(id)) invoke("decline_short_locate", { locateId: id }).catch(() => {});
      activeLocate = null;
      hideQuote();
    };
    countdownTimer = setInterval(tick, LOCATE_TICK_MS);
    tick();
  }

  function stopCountdown() {
    if (countdownTimer === null) return;
    clearInterval(countdownTimer);
    countdownTimer = null;
  }

  // Accept or Decline of the quote shown. The countdown stops at the press, so the automatic
  // decline at expiry can never follow an accept; a failed answer lets it run again.
  async function answerLocate(command, buttonId, donePrefix, errorPrefix) {
    if (activeLocate === null) return;
    const id = String(activeLocate.id);
    const symbol = textOr(activeLocate.symbol, "");
    stopCountdown();
    answered.add(id);
    const button = $(buttonId);
    button.disabled = true;
    try {
      await invoke(command, { locateId: id });
      setLocStatus(donePrefix + symbol);
    } catch (err) {
      answered.delete(id);
      setLocStatus(errorPrefix + errorText(err));
      if (activeLocate !== null && String(activeLocate.id) === id) startCountdown(activeLocate.quote.expiresAt);
    }
    button.disabled = false;
  }

  function locateView(request) {
    const status = textOr(request.status, "?");
    let statusClass = "";
    if (status === "ACCEPTED") statusClass = "st-accepted";
    else if (status === "DECLINED" || status === "FAILED" || status === "EXPIRED") statusClass = "st-bad";
    else if (status === "QUOTED") statusClass = "st-quoted";
    return {
      className: LOCATE_DONE_STATUSES.has(status) ? "final" : "",
      cells: [
        [textOr(request.symbol, "?"), ""],
        [groupedNumber(num(request.requestedQuantity) === null ? 0 : request.requestedQuantity), "num"],
        [isObject(request.quote) ? dollars(request.quote.ratePerShare, 4) : "--", "num"],
        [status, statusClass],
        [timeOfDay(request.createdAt), ""],
      ],
      action: null,
    };
  }

  // The history keeps the newest request first, each row updated in place as its request moves
  // on.
  const table = new KeyedTable("locate-body", "locate-empty", null, null, (id) => locateView(byId.get(id)));

  // The history is the current account's: when the state names another account, it is drawn
  // afresh from that account's requests; the first account of a session takes those it lacks.
  function followAccount(state) {
    const account = state.current_account;
    const id = isObject(account) && textOr(account.id, "") !== "" ? String(account.id) : null;
    if (id === null || id === locateAccount) return;
    const fresh = locateAccount !== null;
    locateAccount = id;
    const requests = asArray(state.short_locate_requests).filter((r) => isObject(r) && textOr(r.id, "") !== "");
    if (fresh) {
      activeLocate = null;
      hideQuote();
      history = [];
      byId.clear();
    }
    for (const request of requests) {
      const key = String(request.id);
      if (!byId.has(key)) history.unshift(key);
      byId.set(key, request);
    }
    table.update(history, true, null);
  }

  function reset() {
    locateAccount = null;
    activeLocate = null;
    history = [];
    byId.clear();
    answered.clear();
    stopCountdown();
    $("locate-quote").hidden = true;
    table.clear();
    $("locate-toggle").hidden = true;
    if (paneOpen) toggle();
  }

  return {
    toggle,
    // The ids of the history's requests, newest first.
    requestIds: () => history,
    updateDestinations,
    onUpdate,
    followAccount,
    reset,
    wire() {
      $("locate-toggle").addEventListener("click", toggle);
      $("locate-close").addEventListener("click", toggle);
      $("loc-submit").addEventListener("click", handleRequestLocate);
      $("loc-symbol").addEventListener("keydown", (event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        if (!$("loc-submit").disabled) $("loc-submit").click();
      });
      $("lq-accept").addEventListener("click", () => answerLocate("accept_short_locate", "lq-accept", "Accepted ", "Accept error: "));
      $("lq-decline").addEventListener("click", () => answerLocate("decline_short_locate", "lq-decline", "Declined ", "Decline error: "));
    },
  };
})();
