/*
 * Reads an account through a table of fields, keeping its id as raw JSON until the account is
 * turned into the core's form.
 */
#include "dxtrade/messages.h"

#include "json_read.h"

namespace larkspan_core::dxtrade {

namespace types {
LARKSPAN_DEFINE_DEBUG_SWITCH()
}  // namespace types

namespace {

// Row order counts: an account sent as an array is read by position. A null id is read, an absent
// one fails.
constexpr FieldSpec<DxTradeAccount> kAccountFields[] = {
    field<&DxTradeAccount::id, read_json_value>("id", Missing::Fails),
    field<&DxTradeAccount::account_code, read_optional<read_string>>("accountCode"),
    field<&DxTradeAccount::paper_money, read_optional<read_bool>>("paperMoney"),
    field<&DxTradeAccount::cash_type, read_optional<read_string>>("cashType"),
    field<&DxTradeAccount::trade_asset_types, read_optional<read_list<read_string>>>("tradeAssetTypes"),
    field<&DxTradeAccount::currency, read_optional<read_string>>("currency"),
};

}  // namespace

Result<DxTradeAccount> read_dxtrade_account(const JsonIn& in) {
  return read_record<DxTradeAccount>(in, "DxTradeAccount", kAccountFields);
}

// A value the helper gives no text for becomes the empty string.
std::string value_to_string(const nlohmann::json& value) { return string_or_number_value(value).value_or(""); }

// Moves the strings and the list out, so an account can be normalized only once.
Account DxTradeAccount::into_normalized() && {
  return Account{value_to_string(id), std::move(account_code), paper_money, std::move(cash_type),
                 std::move(trade_asset_types), std::move(currency)};
}

}  // namespace larkspan_core::dxtrade
