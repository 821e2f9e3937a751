// The TWS byte stream as the client's reader takes it: the first input byte
// picks the server version (100 to 200), the rest is what TWS sent. Every frame
// goes through the framer, the field splitter, the decoder of its message and
// the conversions into the core's records. Properties:
// - a complete frame is re-encoded to the same bytes, and every shorter prefix
//   of it asks for more; a corrupt frame says why;
// - fields written back through the field writer split to the same fields;
// - the records converted from the messages are written as JSON that reads
//   back to the same records (so their texts are valid UTF-8 and their numbers
//   finite), and a double written as a field reads back as that double.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "ibkr/convert.h"
#include "ibkr/tws/decode.h"
#include "ibkr/tws/wire.h"
#include "json.h"
#include "types.h"
#include "utf8.h"

namespace {

namespace core = larkspan_core;
namespace tws = larkspan_core::ibkr::tws;
namespace conv = larkspan_core::ibkr::types;

template <class R>
void reads_back(const char* what, const R& record, core::Result<R> (*read)(const core::JsonIn&)) {
  const std::string text = core::to_json_text(record);
  auto parsed = core::parse_json(text);
  FUZZ_CHECK(parsed.has_value(), std::string(what) + " written as invalid JSON: " + text);
  auto again = read(core::JsonIn(*parsed));
  FUZZ_CHECK(again.has_value() && *again == record, std::string(what) + " does not read back: " + text);
}

void check_order(const core::Order& order) {
  core::Order expected = order;
  expected.instruments.reset();
  expected.created_time.reset();
  expected.modified_time.reset();
  expected.last_fill_time.reset();
  reads_back("order", expected, core::read_order);
}

void check_text(const char* what, const std::string& text) {
  FUZZ_CHECK(core::is_valid_utf8(text), std::string(what) + " is not UTF-8");
}

struct Session {
  int server_version = tws::kMinServerVersion;
  std::map<std::int32_t, tws::OrderStatus> statuses;  // latest per order id
  std::map<std::string, double> figures;

  void convert(const tws::Incoming& message) {
    if (auto* m = std::get_if<tws::ManagedAccounts>(&message)) {
      for (const auto& code : m->accounts) {
        FUZZ_CHECK(!code.empty(), "an empty account code in the list");
        const core::Account a = conv::account_from_ibkr(code);
        FUZZ_CHECK(core::parse_json(core::to_json_text(a)).has_value(), "account written as invalid JSON");
      }
    } else if (auto* m = std::get_if<tws::PositionRow>(&message)) {
      reads_back("position", conv::position_from_ibkr(*m), core::read_position);
    } else if (auto* m = std::get_if<tws::AccountSummaryRow>(&message)) {
      if (auto v = conv::parse_decimal(m->value)) {
        FUZZ_CHECK(std::isfinite(*v), "parse_decimal gave a non-finite number for " + m->value);
        figures[m->tag] = *v;
      }
      reads_back("metrics", conv::metrics_from_figures(figures), core::read_account_metrics);
    } else if (auto* m = std::get_if<tws::OrderStatus>(&message)) {
      check_text("order status", conv::normalize_order_status(m->status));
      statuses[m->order_id] = *m;
    } else if (auto* m = std::get_if<tws::OpenOrder>(&message)) {
      auto status = statuses.find(m->order_id);
      check_order(conv::order_from_ibkr(*m, status == statuses.end() ? nullptr : &status->second));
      check_order(conv::order_from_ibkr(*m, nullptr));
    } else if (auto* m = std::get_if<tws::ContractDetails>(&message)) {
      reads_back("instrument", conv::instrument_from_ibkr(*m), core::read_instrument);
    } else if (auto* m = std::get_if<tws::SymbolSamples>(&message)) {
      for (const auto& sample : m->samples) {
        const core::SymbolSuggest s = conv::suggest_from_ibkr(sample);
        for (const auto* text : {&s.id, &s.symbol, &s.description, &s.instrument_type, &s.exchange})
          if (*text) check_text("search hit", **text);
      }
    } else if (auto* m = std::get_if<tws::ApiNotice>(&message)) {
      check_text("notice", m->text);
    }
  }

  void frame(std::string_view payload) {
    auto fields = tws::split_fields(payload);
    if (!fields) return;
    std::string joined;
    for (auto f : *fields) joined.append(f).push_back('\0');
    FUZZ_CHECK(joined == payload, "fields do not join to the payload");

    tws::FieldWriter writer;
    std::vector<std::string_view> sendable;
    for (auto f : *fields) {
      if (!tws::is_sendable_text(f)) continue;
      writer.text(f);
      sendable.push_back(f);
    }
    auto written = writer.payload();
    FUZZ_CHECK(written.has_value(), "sendable fields refused");
    if (!sendable.empty()) {
      auto split = tws::split_fields(*written);
      FUZZ_CHECK(split && *split == sendable, "written fields split differently");
    }

    tws::Decoded d = tws::decode_message(*fields, server_version);
    if (d.message && *d.message) convert(**d.message);
  }
};

void check_number_field(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double d;
  std::memcpy(&d, data, sizeof d);
  if (!std::isfinite(d)) return;
  auto payload = tws::FieldWriter().number(d).payload();
  FUZZ_CHECK(payload.has_value(), "a number refused");
  auto fields = tws::split_fields(*payload);
  FUZZ_CHECK(fields && fields->size() == 1, "a number field splits into several");
  tws::FieldReader reader(*fields, "number");
  const double back = reader.number();
  // A number goes out rounded to 15 significant digits, so it reads back as that rounding.
  char rounded[64];
  std::snprintf(rounded, sizeof rounded, "%.15g", d);
  FUZZ_CHECK(reader.ok() && back == std::strtod(rounded, nullptr),
             "number field " + std::string((*fields)[0]) + " reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_number_field(data, size);
  if (size == 0) return 0;
  Session session;
  session.server_version = tws::kMinServerVersion + data[0] % (tws::kMaxServerVersion - tws::kMinServerVersion + 1);
  std::string_view stream = larkspan_fuzz::as_text(data + 1, size - 1);

  const std::string unescaped = tws::unescape_unicode(stream);
  if (stream.find('\\') == std::string_view::npos) FUZZ_CHECK(unescaped == stream, "unescape changed plain text");
  if (core::is_valid_utf8(stream)) FUZZ_CHECK(core::is_valid_utf8(unescaped), "unescape made invalid UTF-8");

  while (!stream.empty()) {
    tws::FrameResult f = tws::decode_frame(stream);
    if (f.status == tws::FrameStatus::NeedMore) break;
    if (f.status == tws::FrameStatus::Corrupt) {
      FUZZ_CHECK(!f.error.empty(), "a corrupt frame without a reason");
      break;
    }
    FUZZ_CHECK(f.consumed == f.payload.size() + 4 && f.consumed <= stream.size(), "frame length mismatch");
    FUZZ_CHECK(tws::encode_frame(f.payload) == stream.substr(0, f.consumed), "frame does not re-encode");
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, f.consumed - 1})
      if (cut < f.consumed)
        FUZZ_CHECK(tws::decode_frame(stream.substr(0, cut)).status == tws::FrameStatus::NeedMore,
                   "a prefix of a frame did not ask for more");
    session.frame(f.payload);
    stream.remove_prefix(f.consumed);
  }
  return 0;
}
