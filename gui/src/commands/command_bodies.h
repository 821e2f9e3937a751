// The command bodies: one plain function per command, taking the shared context and the
// command's own arguments, already read and typed, and returning the JSON text of the
// result or the error text. The session commands (and the event pump they start) live in
// session_commands.cpp; the others in page_commands.cpp (reading, window, short locates),
// order_commands.cpp, search_commands.cpp and config_commands.cpp. get_version is answered
// by the dispatch itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/config_payload.h"

namespace larkspan_gui::cmd {

// Session commands.
CommandResult connect(CommandContext& c);
CommandResult disconnect(CommandContext& c);
CommandResult switch_account(CommandContext& c, std::string account_id);
CommandResult refresh(CommandContext& c);

// Reading, window, configuration, order, quote and short-locate commands.
CommandResult get_state(CommandContext& c);
CommandResult close_window(CommandContext& c);
CommandResult get_config(CommandContext& c);
CommandResult save_config(CommandContext& c, ConfigPayload config);
CommandResult save_theme(CommandContext& c, std::string theme);
CommandResult search_symbol(CommandContext& c, std::string query);
CommandResult place_order(CommandContext& c, std::string symbol, std::string side, std::string order_type,
                          double quantity, std::optional<double> price, std::optional<double> stop_price,
                          std::string tif);
CommandResult cancel_order(CommandContext& c, std::string order_chain_id);
CommandResult close_position(CommandContext& c, std::string position_code, std::string symbol);
CommandResult get_hotkeys(CommandContext& c);
CommandResult close_symbol_position(CommandContext& c, std::string symbol, double fraction,
                                    std::optional<double> price);
CommandResult subscribe_quotes(CommandContext& c, std::vector<std::string> symbols);
CommandResult get_short_locate_destinations(CommandContext& c);
CommandResult request_short_locate(CommandContext& c, std::string symbol, std::int64_t quantity,
                                   std::string destination);
CommandResult accept_short_locate(CommandContext& c, std::string locate_id);
CommandResult decline_short_locate(CommandContext& c, std::string locate_id);

}  // namespace larkspan_gui::cmd
