#include "ibkr/fetch.h"

#include <map>
#include <variant>

#include "error.h"
#include "ibkr/convert.h"

namespace larkspan_core::ibkr {

const std::string_view kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,"
    "$LEDGER:ALL";

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account) {
  std::vector<Position> out;
  auto rows = client.positions();
  if (!rows) {
    diag_line("[ibkr] failed to fetch positions: " + rows.error().text());
    return out;
  }
  // A stream cut short still gives the rows that came before.
  for (const auto& row : rows->rows)
    if (row.account == account && row.position != 0) out.push_back(types::position_from_ibkr(row));
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account) {
  auto rows = client.account_summary("All", kAccountSummaryTags);
  if (!rows) return std::nullopt;
  // One figure per tag; a tag sent once per currency keeps the last value.
  std::map<std::string, double> figures;
  for (const auto& row : rows->rows) {
    if (row.account != account) continue;
    if (auto value = types::parse_decimal(row.value)) figures[row.tag] = *value;
  }
  if (figures.empty()) return std::nullopt;
  return types::metrics_from_figures(figures);
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  std::vector<Order> out;
  auto rows = client.all_open_orders();
  if (!rows) {
    diag_line("[ibkr] failed to fetch open orders: " + rows.error().text());
    return out;
  }
  std::map<std::int32_t, tws::OrderStatus> statuses;
  for (const auto& row : rows->rows) {
    if (const auto* status = std::get_if<tws::OrderStatus>(&row)) {
      statuses[status->order_id] = *status;
    } else {
      const auto& order = std::get<tws::OpenOrder>(row);
      auto it = statuses.find(order.order_id);
      out.push_back(types::order_from_ibkr(order, it == statuses.end() ? nullptr : &it->second));
    }
  }
  return out;
}

}  // namespace larkspan_core::ibkr
