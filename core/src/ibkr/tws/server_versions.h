// The server versions at which the TWS API's message layouts change, named
// after the protocol's own constants. Every one lies in the range we offer.
#pragma once

namespace larkspan_core::ibkr::tws::ver {

// Changes no layout in the order request: below it, encode_place_order refuses quantities that are
// not whole.
inline constexpr int kFractionalPositions = 101;
inline constexpr int kPeggedToBenchmark = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
// Gates a whole request, not a field: below it, encode_req_matching_symbols returns Unsupported.
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
// Also gates a whole request: encode_req_pnl fails at 126 and works at 127.
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
// Removes and adds at once: the order loses its message version and gains isOmsContainer.
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kEncodeMsgAscii7 = 153;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSizeSupport = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
// Adds one empty time field to both the order and the cancel request.
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
// Works in reverse: the order carries faProfile below this version and drops it from here on.
inline constexpr int kFaProfileDesupport = 177;
inline constexpr int kFundDataFields = 179;
inline constexpr int kLastTradeDate = 182;
inline constexpr int kCustomerAccount = 183;
inline constexpr int kProfessionalCustomer = 184;
inline constexpr int kBondAccruedInterest = 185;
inline constexpr int kIneligibilityReasons = 186;
// Opens a range that kUndoRfqFields closes, so the extra fields go to 187, 188 and 189 only.
inline constexpr int kRfqFields = 187;
inline constexpr int kIncludeOvernight = 189;
inline constexpr int kUndoRfqFields = 190;
// Changes the cancel request at both ends: the message version goes, and extOperator and
// manualOrderIndicator are appended.
inline constexpr int kCmeTaggingFields = 192;
inline constexpr int kCmeTaggingInOpenOrder = 193;
inline constexpr int kErrorTime = 194;
inline constexpr int kFullOrderPreviewFields = 195;
inline constexpr int kSubmitter = 198;
inline constexpr int kImbalanceOnly = 199;

}  // namespace larkspan_core::ibkr::tws::ver
