/*
 * Turns the fields of one framed TWS message into a typed reply. decode_message reads the message
 * id, peeks the id the reply is routed by, then hands the remaining fields to the decoder for that
 * message and wraps its result as an Incoming. The decoders share no state beyond the FieldReader
 * passed in, whose position moves with each read or skip. The order and number of reads is
 * therefore the wire format itself: one skip too many or too few shifts every later field. The
 * enum text functions at the end translate sides and times in force to and from TWS's words.
 */
#include "ibkr/tws/decode.h"

#include <cfloat>

#include "ibkr/tws/server_versions.h"
#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

namespace {

// For quantities where a missing value may pass as 0. decode_position does not use it, because
// there a missing quantity must be an error.
double decimal_or_zero(FieldReader& r) { return r.decimal().value_or(0.0); }

// clang-format off
// One order condition inside an open order: its type, then the fields of its kind.
void skip_condition(FieldReader& r) {
  int type = r.int32();
  // Stays -1 for a type the switch does not list, which keeps "unknown" apart from any real field
  // count.
  int fields = -1;
  switch (type) {
    case 1: fields = 6; break;  // price: connector, isMore, price, conId, exchange, triggerMethod
    case 3: fields = 3; break;  // time: connector, isMore, time
    case 4: fields = 3; break;  // margin: connector, isMore, percent
    case 5: fields = 4; break;  // execution: connector, secType, exchange, symbol
    case 6: fields = 5; break;  // volume: connector, isMore, volume, conId, exchange
    case 7: fields = 5; break;  // percent change: connector, isMore, changePercent, conId, exchange
  }
  // The sign is tested before the cast, since -1 as a size_t would be an enormous skip. An unknown
  // type has to fail the message: its length is unknown, so nothing after it could be located. The
  // ok() test keeps a type that could not be read from being reported as an unknown one.
  if (fields >= 0) r.skip(static_cast<std::size_t>(fields));
  else if (r.ok()) r.fail(strfmt("unknown order condition type {}", type));
}

// clang-format on

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Some servers send 0 where TWS leaves a price of an order empty. A price the
// order type does not have is no price; a market order has no limit whatever
// the field says.
void drop_unset_prices(OpenOrder& o) {
  // A view into o.order_type, valid here because only the prices are changed below.
  const std::string_view type = o.order_type;
  // A type can have both prices: "STP LMT" contains "LMT" and starts with "STP", so both of its
  // prices are kept even at 0. "STP" alone loses a limit of 0 but keeps its aux price, and "LMT"
  // does the reverse.
  const bool has_limit = contains(type, "LMT") || contains(type, "LIMIT") || type == "LIT" || type == "LOC";
  const bool has_stop = type.starts_with("STP") || type.starts_with("TRAIL") || type == "MIT" || type == "LIT";
  // An empty optional never equals 0.0, so an absent price simply stays absent. A nonzero limit on
  // a type not recognised here is kept; only "MKT" drops its limit whatever the value.
  if (type == "MKT" || (!has_limit && o.limit_price == 0.0)) o.limit_price.reset();
  if (!has_stop && o.aux_price == 0.0) o.aux_price.reset();
}

}  // namespace

// Splits the comma-separated list by hand so that empty parts vanish. An empty list succeeds with
// no accounts.
TwsResult<ManagedAccounts> decode_managed_accounts(FieldReader& r) {
  r.skip();  // version
  std::string list = r.text();
  ManagedAccounts m;
  std::size_t start = 0;
  // With "A,,B," the parts start at 0, 2, 3 and 5. "A" and "B" are kept, while the parts at 2 and
  // 5 have end == start and are passed over. The last start equals the size, 5, which <= still
  // admits; the next, 6, ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) m.accounts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return r.finish(std::move(m));
}

TwsResult<NextValidId> decode_next_valid_id(FieldReader& r) {
  r.skip();  // version
  NextValidId m;
  m.order_id = r.int32();
  return r.finish(m);
}

TwsResult<PositionRow> decode_position(FieldReader& r) {
  // Kept rather than skipped, because the version decides below whether the trading class and the
  // average cost are on the wire.
  int v = r.int32();
  PositionRow p;
  p.account = r.text();
  p.contract.con_id = r.int32();
  p.contract.symbol = r.text();
  p.contract.sec_type = r.text();
  r.skip();   // lastTradeDateOrContractMonth
  r.skip();   // strike
  r.skip(2);  // right, multiplier
  p.contract.exchange = r.text();
  p.contract.currency = r.text();
  p.contract.local_symbol = r.text();
  if (v >= 2) r.skip();  // tradingClass
  // A row without a quantity cannot be shown, and dropped it would look like no position.
  if (auto quantity = r.decimal())
    p.position = *quantity;
  else if (r.ok())
    r.fail("the position has no quantity");
  // Below version 3 the field is not read and the average cost keeps its default of 0, which then
  // does not mean a free position.
  if (v >= 3) p.average_cost = r.number();
  return r.finish(std::move(p));
}

TwsResult<PositionEnd> decode_position_end(FieldReader& r) {
  // The end marker carries no data the client needs; its arrival is the information.
  r.skip();  // version
  return r.finish(PositionEnd{});
}

TwsResult<AccountSummaryRow> decode_account_summary(FieldReader& r) {
  r.skip();  // version
  AccountSummaryRow s;
  s.req_id = r.int32();
  s.account = r.text();
  s.tag = r.text();
  s.value = r.text();
  s.currency = r.text();
  return r.finish(std::move(s));
}

TwsResult<AccountSummaryEnd> decode_account_summary_end(FieldReader& r) {
  r.skip();  // version
  AccountSummaryEnd e;
  e.req_id = r.int32();
  return r.finish(e);
}

// Walks the longest layout here. Two version numbers steer it: v, the message's own version, and
// sv, the server's. Several fields that callers never see are still read into locals, because
// their value decides how many fields follow.
TwsResult<OpenOrder> decode_open_order(FieldReader& r, int sv) {
  // From kOrderContainer on, the message has no version field and the server version stands in for
  // it. At 100 or more it passes every v test below, the highest of which is 34, so the newest
  // form of each of those parts is expected. Reading a version there would swallow the order id.
  const int v = sv < ver::kOrderContainer ? r.int32() : sv;
  OpenOrder o;
  o.order_id = r.int32();

  // Contract.
  o.contract.con_id = r.int32();
  o.contract.symbol = r.text();
  o.contract.sec_type = r.text();
  r.skip();               // lastTradeDateOrContractMonth
  r.skip();               // strike
  r.skip();               // right
  if (v >= 32) r.skip();  // multiplier
  o.contract.exchange = r.text();
  o.contract.currency = r.text();
  o.contract.local_symbol = r.text();
  if (v >= 32) r.skip();  // tradingClass

  // Order.
  std::string action = r.text();
  // Parsed only after a good read, so a message that ended early is not reported as an unknown
  // action. An unknown side fails the whole order, as keeping the default would show it as a buy.
  // The quoted text is cut to 20 characters to keep the error short.
  if (r.ok()) {
    auto a = parse_action(action);
    if (!a)
      r.fail(strfmt("unknown order action '{}'", action.substr(0, 20)));
    else
      o.action = *a;
  }
  o.total_quantity = decimal_or_zero(r);
  o.order_type = r.text();
  // Both prices are provisional until drop_unset_prices runs at the end, where a 0 may turn into
  // no price.
  o.limit_price = r.optional_number();
  o.aux_price = r.optional_number();
  // Unlike the action, an unknown time in force does not fail the order: it becomes Day.
  o.tif = parse_tif(r.text());
  r.skip();  // ocaGroup
  o.account = r.text();
  r.skip();  // openClose
  r.skip();  // origin
  r.skip();  // orderRef
  o.client_id = r.int32();
  o.perm_id = r.int64();
  r.skip();                                     // outsideRth
  r.skip();                                     // hidden
  r.skip();                                     // discretionaryAmt
  r.skip();                                     // goodAfterTime
  r.skip();                                     // sharesAllocation
  r.skip(3);                                    // faGroup, faMethod, faPercentage
  if (sv < ver::kFaProfileDesupport) r.skip();  // faProfile
  if (sv >= ver::kModelsSupport) r.skip();      // modelCode
  r.skip();                                     // goodTillDate
  r.skip();                                     // rule80A
  r.skip();                                     // percentOffset
  r.skip();                                     // settlingFirm
  r.skip();                                     // shortSaleSlot
  r.skip();                                     // designatedLocation
  if (v >= 23) r.skip();                        // exemptCode
  r.skip();                                     // auctionStrategy
  r.skip(5);                                    // startingPrice .. stockRangeUpper
  r.skip();                                     // displaySize
  r.skip(3);                                    // blockOrder, sweepToFill, allOrNone
  r.skip();                                     // minQty
  r.skip();                                     // ocaType
  r.skip(3);                                    // eTradeOnly, firmQuoteOnly, nbboPriceCap
  r.skip();                                     // parentId
  r.skip();                                     // triggerMethod
  r.skip();                                     // volatility
  r.skip();                                     // volatilityType
  // Read, not skipped, because a non-empty text announces further fields. With such a text,
  // versions 27 to 30 add four fields and version 31 and up add eight; with an empty one none are
  // sent.
  std::string dn_type = r.text();               // deltaNeutralOrderType
  r.skip();                                     // deltaNeutralAuxPrice
  if (v >= 27 && !dn_type.empty()) r.skip(4);   // conId, settlingFirm, clearingAccount, clearingIntent
  if (v >= 31 && !dn_type.empty()) r.skip(4);   // openClose, shortSale, shortSaleSlot, designatedLocation
  r.skip();                                     // continuousUpdate
  r.skip();                                     // referencePriceType
  r.skip();                                     // trailStopPrice
  if (v >= 30) r.skip();                        // trailingPercent
  r.skip();                                     // basisPoints
  r.skip();                                     // basisPointsType
  r.skip();                                     // comboLegsDescrip
  if (v >= 29) {
    // Legs and leg prices each come with their own count. A leg takes 8 fields and a price takes
    // one, so two legs with two prices fill 1 + 16 + 1 + 2 = 20 fields. The ok() test ends the
    // loop at the first failure, however large the count.
    int legs = r.count();
    for (int i = 0; i < legs && r.ok(); ++i) r.skip(8);
    int leg_prices = r.count();
    r.skip(static_cast<std::size_t>(leg_prices));
  }
  if (v >= 26) {
    int params = r.count();
    for (int i = 0; i < params && r.ok(); ++i) r.skip(2);
  }
  r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize (or their older pair)
  // Decides the length of the scale part: only a present increment above 0 is followed by the
  // seven further fields. An absent one, or 0, adds nothing.
  std::optional<double> scale_increment = r.optional_number();
  if (v >= 28 && scale_increment && *scale_increment > 0) r.skip(7);
  if (v >= 24) {
    std::string hedge_type = r.text();
    if (!hedge_type.empty()) r.skip();  // hedgeParam
  }
  if (v >= 25) r.skip();                  // optOutSmartRouting
  r.skip(2);                              // clearingAccount, clearingIntent
  if (v >= 22) r.skip();                  // notHeld
  // The order of the && matters: boolean() consumes a field, so it must run only for versions that
  // send one. The three contract fields follow only when the flag is true.
  if (v >= 20 && r.boolean()) r.skip(3);  // delta-neutral contract: conId, delta, price
  if (v >= 21) {
    // The parameter count exists only after a non-empty algo name. Reading it regardless would
    // take the next field for a count.
    std::string algo = r.text();
    if (!algo.empty()) {
      int params = r.count();
      for (int i = 0; i < params && r.ok(); ++i) r.skip(2);
    }
  }
  if (v >= 33) r.skip();  // solicited
  r.skip();               // whatIf

  // Order state.
  o.status = r.text();
  if (sv >= ver::kWhatIfExtFields) r.skip(6);  // margins before and change
  r.skip(3);                                   // margins after
  r.skip(4);                                   // commission, minCommission, maxCommission, commissionCurrency
  if (sv >= ver::kFullOrderPreviewFields) {
    r.skip();   // marginCurrency
    r.skip(9);  // the outside-RTH margins
    r.skip();   // suggestedSize
    r.skip();   // rejectReason
    // Each allocation is seven fields, and with a count of 0 the part is just the count itself.
    int allocations = r.count();
    for (int i = 0; i < allocations && r.ok(); ++i) r.skip(7);
  }
  r.skip();                // warningText
  if (v >= 34) r.skip(2);  // randomizeSize, randomizePrice
  if (sv >= ver::kPeggedToBenchmark) {
    // Relies on the order type read earlier. Both spellings count as pegged to a benchmark, and
    // only then are the five extra fields present.
    if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") r.skip(5);
    int conditions = r.count();
    // Conditions differ in length, so each is walked by its type instead of by one fixed skip.
    for (int i = 0; i < conditions && r.ok(); ++i) skip_condition(r);
    // The two flags belong to the list as a whole and are sent once, only when it has at least one
    // condition.
    if (conditions > 0) r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
    r.skip(8);                      // adjustedOrderType .. adjustableTrailingUnit
  }
  // The rest is a tail of additions in wire order, each present from its own server version on. A
  // new one goes where the wire has it, with its exact field count.
  if (sv >= ver::kSoftDollarTier) r.skip(3);
  if (sv >= ver::kCashQty) r.skip();
  if (sv >= ver::kAutoPriceForHedge) r.skip();
  if (sv >= ver::kOrderContainer) r.skip();
  if (sv >= ver::kDPegOrders) r.skip();
  if (sv >= ver::kPriceMgmtAlgo) r.skip();
  if (sv >= ver::kDuration) r.skip();
  if (sv >= ver::kPostToAts) r.skip();
  if (sv >= ver::kAutoCancelParent) r.skip();
  if (sv >= ver::kPegBestPegMidOffsets) r.skip(5);
  if (sv >= ver::kCustomerAccount) r.skip();
  if (sv >= ver::kProfessionalCustomer) r.skip();
  if (sv >= ver::kBondAccruedInterest) r.skip();
  if (sv >= ver::kIncludeOvernight) r.skip();
  if (sv >= ver::kCmeTaggingInOpenOrder) r.skip(2);
  if (sv >= ver::kSubmitter) r.skip();
  if (sv >= ver::kImbalanceOnly) r.skip();
  // Needs the order type and both prices, so it comes after they are read.
  drop_unset_prices(o);
  return r.finish(std::move(o));
}

TwsResult<OpenOrderEnd> decode_open_order_end(FieldReader& r) {
  r.skip();  // version
  return r.finish(OpenOrderEnd{});
}

// The version field was dropped at the same server version that added the market cap price, so one
// constant governs both the first field and the last. peek_route_id repeats the first test and
// must agree with it.
TwsResult<OrderStatus> decode_order_status(FieldReader& r, int sv) {
  if (sv < ver::kMarketCapPrice) r.skip();  // version
  OrderStatus s;
  s.order_id = r.int32();
  s.status = r.text();
  s.filled = decimal_or_zero(r);
  s.remaining = decimal_or_zero(r);
  s.average_fill_price = r.number();
  s.perm_id = r.int64();
  s.parent_id = r.int32();
  s.last_fill_price = r.number();
  s.client_id = r.int32();
  s.why_held = r.text();
  if (sv >= ver::kMarketCapPrice) s.market_cap_price = r.optional_number();
  return r.finish(std::move(s));
}

TwsResult<ContractDetails> decode_contract_details(FieldReader& r, int sv) {
  // From kSizeRules on no version is sent; 8 is assumed, which satisfies every v test below.
  const int v = sv < ver::kSizeRules ? r.int32() : 8;
  ContractDetails d;
  // Versions before 3 carry no request id, and -1 marks that.
  d.req_id = v >= 3 ? r.int32() : -1;
  d.contract.symbol = r.text();
  d.contract.sec_type = r.text();
  r.skip();                                 // lastTradeDateOrContractMonth
  if (sv >= ver::kLastTradeDate) r.skip();  // lastTradeDate
  r.skip();                                 // strike
  r.skip();                                 // right
  d.contract.exchange = r.text();
  d.contract.currency = r.text();
  d.contract.local_symbol = r.text();
  r.skip();  // marketName
  d.trading_class = r.text();
  d.contract.con_id = r.int32();
  d.min_tick = r.number();
  // Sent only by a range of server versions: kMdSizeMultiplier introduced it and kSizeRules
  // removed it, hence the upper bound.
  if (sv >= ver::kMdSizeMultiplier && sv < ver::kSizeRules) r.skip();  // mdSizeMultiplier
  d.multiplier = r.text();
  r.skip(2);             // orderTypes, validExchanges
  r.skip();              // priceMagnifier
  if (v >= 4) r.skip();  // underConId
  if (v >= 5) {
    // The flag tells the reader whether the server is new enough to send this text in its escaped
    // form; decode_error passes the same test.
    d.long_name = r.escaped_text(sv >= ver::kEncodeMsgAscii7);
    d.primary_exchange = r.text();
  }
  if (v >= 6) {
    r.skip(4);  // contractMonth, industry, category, subcategory
    d.time_zone_id = r.text();
    d.trading_hours = r.text();
    d.liquid_hours = r.text();
  }
  if (v >= 8) {
    r.skip();  // evRule
    r.skip();  // evMultiplier
  }
  if (v >= 7) {
    // Two fields for each identifier, so a count of 3 skips 6.
    int ids = r.count();
    for (int i = 0; i < ids && r.ok(); ++i) r.skip(2);
  }
  if (sv >= ver::kAggGroup) r.skip();
  if (sv >= ver::kUnderlyingInfo) r.skip(2);  // underSymbol, underSecType
  if (sv >= ver::kMarketRules) r.skip();      // marketRuleIds
  if (sv >= ver::kRealExpirationDate) r.skip();
  if (sv >= ver::kStockType) r.skip();
  // Equality is meant: the field is read at this one server version only, and from kSizeRules on
  // the three size fields below are read instead.
  if (sv == ver::kFractionalSizeSupport) r.skip();  // sizeMinTick
  if (sv >= ver::kSizeRules) {
    r.skip(3);  // minSize, sizeIncrement, suggestedSizeIncrement
  }
  // The fund block depends on the security type read above as well as on the server version; for
  // other types its 17 fields are not on the wire.
  if (sv >= ver::kFundDataFields && d.contract.sec_type == "FUND") r.skip(17);
  if (sv >= ver::kIneligibilityReasons) {
    int reasons = r.count();
    for (int i = 0; i < reasons && r.ok(); ++i) r.skip(2);
  }
  return r.finish(std::move(d));
}

TwsResult<ContractDetailsEnd> decode_contract_details_end(FieldReader& r) {
  r.skip();  // version
  ContractDetailsEnd e;
  e.req_id = r.int32();
  return r.finish(e);
}

// Has no version field at any server version, so the request id comes first. The lists are nested:
// each sample carries its own count of derivative types, and both loops stop at the first failed
// read.
TwsResult<SymbolSamples> decode_symbol_samples(FieldReader& r, int sv) {
  SymbolSamples s;
  s.req_id = r.int32();
  int n = r.count();
  for (int i = 0; i < n && r.ok(); ++i) {
    // Made afresh on each turn, so no derivative types carry over from one sample to the next, and
    // the last two texts stay empty on servers that do not send them.
    SymbolSample x;
    x.con_id = r.int32();
    x.symbol = r.text();
    x.sec_type = r.text();
    x.primary_exchange = r.text();
    x.currency = r.text();
    int derivs = r.count();
    for (int j = 0; j < derivs && r.ok(); ++j) x.derivative_sec_types.push_back(r.text());
    if (sv >= ver::kBondIssuerId) {
      x.description = r.text();
      x.issuer_id = r.text();
    }
    s.samples.push_back(std::move(x));
  }
  return r.finish(std::move(s));
}

// Values the server is too old to send stay absent, so a caller can tell "not reported" from a
// profit of 0.
TwsResult<PnlUpdate> decode_pnl(FieldReader& r, int sv) {
  PnlUpdate p;
  p.req_id = r.int32();
  p.daily = r.optional_number();
  if (sv >= ver::kUnrealizedPnl) p.unrealized = r.optional_number();
  if (sv >= ver::kRealizedPnl) p.realized = r.optional_number();
  return r.finish(p);
}

// Serves errors and information messages alike; telling them apart is left to is_informational and
// refuses_placing, which go by the code.
TwsResult<ApiNotice> decode_error(FieldReader& r, int sv) {
  if (sv < ver::kErrorTime) r.skip();  // version
  ApiNotice n;
  n.id = r.int32();
  n.code = r.int32();
  n.text = r.escaped_text(sv >= ver::kEncodeMsgAscii7);
  if (sv >= ver::kAdvancedOrderReject)
    n.advanced_order_reject_json = r.escaped_text(sv >= ver::kEncodeMsgAscii7);
  // Left absent on older servers, not set to 0, so it cannot pass for a real time.
  if (sv >= ver::kErrorTime) n.time_ms = r.int64();
  return r.finish(std::move(n));
}

namespace {

template <class T>
TwsResult<std::optional<Incoming>> wrap(TwsResult<T> r) {
  // Moves a decoder's error or value into the common type. A success always holds a filled
  // optional, which sets it apart from the empty one that means a message was skipped.
  if (!r) return std::unexpected<TwsError>(std::move(r.error()));
  return std::optional<Incoming>(Incoming(std::move(*r)));
}

// The id a message is routed by, read without decoding the rest; nullopt when
// the message has none or it cannot be read.
std::optional<std::int32_t> peek_route_id(int id, std::span<const std::string_view> body, int sv) {
  // The index of the id within the body: 1 when a version field comes first, 0 when not. These
  // tests mirror the decoders, so a layout change has to be made in both places, or replies go to
  // the wrong request.
  std::size_t at = 0;
  switch (id) {
    case msg::kAccountSummary:
    case msg::kAccountSummaryEnd:
    case msg::kContractDataEnd:
      at = 1;
      break;
    case msg::kContractData:
      at = sv < ver::kSizeRules ? 1 : 0;
      break;
    case msg::kSymbolSamples:
    case msg::kPnl:
      at = 0;
      break;
    case msg::kOrderStatus:
      at = sv < ver::kMarketCapPrice ? 1 : 0;
      break;
    case msg::kErrMsg:
      at = sv < ver::kErrorTime ? 1 : 0;
      break;
    default:
      // Also taken by open orders, positions and the other messages that are not routed by an id
      // from here.
      return std::nullopt;
  }
  // Uses a reader of its own, so the real decoder still starts at the first field. The min keeps
  // subspan within bounds: an empty body with at = 1 gives offset 0 and an empty view, not
  // undefined behaviour.
  FieldReader r(body.subspan(std::min(at, body.size())), "");
  std::int32_t v = r.int32();
  if (!r.ok()) return std::nullopt;
  return v;
}

}  // namespace

Decoded decode_message(std::span<const std::string_view> fields, int sv) {
  Decoded d;
  FieldReader head(fields, "TWS");
  d.msg_id = head.int32();
  // The emptiness of fields is tested before fields[0] is touched. An empty first field is refused
  // explicitly, whatever number the reader made of it.
  if (!head.ok() || fields.empty() || fields[0].empty()) {
    // Set back to -1 because the read above has already written to it.
    d.msg_id = -1;
    d.message = tws_fail(TwsErrorCode::ProtocolError, "message from TWS without a valid message id");
    return d;
  }
  auto body = fields.subspan(1);
  // Found before and apart from the full decoding, so it is already in place when the decoder
  // fails. The subspan above is valid because an empty message has returned by now.
  d.route_id = peek_route_id(d.msg_id, body, sv);
  switch (d.msg_id) {
    case msg::kOrderStatus: {
      FieldReader r(body, "order status");
      d.message = wrap(decode_order_status(r, sv));
      break;
    }
    case msg::kErrMsg: {
      FieldReader r(body, "error");
      d.message = wrap(decode_error(r, sv));
      break;
    }
    case msg::kOpenOrder: {
      FieldReader r(body, "open order");
      d.message = wrap(decode_open_order(r, sv));
      break;
    }
    case msg::kNextValidId: {
      FieldReader r(body, "next valid id");
      d.message = wrap(decode_next_valid_id(r));
      break;
    }
    case msg::kContractData: {
      FieldReader r(body, "contract data");
      d.message = wrap(decode_contract_details(r, sv));
      break;
    }
    case msg::kManagedAccts: {
      FieldReader r(body, "managed accounts");
      d.message = wrap(decode_managed_accounts(r));
      break;
    }
    case msg::kContractDataEnd: {
      FieldReader r(body, "contract data end");
      d.message = wrap(decode_contract_details_end(r));
      break;
    }
    case msg::kOpenOrderEnd: {
      FieldReader r(body, "open order end");
      d.message = wrap(decode_open_order_end(r));
      break;
    }
    case msg::kPositionData: {
      FieldReader r(body, "position");
      d.message = wrap(decode_position(r));
      break;
    }
    case msg::kPositionEnd: {
      FieldReader r(body, "position end");
      d.message = wrap(decode_position_end(r));
      break;
    }
    case msg::kAccountSummary: {
      FieldReader r(body, "account summary");
      d.message = wrap(decode_account_summary(r));
      break;
    }
    case msg::kAccountSummaryEnd: {
      FieldReader r(body, "account summary end");
      d.message = wrap(decode_account_summary_end(r));
      break;
    }
    case msg::kSymbolSamples: {
      FieldReader r(body, "symbol samples");
      d.message = wrap(decode_symbol_samples(r, sv));
      break;
    }
    case msg::kPnl: {
      FieldReader r(body, "profit and loss");
      d.message = wrap(decode_pnl(r, sv));
      break;
    }
    default:
      // Leaves message at its initial value, a success holding nullopt, so an unused message is
      // not an error.
      break;  // not used: skipped by its length
  }
  return d;
}

// ---- enum texts

std::string_view action_text(Action a) {
  switch (a) {
    case Action::Buy:
      return "BUY";
    case Action::Sell:
      return "SELL";
    case Action::ShortSale:
      return "SSHORT";
    case Action::SellLong:
      return "SLONG";
  }
  // Reached only by a value outside the enumerators, since every named action returns above.
  return "BUY";
}

// The match is exact and case-sensitive. No fallback is offered, which lets decode_open_order
// refuse an order whose side it cannot tell.
std::optional<Action> parse_action(std::string_view t) {
  if (t == "BUY") return Action::Buy;
  if (t == "SELL") return Action::Sell;
  if (t == "SSHORT") return Action::ShortSale;
  if (t == "SLONG") return Action::SellLong;
  return std::nullopt;
}

std::string_view tif_text(TimeInForce t) {
  switch (t) {
    case TimeInForce::Day:
      return "DAY";
    case TimeInForce::Gtc:
      return "GTC";
    case TimeInForce::Ioc:
      return "IOC";
    case TimeInForce::Gtd:
      return "GTD";
    case TimeInForce::Opg:
      return "OPG";
    case TimeInForce::Fok:
      return "FOK";
    case TimeInForce::Dtc:
      return "DTC";
    case TimeInForce::Auc:
      return "AUC";
  }
  return "DAY";
}

TimeInForce parse_tif(std::string_view t) {
  // Compares against tif_text, so each spelling is written down once. Day is missing from the list
  // because the fallback answers it anyway. A new enumerator must be added here too, or its text
  // would read as Day.
  for (TimeInForce x : {TimeInForce::Gtc, TimeInForce::Ioc, TimeInForce::Gtd, TimeInForce::Opg,
                        TimeInForce::Fok, TimeInForce::Dtc, TimeInForce::Auc})
    if (t == tif_text(x)) return x;
  return TimeInForce::Day;
}

}  // namespace larkspan_core::ibkr::tws
