// The strict JSON scanner and the stream's kept lists on one text. Properties:
// - the scanner accepts exactly what the JSON library accepts, when nothing in
//   the text is nested past its limit;
// - each outline entry's text is the value the library finds at that place,
//   and each key the key of that member;
// - stepping over values the caller knows gives the same outline;
// - the text read as a frame with the kept lists, fresh and then primed by a
//   first reading, gives what it gives alone: the same messages and events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/frame.h"
#include "dxtrade/list_cache.h"
#include "fuzz_check.h"
#include "json.h"
#include "json_scan.h"

namespace {

namespace core = larkspan_core;
namespace dx = larkspan_core::dxtrade;
using nlohmann::json;

// The kept lists are only used with the debug lines off.
[[maybe_unused]] const bool kDebugOff = [] { return ::unsetenv("LARKSPAN_DEBUG") == 0; }();

constexpr std::size_t kLimit = 12;

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::hours(480000));
}

// The library's verdict and the deepest nesting, without building values.
struct Depth : nlohmann::json_sax<json> {
  std::size_t open = 0, deepest = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_object() override { return --open, true; }
  bool end_array() override { return --open, true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool enter() {
    deepest = std::max(deepest, ++open);
    return true;
  }
};

std::string show(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

json parse(std::string_view text) { return json::parse(text.begin(), text.end()); }

// How many of the entries at `e`'s level (under any container) have its key.
std::size_t same_key(std::string_view text, const core::JsonOutline& outline,
                     const core::JsonOutline::Entry& e) {
  return std::count_if(outline.entries.begin(), outline.entries.end(), [&](const auto& o) {
    return o.depth == e.depth && o.member && o.key.of(text) == e.key.of(text);
  });
}

// Each entry is the value at its place in the parsed document (where repeated
// keys, which keep their last value, leave no doubt which that is).
void check_outline(std::string_view text, const core::JsonOutline& outline) {
  const json doc = parse(text);
  const json* parent = nullptr;  // the last entry of the first level, when certain
  std::size_t elements[2] = {};  // elements so far of the top-level value, and of the last entry's
  for (const auto& e : outline.entries) {
    const std::string_view value = e.value.of(text);
    FUZZ_CHECK(core::is_valid_json(value, kLimit), "an outline entry that is not a value: " + show(value));
    if (e.depth == 1) elements[1] = 0;
    std::size_t& index = elements[e.depth - 1];
    const json* container = e.depth == 1 ? &doc : parent;
    const json* at = nullptr;
    if (container != nullptr) {
      if (e.member) {
        FUZZ_CHECK(container->is_object(), "a member entry outside an object");
        const std::string key = parse("\"" + std::string(e.key.of(text)) + "\"").get<std::string>();
        FUZZ_CHECK(container->contains(key), "a key the document lacks: " + show(e.key.of(text)));
        if (same_key(text, outline, e) == 1) at = &container->at(key);
      } else {
        FUZZ_CHECK(container->is_array() && index < container->size(), "an element entry outside an array");
        at = &(*container)[index++];
      }
    }
    if (at != nullptr)
      FUZZ_CHECK(parse(value) == *at, "an entry's text is not the value there: " + show(value));
    if (e.depth == 1) parent = at;
  }
}

void check_scan(std::string_view text) {
  Depth depth;
  const bool accepted = json::sax_parse(text.begin(), text.end(), &depth);
  const auto deep = core::scan_json(text, 1u << 20, 2);
  FUZZ_CHECK(deep.has_value() == accepted,
             std::string("the scanner and the library disagree: ") + show(text));
  const auto limited = core::scan_json(text, kLimit, 2);
  FUZZ_CHECK(limited.has_value() == (accepted && depth.deepest <= kLimit),
             "the nesting limit is off: " + show(text));
  if (!limited) return;
  check_outline(text, *limited);
  // Known values stepped over (every other one) give the same outline.
  std::size_t asked = 0;
  auto known = [&](const core::JsonOutline&, const core::JsonOutline::Entry&,
                   std::size_t begin) -> std::size_t {
    if (asked++ % 2) return 0;
    for (const auto& e : limited->entries)
      if (e.depth == 2 && e.value.begin == begin) return e.value.end - e.value.begin;
    FUZZ_CHECK(false, "asked where no value of the second level begins");
    return 0;
  };
  const auto stepped = core::scan_json(text, kLimit, 2, known);
  FUZZ_CHECK(stepped.has_value() && stepped->entries == limited->entries, "stepping changed the outline");
}

std::string events_text(const dx::AtmosphereFrame& frame) {
  std::string out;
  for (dx::DxTradeMessage m : frame.messages)
    for (const core::BrokerEvent& e : std::move(m).into_broker_events()) out += core::to_diag(e) + "\n";
  return out;
}

void check_kept_lists(std::string_view frame) {
  const dx::AtmosphereFrame alone = dx::parse_atmosphere_frame(frame, fixed_now);
  const std::string alone_events = events_text(alone);
  dx::PushedListCache lists(0);
  for (int pass = 0; pass < 2; ++pass) {
    const dx::AtmosphereFrame kept = dx::parse_atmosphere_frame(frame, lists, fixed_now);
    FUZZ_CHECK(kept.messages == alone.messages, "the kept lists changed a message: " + show(frame));
    FUZZ_CHECK(events_text(kept) == alone_events, "the kept lists changed an event: " + show(frame));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = larkspan_fuzz::as_text(data, size);
  check_scan(text);
  check_kept_lists(text);
  return 0;
}
