// The order bar: its symbol and the lookup of it, the quote line and the borrow badge, the
// price filled from a quote, the session's quotes, and the orders it and the tables' buttons
// send (place, close a position, cancel).

const OrderBar = (() => {
  const SYMBOL_LOOKUP_DELAY_MS = 350;
  let symbolTimer = null;
  // The session's quotes by symbol, and the prices object last copied into them.
  const currentPrices = new Map();
  let currentPricesFrom = null;
  // What the quote line shows: its prices as written, the first node it was given, which of its
  // prices it has (its shape) and their text nodes. A state whose quote for the symbol did not
  // change leaves the line alone; one that changed prices but not the shape rewrites only those.
  let quoteLineShown = { text: "", first: null, shape: "", texts: [] };
  // The instruments list the index was made from, and each symbol's first instrument in it by
  // index. A list that kept the symbols of its first elements (the same objects, most often) and
  // maybe grew only indexes what it gained.
  let instrumentsIndexed = null;
  let instrumentAt = new Map();
  // The price the page last wrote into the order bar from a quote: its symbol, its side and the
  // text written ("" while the symbol's quote is awaited). null once the trader types a price.
  let quotePrice = null;

  // The order bar's symbol as orders, hotkeys and the quote line use it.
  function symbol() {
    return $("ob-symbol").value.trim().toUpperCase();
  }

  function getOrderSide() {
    return $("ob-buy").classList.contains("active") ? "BUY" : "SELL";
  }

  function setSide(side) {
    $("ob-buy").classList.toggle("active", side === "BUY");
    $("ob-sell").classList.toggle("active", side !== "BUY");
  }

  function onOrderTypeChange() {
    $("ob-price").disabled = $("ob-type").value !== "LIMIT";
  }

  async function placeOrder() {
    followQuotePrice();
    const symbolText = symbol();
    const side = getOrderSide();
    const orderType = $("ob-type").value;
    const quantity = parseFloat($("ob-qty").value);
    const price = orderType === "LIMIT" ? parseFloat($("ob-price").value) : null;
    const tif = $("ob-tif").value;
    if (symbolText === "") return Status.setOrderBar("Enter symbol");
    if (!(quantity > 0 && Number.isFinite(quantity))) return Status.setOrderBar("Enter quantity");
    if (orderType === "LIMIT" && !(price > 0 && Number.isFinite(price))) return Status.setOrderBar("Enter price");
    const send = $("ob-send");
    const seen = Status.rejectionsShown();
    // The order goes out before anything is written: the status line measures itself, which
    // makes the engine lay out whatever drawing is pending first.
    const placed = invoke("place_order", { symbol: symbolText, side, orderType, quantity, price, tif });
    Status.setOrderBar("Sending...");
    send.disabled = true;
    try {
      await placed;
      Status.setOrderBarUnlessRejected(seen, "Order sent");
    } catch (err) {
      Status.setOrderBar("Error: " + errorText(err));
    }
    send.disabled = false;
  }

  function onSymbolInput() {
    followQuotePrice();
    if (symbolTimer !== null) {
      clearTimeout(symbolTimer);
      symbolTimer = null;
    }
    const query = $("ob-symbol").value.trim();
    if (query === "") {
      $("ob-symbol-name").textContent = "";
      return;
    }
    symbolTimer = setTimeout(() => {
      symbolTimer = null;
      lookupSymbol(query);
    }, SYMBOL_LOOKUP_DELAY_MS);
  }

  function onSymbolKeyDown(event) {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const query = $("ob-symbol").value.trim();
    if (query !== "") lookupSymbol(query);
  }

  // Answers come back in any order: one for a symbol the field no longer holds is dropped, so it
  // cannot show (or subscribe) another symbol than the one orders would go to.
  async function lookupSymbol(query) {
    const stillTyped = () => symbol() === query.toUpperCase();
    let info;
    try {
      info = await invoke("search_symbol", { query });
    } catch (err) {
      if (!stillTyped()) return;
      $("ob-symbol-name").textContent = "";
      // The line may still show the symbol the field held before: only this one's quote stays.
      updateQuoteDisplay(query.toUpperCase());
      return;
    }
    if (!stillTyped()) return;
    if (!isObject(info)) {
      $("ob-symbol-name").textContent = "";
      setBorrowBadge(null);
      showQuoteLine(null);
      return;
    }
    const found = textOr(info.symbol, query.toUpperCase());
    updateSymbolDisplay(found, info.description, info.borrow_status);
    if (Session.isConnected()) invoke("subscribe_quotes", { symbols: [found] }).catch(() => {});
  }

  function setBorrowBadge(status) {
    const badge = $("ob-borrow");
    if (status === null || status === undefined || status === "") {
      setText(badge, "");
      setClass(badge, "");
      return;
    }
    setText(badge, String(status));
    setClass(badge, status === "ETB" ? "etb" : "htb");
  }

  function updateSymbolDisplay(shown, description, borrowStatus) {
    $("ob-symbol-name").textContent = textOr(description, shown);
    setBorrowBadge(borrowStatus);
    updateQuoteDisplay(shown);
  }

  function updateQuoteDisplay(of) {
    const quote = quoteFor(of);
    showQuoteLine(quote ? [num(quote.bid), num(quote.ask), num(quote.last)] : null);
  }

  // prices: [bid, ask, last], each a number or null; null (or all three null) empties the line.
  function showQuoteLine(prices) {
    const line = $("ob-quote");
    const [bid, ask, last] = prices ?? [null, null, null];
    const text = bid === null && ask === null && last === null ? "" : [bid, ask, last].map((p) => (p === null ? "-" : p.toFixed(2))).join(" ");
    const shape = [bid, ask, last].map((p) => (p === null ? "0" : "1")).join("");
    // The texts of the line's prices, in its order.
    const written = [];
    if (bid !== null) written.push(bid.toFixed(2));
    if (ask !== null) written.push(ask.toFixed(2));
    if (last !== null) written.push("Last: " + last.toFixed(2));
    if (line.firstChild === quoteLineShown.first) {
      if (text === quoteLineShown.text) return;
      if (shape === quoteLineShown.shape) {
        // A quote a frame: new nodes would cost the engine their style and a layout of the bar.
        quoteLineShown.texts.forEach((node, i) => {
          if (node.data !== written[i]) node.data = written[i];
        });
        quoteLineShown.text = text;
        return;
      }
    }
    const fragment = document.createDocumentFragment();
    const texts = [];
    const price = (className) => {
      const span = el("span", className, written[texts.length]);
      texts.push(span.firstChild);
      return span;
    };
    if (bid !== null) fragment.appendChild(price("bid"));
    if (bid !== null && ask !== null) fragment.appendChild(el("span", "sep", " / "));
    if (ask !== null) fragment.appendChild(price("ask"));
    if (last !== null) {
      const lastLine = el("div", "last-line");
      lastLine.appendChild(price("last"));
      fragment.appendChild(lastLine);
    }
    quoteLineShown = { text, first: fragment.firstChild, shape, texts };
    line.replaceChildren(fragment);
  }

  function instrumentSymbol(instrument) {
    return isObject(instrument) && typeof instrument.symbol === "string" ? instrument.symbol : null;
  }

  function instrumentFor(instruments, of) {
    if (instruments !== instrumentsIndexed) {
      const before = instrumentsIndexed;
      let kept = Array.isArray(before) && instruments.length >= before.length;
      for (let i = 0; kept && i < before.length; ++i) {
        if (instruments[i] !== before[i] && instrumentSymbol(instruments[i]) !== instrumentSymbol(before[i])) kept = false;
      }
      if (!kept) instrumentAt = new Map();
      for (let i = kept ? before.length : 0; i < instruments.length; ++i) {
        const s = instrumentSymbol(instruments[i]);
        if (s !== null && !instrumentAt.has(s)) instrumentAt.set(s, i);
      }
      instrumentsIndexed = instruments;
    }
    const at = instrumentAt.get(of);
    return at === undefined ? undefined : instruments[at];
  }

  // The badge from the instruments of a state: ETB when either easy-to-borrow flag says so.
  function updateBorrowFromInstruments(instruments, of) {
    const instrument = instrumentFor(instruments, of);
    if (!instrument || !isObject(instrument.additionalFields)) return;
    const fields = instrument.additionalFields;
    const easy = fields.VELOCITY_EASY_TO_BORROW === "true" || fields.VISION_EASY_TO_BORROW === "true";
    setBorrowBadge(easy ? "ETB" : "HTB");
  }

  // The prices of a state into currentPrices: a quote handed over as the same object as before
  // costs an identity check.
  function takePrices(prices) {
    if (prices === currentPricesFrom) return;
    currentPricesFrom = prices;
    for (const of in prices) {
      if (!Object.hasOwn(prices, of)) continue;
      const quote = prices[of];
      if (currentPrices.get(of) !== quote) currentPrices.set(of, quote);
    }
  }

  // What the order bar takes of a state: its quotes, and the badge of the bar's symbol.
  function followState(state) {
    const shown = symbol();
    if (isObject(state.prices)) {
      takePrices(state.prices);
      if (shown !== "" && currentPrices.has(shown)) {
        updateQuoteDisplay(shown);
        fillAwaitedPrice(shown);
      }
    }
    if (Array.isArray(state.instruments) && shown !== "") updateBorrowFromInstruments(state.instruments, shown);
  }

  function quoteFor(of) {
    const quote = currentPrices.get(of);
    return isObject(quote) ? quote : null;
  }

  // The quote's bid or ask when present and not 0, else its last price; none unless positive.
  function quoteSide(quote, field) {
    const primary = num(quote[field]);
    const value = primary !== null && primary !== 0 ? primary : num(quote.last);
    return value !== null && value > 0 ? value : null;
  }

  function limitPrice(of, side, offset) {
    const quote = quoteFor(of);
    if (quote === null) return null;
    const off = num(offset) === null ? 0 : offset;
    const base = quoteSide(quote, side === "BUY" ? "bid" : "ask");
    if (base === null) return null;
    const price = side === "BUY" ? base + off : base - off;
    return Math.round(price * 100) / 100;
  }

  function positionSide(of) {
    return Account.positionQuantity(of) > 0 ? "SELL" : "BUY";
  }

  // The side's price from the symbol's own quote, as the field shows it; "" without one.
  function quotePriceText(of, side) {
    const quote = of === "" ? null : quoteFor(of);
    const price = quote === null ? null : quoteSide(quote, side === "BUY" ? "ask" : "bid");
    return price === null ? "" : price.toFixed(2);
  }

  function autoFillPrice(side) {
    const of = symbol();
    if (of === "") return;
    const text = quotePriceText(of, side);
    if (text === "") return;
    $("ob-price").value = text;
    quotePrice = { symbol: of, side, text };
  }

  // A price filled from a quote belongs to that quote's symbol: when the symbol changes it is
  // filled again from the new symbol's quote, or emptied until that quote comes.
  function followQuotePrice() {
    if (quotePrice === null) return;
    const field = $("ob-price");
    if (field.value !== quotePrice.text) {
      quotePrice = null;
      return;
    }
    const of = symbol();
    if (of === quotePrice.symbol) return;
    const text = quotePriceText(of, quotePrice.side);
    field.value = text;
    quotePrice = { symbol: of, side: quotePrice.side, text };
  }

  // The awaited quote of the symbol whose price was emptied has come.
  function fillAwaitedPrice(of) {
    if (quotePrice === null || quotePrice.text !== "" || quotePrice.symbol !== of) return;
    const field = $("ob-price");
    if (field.value !== "") {
      quotePrice = null;
      return;
    }
    const text = quotePriceText(of, quotePrice.side);
    field.value = text;
    quotePrice.text = text;
  }

  // The quotes of a session that ended or is replaced: none is shown, kept or left in the price.
  function endQuotes() {
    currentPrices.clear();
    currentPricesFrom = null;
    showQuoteLine(null);
    if (quotePrice !== null && $("ob-price").value === quotePrice.text) $("ob-price").value = "";
    quotePrice = null;
  }

  function fillQtyFromBP(fraction) {
    const of = symbol();
    if (of === "") return Status.setOrderBar("Enter symbol first");
    const metrics = Account.metrics();
    const power = isObject(metrics) ? num(metrics.stockBuyingPower) : null;
    if (power === null || power <= 0) return Status.setOrderBar("No buying power data");
    const quote = quoteFor(of);
    const price = quote === null ? null : quoteSide(quote, "ask");
    if (price === null) return Status.setOrderBar("No price data");
    const quantity = Math.floor((power * fraction) / price);
    if (quantity <= 0) return Status.setOrderBar("Qty too small");
    $("ob-qty").value = String(quantity);
    Status.setOrderBar(Math.round(fraction * 100) + "% BP = " + quantity + " shares @ $" + price.toFixed(2));
  }

  async function closePosition(of) {
    const side = Account.positionQuantity(of.toUpperCase()) > 0 ? "SELL" : "BUY";
    const price = limitPrice(of, side, 0.05);
    const seen = Status.rejectionsShown();
    try {
      await invoke("close_symbol_position", { symbol: of, fraction: 1.0, price });
      Status.setOrderBarUnlessRejected(seen, "Closed " + of);
    } catch (err) {
      Status.setOrderBar("Close error: " + errorText(err));
    }
  }

  async function cancelOrder(chainId) {
    try {
      await invoke("cancel_order", { orderChainId: chainId });
    } catch (err) {
      Status.setOrderBar("Cancel error: " + errorText(err));
    }
  }

  return {
    symbol,
    side: getOrderSide,
    setSide,
    autoFillPrice,
    limitPrice,
    positionSide,
    fillQtyFromBP,
    closePosition,
    cancelOrder,
    followState,
    endQuotes,
    wire() {
      $("ob-buy").addEventListener("click", () => setSide("BUY"));
      $("ob-sell").addEventListener("click", () => setSide("SELL"));
      $("ob-type").addEventListener("change", onOrderTypeChange);
      $("ob-send").addEventListener("click", placeOrder);
      $("ob-symbol").addEventListener("input", onSymbolInput);
      $("ob-symbol").addEventListener("keydown", onSymbolKeyDown);
    },
  };
})();
