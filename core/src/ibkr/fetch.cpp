/*
 * Runs requests on the client and turns the rows into the system's records. Each fetch first
 * passes its reply through whole, which turns a stream that broke off into an error, so the
 * filtering and conversion after it see complete lists only. Failures stay in the client's error
 * type until a caller wraps them with fetch_failed.
 */
#include "ibkr/fetch.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <variant>

#include "error.h"
#include "ibkr/convert.h"
#include "ibkr/failure.h"

namespace larkspan_core::ibkr {

const std::string_view kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,"
    "$LEDGER:ALL";

namespace {

// The rows of a reply stream that reached its end; the error that stopped it otherwise.
template <class Row>
tws::TwsResult<std::vector<Row>> whole(tws::TwsResult<tws::Rows<Row>> rows) {
  if (!rows) return tws::tws_fail(rows.error());
  // A stream can stop after some rows have arrived; those rows are dropped here and the stopping
  // error is returned instead.
  if (rows->cut_short) return tws::tws_fail(*rows->cut_short);
  return std::move(rows->rows);
}

}  // namespace

tws::TwsResult<std::vector<Position>> fetch_positions(tws::Client& client, const std::string& account) {
  auto rows = whole(client.positions());
  if (!rows) {
    diag_line("[ibkr] failed to fetch positions: " + rows.error().text());
    return tws::tws_fail(rows.error());
  }
  std::vector<Position> out;
  for (const auto& row : *rows)
    if (row.account == account && row.position != 0) out.push_back(types::position_from_ibkr(row));
  return out;
}

tws::TwsResult<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                                    const std::string& account) {
  auto rows = whole(client.account_summary("All", kAccountSummaryTags));
  if (!rows) return tws::tws_fail(rows.error());
  // One figure per tag; a tag sent once per currency keeps the last value.
  std::map<std::string, double> figures;
  for (const auto& row : *rows) {
    if (row.account != account) continue;
    // TWS's unset figure (the largest double) is no figure: shown, it would be a number.
    if (auto value = types::parse_decimal(row.value); value && std::fabs(*value) < DBL_MAX)
      figures[row.tag] = *value;
  }
  // An account with no usable figure is a success holding an empty optional, which a caller can
  // tell from a failed request. Text values do not parse as numbers and so do not count.
  if (figures.empty()) return std::optional<AccountMetrics>();
  return types::metrics_from_figures(figures);
}

tws::TwsResult<std::vector<tws::OrderEvent>> fetch_open_order_rows(tws::Client& client) {
  auto rows = whole(client.all_open_orders());
  if (!rows) diag_line("[ibkr] failed to fetch open orders: " + rows.error().text());
  return rows;
}

tws::TwsResult<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  auto rows = fetch_open_order_rows(client);
  if (!rows) return tws::tws_fail(rows.error());
  std::vector<Order> out;
  std::map<std::int32_t, tws::OrderStatus> statuses;
  for (const auto& row : *rows) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&row)) {
      statuses[status->order_id] = *status;
    } else {
      const auto& order = std::get<tws::OpenOrder>(row);
      // Only a status already read can be found. Status 7 then order 7 gives the order its fills;
      // order 8 then status 8 converts order 8 with a null status, and the later row does not go
      // back to it.
      auto it = statuses.find(order.order_id);
      out.push_back(types::order_from_ibkr(order, it == statuses.end() ? nullptr : &it->second));
    }
  }
  return out;
}

// The client's code is passed on, so a timed-out positions request becomes a Network error whose
// text includes "Failed to fetch positions: ".
Error fetch_failed(std::string_view what, const tws::TwsError& e) {
  return tws_failure(e.code(), "Failed to fetch " + std::string(what) + ": " + e.text());
}

}  // namespace larkspan_core::ibkr
