/*
 * Turns a command name and a JSON text of arguments into one call of a command body and hands its
 * result to the caller's answer. The dispatch looks the name up in a constant table and runs the
 * entry as a task on the runtime, except get_version, which is answered on the calling thread. In
 * the task the text is parsed, an ArgReader takes the arguments out one by one and keeps the first
 * error, and the body runs only if there was none. Failures and exceptions become error text, so
 * the page still gets an answer.
 */
#include "commands/commands.h"

#include <atomic>
#include <limits>

#include "commands/command_bodies.h"
#include "json.h"
#include "stage_stamp.h"
#include "strfmt.h"
#include "version.h"

namespace larkspan_gui {

using larkspan_core::strfmt;
using nlohmann::json;

// The answer is JSON text, so a command with nothing to say gives the four characters null rather
// than an empty string, which would not parse.
CommandResult null_result() { return std::string("null"); }

// ---- Arguments

void ArgReader::fail(std::string_view key, std::string why) {
  // The first error wins. A bad `symbol` in place_order is the one reported, even if `side` is
  // wrong too.
  if (!error_) error_ = strfmt("invalid args `{}` for command `{}`: {}", key, command_, why);
}

// Once an error is recorded this returns null without looking, so the typed readers can be called
// in a row with no check between them. A JSON null counts as left out: an error for a required
// key, a plain null pointer for an optional one.
const json* ArgReader::member(std::string_view key, bool optional) {
  if (error_) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) {
    if (!optional) fail(key, strfmt("missing required key {}", key));
    return nullptr;
  }
  return &*it;
}

namespace {
std::string invalid_type(const json& value, std::string_view expected) {
  return strfmt("invalid type: {}, expected {}", larkspan_core::describe_json_value(value), expected);
}
}  // namespace

std::string ArgReader::string(std::string_view key) {
  const json* v = member(key, false);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, invalid_type(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

// Integers are accepted as well as fractions: both 5 and 5.0 read as 5.0. The 0 returned on
// failure is a filler, to be used only after ok() has been checked.
double ArgReader::number(std::string_view key) {
  const json* v = member(key, false);
  if (!v) return 0;
  if (!v->is_number()) {
    fail(key, invalid_type(*v, "f64"));
    return 0;
  }
  return v->get<double>();
}

// An empty result means either left out or mistyped; ok() tells the two apart.
std::optional<double> ArgReader::optional_number(std::string_view key) {
  const json* v = member(key, true);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    fail(key, invalid_type(*v, "f64"));
    return std::nullopt;
  }
  return v->get<double>();
}

std::int64_t ArgReader::integer(std::string_view key) {
  const json* v = member(key, false);
  if (!v) return 0;
  // This must come before the integer test, which unsigned values pass too. 9223372036854775807 is
  // accepted, while 9223372036854775808 is refused here instead of wrapping to a negative number
  // in the conversion below.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    fail(key, strfmt("invalid value: {}, expected i64", larkspan_core::describe_json_value(*v)));
    return 0;
  }
  // A number written with a fraction is refused even when it is whole: 100.0 is held as a float,
  // so it fails where 100 passes.
  if (!v->is_number_integer()) {
    fail(key, invalid_type(*v, "i64"));
    return 0;
  }
  return v->get<std::int64_t>();
}

// All or nothing: one item that is not a string drops those already read and records the error. An
// empty array is valid and gives an empty list.
std::vector<std::string> ArgReader::strings(std::string_view key) {
  const json* v = member(key, false);
  if (!v) return {};
  if (!v->is_array()) {
    fail(key, invalid_type(*v, "a sequence"));
    return {};
  }
  std::vector<std::string> out;
  for (const json& item : *v) {
    if (!item.is_string()) {
      fail(key, invalid_type(item, "a string"));
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// ---- The table

namespace {

// Runs the body once every argument was read; otherwise answers the first argument error.
template <class Body>
CommandResult run_if_ok(ArgReader& args, Body body) {
  // error() may be read only when ok() is false, since it dereferences the optional behind it. The
  // text is copied out because the reader lives only as long as the task's call.
  if (!args.ok()) return std::unexpected(args.error());
  return body();
}

// clang-format off
constexpr std::array<CommandEntry, 21> kTable{{
    {"connect", [](CommandContext& c, ArgReader&) { return cmd::connect(c); }},
    {"disconnect", [](CommandContext& c, ArgReader&) { return cmd::disconnect(c); }},
    {"switch_account", [](CommandContext& c, ArgReader& a) {
       auto account_id = a.string("accountId");
       return run_if_ok(a, [&] { return cmd::switch_account(c, std::move(account_id)); });
     }},
    {"get_state", [](CommandContext& c, ArgReader&) { return cmd::get_state(c); }},
    {"close_window", [](CommandContext& c, ArgReader&) { return cmd::close_window(c); }},
    {"get_config", [](CommandContext& c, ArgReader&) { return cmd::get_config(c); }},
    {"save_config", [](CommandContext& c, ArgReader& a) {
       // The whole form sits under one key, so a fault in any of its fields is reported as an
       // invalid `config` argument, with the record reader's message as the reason.
       auto config = a.record<ConfigPayload>("config", read_config_payload);
       return run_if_ok(a, [&] { return cmd::save_config(c, std::move(config)); });
     }},
    {"save_theme", [](CommandContext& c, ArgReader& a) {
       auto theme = a.string("theme");
       return run_if_ok(a, [&] { return cmd::save_theme(c, std::move(theme)); });
     }},
    {"search_symbol", [](CommandContext& c, ArgReader& a) {
       auto query = a.string("query");
       return run_if_ok(a, [&] { return cmd::search_symbol(c, std::move(query)); });
     }},
    {"place_order", [](CommandContext& c, ArgReader& a) {
       // Each argument is read in its own statement because C++ leaves the evaluation order of
       // function arguments open; read inside the call, the error reported first could vary.
       auto symbol = a.string("symbol");
       auto side = a.string("side");
       auto order_type = a.string("orderType");
       auto quantity = a.number("quantity");
       // A missing price stays empty and does not become 0, so the body can tell no price from a
       // price of zero.
       auto price = a.optional_number("price");
       auto stop_price = a.optional_number("stopPrice");
       auto tif = a.string("tif");
       return run_if_ok(a, [&] {
         return cmd::place_order(c, std::move(symbol), std::move(side), std::move(order_type), quantity, price,
                                 stop_price, std::move(tif));
       });
     }},
    {"cancel_order", [](CommandContext& c, ArgReader& a) {
       auto order_chain_id = a.string("orderChainId");
       return run_if_ok(a, [&] { return cmd::cancel_order(c, std::move(order_chain_id)); });
     }},
    {"close_position", [](CommandContext& c, ArgReader& a) {
       auto position_code = a.string("positionCode");
       auto symbol = a.string("symbol");
       return run_if_ok(a, [&] { return cmd::close_position(c, std::move(position_code), std::move(symbol)); });
     }},
    {"get_hotkeys", [](CommandContext& c, ArgReader&) { return cmd::get_hotkeys(c); }},
    {"close_symbol_position", [](CommandContext& c, ArgReader& a) {
       auto symbol = a.string("symbol");
       auto fraction = a.number("fraction");
       auto price = a.optional_number("price");
       return run_if_ok(a, [&] { return cmd::close_symbol_position(c, std::move(symbol), fraction, price); });
     }},
    {"subscribe_quotes", [](CommandContext& c, ArgReader& a) {
       auto symbols = a.strings("symbols");
       return run_if_ok(a, [&] { return cmd::subscribe_quotes(c, std::move(symbols)); });
     }},
    {"refresh", [](CommandContext& c, ArgReader&) { return cmd::refresh(c); }},
    {"get_version", nullptr},
    {"get_short_locate_destinations", [](CommandContext& c, ArgReader&) {
       return cmd::get_short_locate_destinations(c);
     }},
    {"request_short_locate", [](CommandContext& c, ArgReader& a) {
       auto symbol = a.string("symbol");
       // Whole numbers only here, unlike the quantity of place_order: 1.5 is an argument error.
       auto quantity = a.integer("quantity");
       auto destination = a.string("destination");
       return run_if_ok(a, [&] {
         return cmd::request_short_locate(c, std::move(symbol), quantity, std::move(destination));
       });
     }},
    {"accept_short_locate", [](CommandContext& c, ArgReader& a) {
       auto locate_id = a.string("locateId");
       return run_if_ok(a, [&] { return cmd::accept_short_locate(c, std::move(locate_id)); });
     }},
    {"decline_short_locate", [](CommandContext& c, ArgReader& a) {
       auto locate_id = a.string("locateId");
       return run_if_ok(a, [&] { return cmd::decline_short_locate(c, std::move(locate_id)); });
     }},
}};
// clang-format on

// The task of one command: read the arguments, run the body, answer. Nothing escapes it.
CommandResult run_entry(const CommandEntry& entry, CommandContext& context, const std::string& args_json) {
  // The reader keeps a reference into this parsed value, so it has to outlive the reader and the
  // body's run.
  auto args = larkspan_core::JsonText::parse(args_json);
  // Looking up a key in an array or a number finds nothing, so without the object test a command
  // that takes no arguments would run on such input as if it were fine.
  if (!args || !args->value().is_object())
    return std::unexpected(strfmt("invalid args for command `{}`: the arguments must be a JSON object", entry.name));
  ArgReader reader(entry.name, args->root());
  try {
    return entry.run(context, reader);
  } catch (const std::exception& e) {
    return std::unexpected(strfmt("Command {} failed: {}", entry.name, e.what()));
  } catch (...) {
    return std::unexpected(strfmt("Command {} failed", entry.name));
  }
}

}  // namespace

const std::array<CommandEntry, 21>& command_table() { return kTable; }

// The returned pointer goes into the static table and stays valid for the whole run, which lets a
// queued task hold it.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& e : kTable)
    if (e.name == name) return &e;
  return nullptr;
}

CommandRouter::CommandRouter(std::shared_ptr<GuiState> state, Runtime& runtime, Emitter emit,
                             std::shared_ptr<const SessionHooks> session)
    : state_(std::move(state)), runtime_(runtime), emit_(std::move(emit)), session_(std::move(session)) {}

// On an unknown name the answer is dropped uncalled, so the caller has to reply itself when this
// returns false.
bool CommandRouter::dispatch(std::string_view name, std::string args_json, WindowCloser close_window, Answer answer) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  run(*entry, std::move(args_json), std::move(close_window), std::move(answer));
  return true;
}

void CommandRouter::run(const CommandEntry& command, std::string args_json, WindowCloser close_window,
                        Answer answer) {
  // The task keeps this pointer, not a copy, so the entry must outlive it; entries of the table
  // do.
  const CommandEntry* entry = &command;
  // The arguments are not even parsed on this path, so malformed ones still get the version.
  if (!entry->run) {  // get_version: no task, no waiting on any worker
    answer(larkspan_core::to_json_text(APP_VERSION));
    return;
  }
  // The answer is shared between the task and the refusal path below; whichever runs, it
  // is called once.
  auto pending = std::make_shared<Answer>(std::move(answer));
  // Counted across routers: the calls they make to one broker are told apart by it.
  static std::atomic<std::uint64_t> arrived{0};
  // The number is taken on the calling thread before the task is queued, so it follows arrival and
  // not the order in which workers pick tasks up. The first command gets 1.
  CommandContext context{state_, &runtime_, emit_, std::move(close_window), session_, ++arrived};
  // The task captures no `this`: it owns its context, so the router may go away before it runs,
  // but the Runtime behind the raw pointer may not.
  bool queued =
      runtime_.spawn([entry, context = std::move(context), args = std::move(args_json), pending]() mutable {
        larkspan_core::stamp_stage("command-start");
        (*pending)(run_entry(*entry, context, args));
      });
  if (!queued) (*pending)(std::unexpected(strfmt("Command {} could not be started", entry->name)));
}

}  // namespace larkspan_gui
