// Pure decoders of TWS replies, one per message, for server versions 100 to
// 200. Each reads every field in wire order, with its version conditions, from
// a reader holding the fields after the message id, and stops at the message's
// last field (fields a newer layout may append are left unread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ibkr/tws/messages.h"
#include "ibkr/tws/tws_error.h"
#include "ibkr/tws/wire.h"

namespace larkspan_core::ibkr::tws {

TwsResult<ManagedAccounts> decode_managed_accounts(FieldReader& r);
TwsResult<NextValidId> decode_next_valid_id(FieldReader& r);
TwsResult<PositionRow> decode_position(FieldReader& r);
TwsResult<PositionEnd> decode_position_end(FieldReader& r);
TwsResult<AccountSummaryRow> decode_account_summary(FieldReader& r);
TwsResult<AccountSummaryEnd> decode_account_summary_end(FieldReader& r);
TwsResult<OpenOrder> decode_open_order(FieldReader& r, int server_version);
TwsResult<OpenOrderEnd> decode_open_order_end(FieldReader& r);
TwsResult<OrderStatus> decode_order_status(FieldReader& r, int server_version);
TwsResult<ContractDetails> decode_contract_details(FieldReader& r, int server_version);
TwsResult<ContractDetailsEnd> decode_contract_details_end(FieldReader& r);
TwsResult<SymbolSamples> decode_symbol_samples(FieldReader& r, int server_version);
TwsResult<PnlUpdate> decode_pnl(FieldReader& r, int server_version);
TwsResult<ApiNotice> decode_error(FieldReader& r, int server_version);

struct Decoded {
  int msg_id = -1;
  // The request id (or, for order status and errors, the order id) when it
  // could be read, so a reply that fails to decode still reaches its request.
  std::optional<std::int32_t> route_id;
  // nullopt: a message the client does not use, skipped.
  TwsResult<std::optional<Incoming>> message = std::optional<Incoming>();
};

// Decodes one whole message (all of a frame's fields, the id first).
Decoded decode_message(std::span<const std::string_view> fields, int server_version);

}  // namespace larkspan_core::ibkr::tws
