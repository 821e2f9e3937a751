// Small builders for the back end's records, as the page receives them.

export function appState(parts = {}) {
  return {
    current_account: null,
    accounts: [],
    metrics: null,
    positions: [],
    orders: [],
    instruments: [],
    prices: {},
    connected: true,
    status: "Connected",
    short_locate_requests: [],
    ...parts,
  };
}

export function account(id, parts = {}) {
  return { id, accountCode: null, paperMoney: true, cashType: null, tradeAssetTypes: null, currency: null, ...parts };
}

// A final fill: key is its chain id; effect "OPENING" or "CLOSING"; time as minutes past 14:00.
export function fill(key, { instrument = "AAPL", side = "BUY", effect = "OPENING", price, qty, minute = 0, status = "FILLED" }) {
  const time = `2024-03-01T14:${String(minute).padStart(2, "0")}:00Z`;
  return {
    orderChainId: key,
    orderId: `${key}-1`,
    instrument,
    side,
    type: "LIMIT",
    status,
    quantity: qty,
    limitPrice: price,
    averagePrice: price,
    filledQuantity: qty,
    transactionTime: time,
    legs: [{ positionEffect: effect }],
  };
}

export function position(symbol, quantity, parts = {}) {
  return { symbol, quantity, cost: 1000, costBasis: 10, positionKey: { instrumentId: "1", positionCode: `P-${symbol}` }, ...parts };
}

// Seeded random choices, deterministic so that a failing seed can be replayed.
export function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  const pick = (list) => list[below(list.length)];
  return { next, below, pick, chance: (p) => next() < p };
}
