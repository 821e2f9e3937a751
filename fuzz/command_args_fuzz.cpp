// The command table's argument readers on one request: the first input byte
// picks the command, the rest is the page's argument text. The arguments of
// each command are listed here in the order its entry reads them (the list is
// checked against the table's names). Properties:
// - each argument reads exactly when its JSON value has the argument's kind,
//   with that value; the refusal names the first argument that does not;
// - the configuration form's record reads the same from the text and from the
//   parsed value, and is written as JSON that reads back to it.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/config_payload.h"
#include "fuzz_check.h"
#include "json.h"

namespace {

namespace core = larkspan_core;
using nlohmann::json;

enum class Kind { Text, Number, OptionalNumber, Integer, Texts, ConfigForm };

struct Arg {
  std::string_view key;
  Kind kind;
};

struct Command {
  std::string_view name;
  std::vector<Arg> args;
};

const std::vector<Command>& commands() {
  using K = Kind;
  static const std::vector<Command> list = {
      {"connect", {}},
      {"disconnect", {}},
      {"switch_account", {{"accountId", K::Text}}},
      {"get_state", {}},
      {"close_window", {}},
      {"get_config", {}},
      {"save_config", {{"config", K::ConfigForm}}},
      {"save_theme", {{"theme", K::Text}}},
      {"search_symbol", {{"query", K::Text}}},
      {"place_order",
       {{"symbol", K::Text}, {"side", K::Text}, {"orderType", K::Text}, {"quantity", K::Number},
        {"price", K::OptionalNumber}, {"stopPrice", K::OptionalNumber}, {"tif", K::Text}}},
      {"cancel_order", {{"orderChainId", K::Text}}},
      {"close_position", {{"positionCode", K::Text}, {"symbol", K::Text}}},
      {"get_hotkeys", {}},
      {"close_symbol_position", {{"symbol", K::Text}, {"fraction", K::Number}, {"price", K::OptionalNumber}}},
      {"subscribe_quotes", {{"symbols", K::Texts}}},
      {"refresh", {}},
      {"get_version", {}},
      {"get_short_locate_destinations", {}},
      {"request_short_locate", {{"symbol", K::Text}, {"quantity", K::Integer}, {"destination", K::Text}}},
      {"accept_short_locate", {{"locateId", K::Text}}},
      {"decline_short_locate", {{"locateId", K::Text}}},
  };
  return list;
}

void check_list_matches_table() {
  static const bool checked = [] {
    const auto& table = larkspan_gui::command_table();
    FUZZ_CHECK(table.size() == commands().size(), "the command table has another length");
    for (std::size_t i = 0; i < table.size(); ++i)
      FUZZ_CHECK(table[i].name == commands()[i].name, "the command table changed at " + std::string(table[i].name));
    return true;
  }();
  (void)checked;
}

void check_config_form(const json& member, const core::JsonIn& from_text, const larkspan_gui::ConfigPayload& read) {
  auto from_value = larkspan_gui::read_config_payload(core::JsonIn(member));
  auto again = larkspan_gui::read_config_payload(from_text);
  FUZZ_CHECK(again && *again == read, "the form reads differently a second time");
  FUZZ_CHECK(from_value && *from_value == read, "the form reads from text but not the same from the value");
  std::string written;
  larkspan_gui::write_json(written, read);
  auto parsed = core::parse_json(written);
  // The nine keys it is read from, and load_error, which is only written.
  FUZZ_CHECK(parsed && parsed->size() == 10, "the form is written as " + written);
  auto back = larkspan_gui::read_config_payload(core::JsonIn(*parsed));
  FUZZ_CHECK(back && *back == read, "the written form reads back differently: " + written);
}

// Reads one argument; false (with `why` set) when the reader must refuse it.
bool read_arg(larkspan_gui::ArgReader& reader, const Arg& arg, const core::JsonIn& root, const json& args) {
  auto it = args.find(arg.key);
  const json* v = (it == args.end() || it->is_null()) ? nullptr : &*it;
  switch (arg.kind) {
    case Kind::Text: {
      auto got = reader.string(arg.key);
      if (!v || !v->is_string()) return false;
      FUZZ_CHECK(got == v->get<std::string>(), "text argument " + std::string(arg.key));
      return true;
    }
    case Kind::Number: {
      double got = reader.number(arg.key);
      if (!v || !v->is_number()) return false;
      FUZZ_CHECK(got == v->get<double>(), "number argument " + std::string(arg.key));
      return true;
    }
    case Kind::OptionalNumber: {
      auto got = reader.optional_number(arg.key);
      if (v && !v->is_number()) return false;
      FUZZ_CHECK(got.has_value() == (v != nullptr) && (!v || *got == v->get<double>()),
                 "optional number argument " + std::string(arg.key));
      return true;
    }
    case Kind::Integer: {
      std::int64_t got = reader.integer(arg.key);
      if (!v || !v->is_number_integer()) return false;
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return false;
      FUZZ_CHECK(got == v->get<std::int64_t>(), "integer argument " + std::string(arg.key));
      return true;
    }
    case Kind::Texts: {
      auto got = reader.strings(arg.key);
      if (!v || !v->is_array()) return false;
      for (const json& item : *v)
        if (!item.is_string()) return false;
      FUZZ_CHECK(got == v->get<std::vector<std::string>>(), "text list argument " + std::string(arg.key));
      return true;
    }
    case Kind::ConfigForm: {
      auto got = reader.record<larkspan_gui::ConfigPayload>(arg.key, larkspan_gui::read_config_payload);
      if (!v) return false;
      const core::JsonIn member = root.member(arg.key, *v);
      if (!reader.ok()) {
        FUZZ_CHECK(!larkspan_gui::read_config_payload(member), "the form reader refused a readable form");
        return false;
      }
      check_config_form(*v, member, got);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_list_matches_table();
  if (size == 0) return 0;
  const Command& command = commands()[data[0] % commands().size()];
  auto doc = core::JsonText::parse(larkspan_fuzz::as_text(data + 1, size - 1));
  if (!doc || !doc->value().is_object()) return 0;  // refused whole before any argument is read
  const core::JsonIn root = doc->root();
  larkspan_gui::ArgReader reader(command.name, root);
  for (const Arg& arg : command.args) {
    const bool readable = read_arg(reader, arg, root, doc->value());
    if (readable) {
      FUZZ_CHECK(reader.ok(), "argument " + std::string(arg.key) + " refused: " + reader.error());
      continue;
    }
    FUZZ_CHECK(!reader.ok(), "argument " + std::string(arg.key) + " of the wrong kind accepted");
    const std::string prefix = "invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name) + "`: ";
    FUZZ_CHECK(reader.error().starts_with(prefix), "refusal names another argument: " + reader.error());
    break;
  }
  return 0;
}
