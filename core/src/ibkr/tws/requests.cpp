/*
 * Turns requests to TWS into payload text by appending fields to a FieldWriter in a fixed order,
 * starting with the message id. The receiver tells fields apart by position, so unset values are
 * still written, as an empty field, a zero or an "unset" literal, and fields that come or go with
 * a server version are guarded by comparisons with its number. Encoders that write caller text
 * return the writer's own result, so a rejected text reaches the caller as an error; the others go
 * through built(). No state outlives a call.
 */
#include "ibkr/tws/requests.h"

#include <cmath>

#include "ibkr/tws/server_versions.h"
#include "ibkr/tws/wire.h"
#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

namespace {

// Message ids of requests.
constexpr int kPlaceOrder = 3;
constexpr int kCancelOrder = 4;
constexpr int kReqContractData = 9;
constexpr int kReqAllOpenOrders = 16;
constexpr int kReqManagedAccts = 17;
constexpr int kReqPositions = 61;
constexpr int kReqCurrentTime = 49;
constexpr int kReqAccountSummary = 62;
constexpr int kCancelAccountSummary = 63;
constexpr int kCancelPositions = 64;
constexpr int kStartApi = 71;
constexpr int kReqMatchingSymbols = 81;
constexpr int kReqPnl = 92;
constexpr int kCancelPnl = 93;

// TWS's "unset" values where its clients send them literally.
constexpr std::string_view kUnsetInteger = "2147483647";
constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";

// Unwraps the payload for encoders whose signature has no room for an error. An encoder that calls
// text() must return payload() itself, since a failure here would turn into an empty string.
std::string built(const FieldWriter& w) {
  // Only texts can fail, and the requests built with this take none.
  return w.payload().value_or(std::string());
}

// The needed version itself passes: with needed 127, a server at 127 succeeds and one at 126 gives
// Unsupported. Callers run this before they create a writer.
TwsResult<void> need_version(int sv, int needed, std::string_view what) {
  if (sv >= needed) return {};
  return tws_fail(TwsErrorCode::Unsupported,
                  strfmt("TWS server version {} does not support {} (needs {})", sv, what, needed));
}

// The stock contract as requests carry it, from conId to currency.
void stock_contract_head(FieldWriter& w, std::string_view symbol) {
  // Ten fields shared by the contract details and order requests, so a change here moves the later
  // fields of both. A rejected symbol shows only when the caller takes payload().
  w.integer(0)  // conId
      .text(symbol, "symbol")
      .literal("STK")
      .empty()  // lastTradeDateOrContractMonth
      .empty()  // strike
      .empty()  // right
      .empty()  // multiplier
      .literal("SMART")
      .empty()  // primaryExchange
      .literal("USD");
}

}  // namespace

std::string encode_start_api(std::int32_t client_id) {
  FieldWriter w;
  // The 2 is the version of this message, unrelated to the server version. The capabilities field
  // is written even though it is empty, to keep the field count.
  w.integer(kStartApi).integer(2).integer(client_id).empty();  // optional capabilities
  return built(w);
}

std::string encode_req_managed_accounts() {
  // A request without arguments is just its id and a message version: here the two fields 17 and
  // 1.
  return built(FieldWriter().integer(kReqManagedAccts).integer(1));
}
std::string encode_req_current_time() { return built(FieldWriter().integer(kReqCurrentTime).integer(1)); }
std::string encode_req_positions() { return built(FieldWriter().integer(kReqPositions).integer(1)); }
std::string encode_cancel_positions() { return built(FieldWriter().integer(kCancelPositions).integer(1)); }
std::string encode_req_all_open_orders() {
  return built(FieldWriter().integer(kReqAllOpenOrders).integer(1));
}

TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                                  std::string_view tags) {
  FieldWriter w;
  w.integer(kReqAccountSummary)
      .integer(1)
      .integer(req_id)
      .text(group, "account group")
      .text(tags, "tag list");
  // Returned without built(), as group and tags are caller text that the writer may reject.
  return w.payload();
}

std::string encode_cancel_account_summary(std::int32_t req_id) {
  // The req_id must be the one given to encode_req_account_summary, as nothing else names the
  // subscription.
  return built(FieldWriter().integer(kCancelAccountSummary).integer(1).integer(req_id));
}

TwsResult<std::string> encode_req_pnl(int sv, std::int32_t req_id, std::string_view account,
                                      std::string_view model_code) {
  if (auto ok = need_version(sv, ver::kPnl, "profit and loss requests"); !ok) return tws_fail(ok.error());
  FieldWriter w;
  // This message has no version field: req_id comes straight after the id, as it does in the
  // matching cancel.
  w.integer(kReqPnl).integer(req_id).text(account, "account").text(model_code, "model code");
  return w.payload();
}

std::string encode_cancel_pnl(std::int32_t req_id) {
  return built(FieldWriter().integer(kCancelPnl).integer(req_id));
}

TwsResult<std::string> encode_req_matching_symbols(int sv, std::int32_t req_id, std::string_view pattern) {
  if (auto ok = need_version(sv, ver::kMatchingSymbols, "symbol searches"); !ok) return tws_fail(ok.error());
  FieldWriter w;
  w.integer(kReqMatchingSymbols).integer(req_id).text(pattern, "search pattern");
  return w.payload();
}

TwsResult<std::string> encode_req_contract_details(int sv, std::int32_t req_id, std::string_view symbol) {
  FieldWriter w;
  // The 8 is the message version, which stays the same for all servers; only issuerId at the end
  // depends on sv.
  w.integer(kReqContractData).integer(8).integer(req_id);
  stock_contract_head(w, symbol);
  w.empty()                                 // localSymbol
      .empty()                              // tradingClass
      .boolean(false)                       // includeExpired
      .empty()                              // secIdType
      .empty();                             // secId
  // A server at 175 gets a payload that ends with secId; one at 176 gets one more empty field.
  if (sv >= ver::kBondIssuerId) w.empty();  // issuerId
  return w.payload();
}

// What follows order_id depends on sv: nothing at 168, the cancel time from 169, three more fields
// from 187 to 189, the cancel time alone again at 190 and 191, and from 192 the cancel time,
// extOperator and manualOrderIndicator.
std::string encode_cancel_order(int sv, std::int32_t order_id) {
  FieldWriter w;
  w.integer(kCancelOrder);
  if (sv < ver::kCmeTaggingFields) w.integer(1);  // version
  w.integer(order_id);
  if (sv >= ver::kManualOrderTime) w.empty();  // manualOrderCancelTime
  // Needs both bounds, because 190 takes these three fields out again.
  if (sv >= ver::kRfqFields && sv < ver::kUndoRfqFields) w.empty().empty().literal(kUnsetInteger);
  if (sv >= ver::kCmeTaggingFields) w.empty().literal(kUnsetInteger);  // extOperator, manualOrderIndicator
  return built(w);
}

// Checks the order before creating the writer, then writes the whole order layout, with unset
// values for the features StockOrder cannot express.
TwsResult<std::string> encode_place_order(int sv, std::int32_t order_id, const StockOrder& o) {
  if (o.action != Action::Buy && o.action != Action::Sell)
    return tws_fail(TwsErrorCode::InvalidArgument, "only BUY and SELL orders can be sent");
  // The finite test is needed as well as the sign test: NaN <= 0 is false and infinity is above 0,
  // so both would otherwise pass.
  if (!std::isfinite(o.quantity) || o.quantity <= 0)
    return tws_fail(TwsErrorCode::InvalidArgument, "the order quantity must be a positive number");
  // Whole quantities pass at every version: for a server at 100, 2.0 goes on and 1.5 is refused.
  if (sv < ver::kFractionalPositions && o.quantity != std::floor(o.quantity))
    return tws_fail(TwsErrorCode::Unsupported,
                    strfmt("TWS server version {} does not support fractional quantities (needs {})", sv,
                           ver::kFractionalPositions));
  // The price is dereferenced further down without another test, so this check must stay ahead of
  // it.
  if (o.type == OrderType::Limit && (!o.limit_price || !std::isfinite(*o.limit_price)))
    return tws_fail(TwsErrorCode::InvalidArgument, "a limit order needs a finite limit price");

  FieldWriter w;
  w.integer(kPlaceOrder);
  // A server at 144 gets 3, 45, order_id; one at 145 gets 3, order_id, and isOmsContainer near the
  // end.
  if (sv < ver::kOrderContainer) w.integer(45);  // version
  w.integer(order_id);
  stock_contract_head(w, o.symbol);
  // Unlike the contract details request, no includeExpired stands between tradingClass and
  // secIdType.
  w.empty()         // localSymbol
      .empty()      // tradingClass
      .empties(2);  // secIdType, secId
  w.literal(action_text(o.action)).decimal(o.quantity);
  // Both branches write two fields, type and price, so auxPrice keeps its position. A limit_price
  // set on a market order is ignored.
  if (o.type == OrderType::Limit)
    w.literal("LMT").number(*o.limit_price);
  else
    w.literal("MKT").empty();
  w.empty()  // auxPrice
      .literal(tif_text(o.tif))
      .empty()  // ocaGroup
      .text(o.account, "account")
      .empty()        // openClose
      .integer(0)     // origin: customer
      .empty()        // orderRef
      .boolean(true)  // transmit
      .integer(0);    // parentId
  for (int i = 0; i < 6; ++i)
    w.integer(0);   // blockOrder, sweepToFill, displaySize, triggerMethod, outsideRth, hidden
  w.empty()         // sharesAllocation
      .integer(0)   // discretionaryAmt
      .empties(2)   // goodAfterTime, goodTillDate
      .empties(3);  // faGroup, faMethod, faPercentage
  // These two guards point in opposite directions: a server at 102 gets only faProfile, one at 150
  // gets both fields, and one at 177 only modelCode.
  if (sv < ver::kFaProfileDesupport) w.empty();  // faProfile
  if (sv >= ver::kModelsSupport) w.empty();      // modelCode
  // No guard interrupts this run up to randomizePrice, so it has the same length for every server.
  // The 0 for the delta-neutral contract and the empty algoStrategy also mean that no detail
  // fields follow them.
  w.integer(0)                                   // shortSaleSlot
      .empty()                                   // designatedLocation
      .integer(-1)                               // exemptCode
      .integer(0)                                // ocaType
      .empties(2)                                // rule80A, settlingFirm
      .integer(0)                                // allOrNone
      .empties(2)                                // minQty, percentOffset
      .integer(0)                                // eTradeOnly
      .integer(0)                                // firmQuoteOnly
      .empty()                                   // nbboPriceCap
      .integer(0)                                // auctionStrategy
      .empties(5)   // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
      .integer(0)   // overridePercentageConstraints
      .empties(2)   // volatility, volatilityType
      .empties(2)   // deltaNeutralOrderType, deltaNeutralAuxPrice
      .integer(0)   // continuousUpdate
      .empty()      // referencePriceType
      .empties(2)   // trailStopPrice, trailingPercent
      .empties(3)   // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
      .empties(3)   // scaleTable, activeStartTime, activeStopTime
      .empty()      // hedgeType
      .integer(0)   // optOutSmartRouting
      .empties(2)   // clearingAccount, clearingIntent
      .integer(0)   // notHeld
      .integer(0)   // no delta-neutral contract
      .empty()      // algoStrategy
      .empty()      // algoId
      .integer(0)   // whatIf
      .empty()      // orderMiscOptions
      .integer(0)   // solicited
      .integer(0)   // randomizeSize
      .integer(0);  // randomizePrice
  // Eight fields in all. With a conditions count of 0, no condition entries follow it.
  if (sv >= ver::kPeggedToBenchmark) {
    w.integer(0)                                          // conditions count
        .empty();                                         // adjustedOrderType
    for (int i = 0; i < 5; ++i) w.literal(kUnsetDouble);  // triggerPrice .. adjustedTrailingAmount
    w.integer(0);                                         // adjustableTrailingUnit
  }
  // From here the guards rise with the server version, from 105 to 199. A server at 150 gets the
  // fields up to discretionaryUpToLimitPrice and none after it.
  if (sv >= ver::kExtOperator) w.empty();
  if (sv >= ver::kSoftDollarTier) w.empties(2);  // tier name, value
  if (sv >= ver::kCashQty) w.empty();
  if (sv >= ver::kDecisionMaker) w.empties(2);
  if (sv >= ver::kMifidExecution) w.empties(2);
  if (sv >= ver::kAutoPriceForHedge) w.integer(0);  // dontUseAutoPriceForHedge
  if (sv >= ver::kOrderContainer) w.integer(0);     // isOmsContainer
  if (sv >= ver::kDPegOrders) w.integer(0);         // discretionaryUpToLimitPrice
  if (sv >= ver::kPriceMgmtAlgo) w.empty();         // usePriceMgmtAlgo
  if (sv >= ver::kDuration) w.empty();
  if (sv >= ver::kPostToAts) w.empty();
  if (sv >= ver::kAutoCancelParent) w.integer(0);
  if (sv >= ver::kAdvancedOrderReject) w.empty();  // advancedErrorOverride
  if (sv >= ver::kManualOrderTime) w.empty();      // manualOrderTime
  if (sv >= ver::kCustomerAccount) w.empty();
  if (sv >= ver::kProfessionalCustomer) w.integer(0);
  // Servers at 187 and 188 get this pair alone, 189 gets it and the next field, and 190 only the
  // next field.
  if (sv >= ver::kRfqFields && sv < ver::kUndoRfqFields) w.empty().literal(kUnsetInteger);
  if (sv >= ver::kIncludeOvernight) w.integer(0);
  // The cancel request adds two fields at this version, the order only this one.
  if (sv >= ver::kCmeTaggingFields) w.literal(kUnsetInteger);  // manualOrderIndicator
  if (sv >= ver::kImbalanceOnly) w.integer(0);
  return w.payload();
}

}  // namespace larkspan_core::ibkr::tws
