// The push path from the raw text of one WebSocket frame: the Atmosphere frame
// parser, the envelope reader, the decoders, the event mapping, AppState::apply
// and the page's payloads. Properties:
// - every JSON piece that reads as an envelope agrees with the parsed value;
// - each fold of a pushed list gives what the old scanning folds give
//   (instruments by symbol, short-locate updates by id, position symbols);
// - the events' debug texts and the pump's labels of them are valid UTF-8, the
//   label a prefix of the text;
// - the state-update payload, the short-locate update and the destination list
//   are written as JSON that parses, with the state's ten keys.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../bench/quadratic_fold.h"
#include "dxtrade/envelope.h"
#include "dxtrade/frame.h"
#include "fuzz_check.h"
#include "json.h"
#include "payloads.h"
#include "session/event_pump.h"
#include "state.h"
#include "utf8.h"

namespace {

namespace core = larkspan_core;
namespace dx = larkspan_core::dxtrade;
namespace ref = larkspan_reference;
namespace event = larkspan_core::event;
using nlohmann::json;

std::chrono::system_clock::time_point fixed_now() { return std::chrono::system_clock::time_point(std::chrono::hours(480000)); }

bool repeats_a_key(const core::JsonText& doc) {
  const auto* object = doc.value().get_ptr<const json::object_t*>();
  for (std::string_view key : {"type", "accountId", "body"})
    if (doc.repeated_key(object, key)) return true;
  return false;
}

std::size_t depth(const json& v) {
  std::size_t deepest = 0;
  if (v.is_structured())
    for (const json& child : v) deepest = std::max(deepest, depth(child));
  return v.is_structured() ? deepest + 1 : 0;
}

// The pieces the frame parser reads (between bars) through the envelope reader,
// against the parsed value of the same text.
void check_envelopes(std::string_view frame) {
  std::size_t start = 0;
  while (start <= frame.size()) {
    const std::size_t bar = std::min(frame.find('|', start), frame.size());
    const std::string_view piece = frame.substr(start, bar - start);
    start = bar + 1;
    auto envelope = dx::read_envelope(piece);
    auto doc = core::JsonText::parse(piece);
    if (envelope) {
      FUZZ_CHECK(doc.has_value(), "an envelope from text that is not JSON: " + std::string(piece));
      const json& v = doc->value();
      if (v.is_object()) {
        FUZZ_CHECK(v.contains("type") && v["type"] == envelope->type, "envelope type differs");
        FUZZ_CHECK(v.value("accountId", json()) == envelope->account_id, "envelope account differs");
        FUZZ_CHECK(v.value("body", json()) == envelope->body, "envelope body differs");
      } else {
        FUZZ_CHECK(v.is_array() && !v.empty() && v.size() <= 3 && v[0] == envelope->type, "envelope array differs");
        FUZZ_CHECK((v.size() > 1 ? v[1] : json()) == envelope->account_id, "envelope array account differs");
        FUZZ_CHECK((v.size() > 2 ? v[2] : json()) == envelope->body, "envelope array body differs");
      }
    } else if (doc && doc->value().is_object() && doc->value().contains("type") && doc->value()["type"].is_string() &&
               !repeats_a_key(*doc) && depth(doc->value()) <= dx::kMaxJsonDepth) {
      FUZZ_CHECK(false, "a well-formed envelope was refused: " + envelope.error());
    }
  }
}

void check_payload_json(const std::string& text, const char* what) {
  FUZZ_CHECK(core::is_valid_utf8(text), std::string(what) + " is not UTF-8");
  auto parsed = core::parse_json(text);
  FUZZ_CHECK(parsed.has_value(), std::string(what) + " is not JSON: " + text);
}

// Applies one event to the state, checking the folds against the old scans.
void apply_checked(core::AppState& s, core::BrokerEvent ev) {
  const std::string diag = core::to_diag(ev);
  FUZZ_CHECK(core::is_valid_utf8(diag), "event debug text is not UTF-8");
  const std::string label = larkspan_gui::event_label(ev);
  FUZZ_CHECK(diag.starts_with(label) && core::is_valid_utf8(label), "event label is not a prefix of its text");

  std::optional<std::vector<core::Instrument>> instruments;
  std::optional<std::vector<core::ShortLocateRequest>> locates;
  std::optional<std::vector<core::Position>> shown;  // what positions must be when apply shows the list
  if (auto* e = std::get_if<event::Instruments>(&ev)) {
    instruments = s.instruments;
    ref::fold_instruments(*instruments, e->instruments);
  } else if (auto* e = std::get_if<event::ShortLocateUpdate>(&ev); e && s.shows_short_locate(*e)) {
    // Another account's request is kept apart and leaves the shown list as it is.
    locates = s.short_locate_requests.items();
    ref::fold_short_locate(*locates, e->request);
  } else if (auto* e = std::get_if<event::Positions>(&ev)) {
    shown = e->positions;
    ref::fill_symbols(s.instruments, *shown);
  } else if (auto* e = std::get_if<event::Accounts>(&ev)) {
    if (e->current_account) {
      if (auto it = s.buffered_positions.find(e->current_account->id); it != s.buffered_positions.end()) {
        shown = it->second;
        ref::fill_symbols(s.instruments, *shown);
      }
    }
  } else if (auto* e = std::get_if<event::ShortLocateDestinations>(&ev)) {
    check_payload_json(core::to_json_text(e->destinations), "destinations");
  }
  if (auto* e = std::get_if<event::ShortLocateUpdate>(&ev))
    check_payload_json(core::to_json_text(e->request), "short-locate update");

  const bool updated = s.apply(std::move(ev), [](const std::string& line) {
    FUZZ_CHECK(core::is_valid_utf8(line), "state debug line is not UTF-8");
  });
  if (instruments) FUZZ_CHECK(s.instruments == *instruments, "instruments fold differs from the scan");
  if (locates) FUZZ_CHECK(s.short_locate_requests == *locates, "short-locate fold differs from the scan");
  if (shown && updated) FUZZ_CHECK(s.positions == *shown, "position symbols differ from the scan");
  if (!updated) return;
  const std::string payload = core::to_json_text(larkspan_gui::StateUpdatePayload{s});
  check_payload_json(payload, "state-update");
  const json state = core::parse_json(payload)->at("state");
  FUZZ_CHECK(state.is_object() && state.size() == 11, "state written with other keys: " + payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = larkspan_fuzz::as_text(data, size);
  check_envelopes(frame);
  dx::AtmosphereFrame parsed = dx::parse_atmosphere_frame(frame, fixed_now);
  if (parsed.tracking_id) FUZZ_CHECK(parsed.tracking_id->size() == 36, "tracking id of another length");
  core::AppState state;
  for (dx::DxTradeMessage& message : parsed.messages) {
    for (core::BrokerEvent& ev : std::move(message).into_broker_events()) apply_checked(state, std::move(ev));
  }
  return 0;
}
