// The TWS API wire format as pure functions over bytes: the length-prefixed
// frame, NUL-terminated fields, the connect hello, and typed reading and writing
// of field values. No I/O here; everything is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr::tws {

// TWS's own limit on a frame's payload; anything longer is a corrupt stream.
inline constexpr std::size_t kMaxPayloadLength = 0xFFFFFF;

// The server versions we offer; the text layouts of every message we use are
// known for this whole range.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 200;

enum class FrameStatus { NeedMore, Complete, Corrupt };

struct FrameResult {
  FrameStatus status = FrameStatus::NeedMore;
  std::string_view payload;  // Complete: the payload, pointing into the buffer
  std::size_t consumed = 0;  // Complete: bytes of the frame, length included
  std::string error;         // Corrupt: what is wrong
};

// Looks for one frame at the start of `buffer`.
FrameResult decode_frame(std::string_view buffer);

// The 4-byte big-endian length, then the payload.
std::string encode_frame(std::string_view payload);

// The payload's fields (each ended by a NUL, the last one included). Views
// point into `payload`.
TwsResult<std::vector<std::string_view>> split_fields(std::string_view payload);

// The first bytes a client sends: "API", NUL, then the framed version range
// text "v{min}..{max}".
std::string connect_hello(int min_version = kMinServerVersion, int max_version = kMaxServerVersion);

// Text sent to TWS may hold printable ASCII, TAB, LF and CR only: a NUL would
// split the field and shift every later one.
bool is_sendable_text(std::string_view text);

// Replaces TWS's \uXXXX escapes by the UTF-8 of the character; malformed
// escapes stay as they are.
std::string unescape_unicode(std::string_view text);

// Builds one outgoing payload field by field. A text that may not be sent marks
// the writer as failed; payload() then reports it and nothing is sent.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value, std::string_view what = "text");
  FieldWriter& integer(std::int64_t value);
  FieldWriter& boolean(bool value) { return integer(value ? 1 : 0); }
  // A price or a quantity in the brokers' number text (broker_number.h); the two names say
  // which kind of field TWS reads.
  FieldWriter& number(double value);
  FieldWriter& decimal(double value);
  FieldWriter& empty();
  // A run of empty fields.
  FieldWriter& empties(int count);
  // The raw text of a field we send literally (a constant of the protocol).
  FieldWriter& literal(std::string_view value);

  TwsResult<std::string> payload() const;

 private:
  std::string out_;
  std::optional<TwsError> error_;
};

// Reads one message's fields in order. The first failure sticks: later reads
// give neutral values, and finish() reports it. Reading past the last field is
// a failure, never undefined behaviour. Texts are returned as valid UTF-8.
class FieldReader {
 public:
  // `fields` are the fields after the message id; `message` names it in errors.
  FieldReader(std::span<const std::string_view> fields, std::string_view message);

  std::string text();
  // A text TWS escapes from server version 153 on.
  std::string escaped_text(bool escaped);
  // Integers: an empty field reads as 0.
  std::int32_t int32();
  std::int64_t int64();
  bool boolean();
  // A double; an empty field reads as 0. NaN is refused.
  double number();
  // A double where empty, or the maximum double (or more), means "not set".
  std::optional<double> optional_number();
  // A decimal quantity; empty and TWS's "unset" values read as not set.
  std::optional<double> decimal();
  // A count of following items: not negative, and never more than the fields left.
  int count();
  void skip(std::size_t n = 1);

  bool ok() const { return !error_.has_value(); }
  std::size_t remaining() const { return fields_.size() - pos_; }
  // Marks the reader as failed with `why` (a decoder's own check).
  void fail(std::string_view why);

  template <class T>
  TwsResult<T> finish(T value) const {
    if (error_) return std::unexpected<TwsError>(*error_);
    return value;
  }

 private:
  std::optional<std::string_view> next(std::string_view kind);
  template <class I>
  I integer(std::string_view kind);
  void fail_field(std::string_view kind, std::string_view value);

  std::span<const std::string_view> fields_;
  std::string_view message_;
  std::size_t pos_ = 0;
  std::optional<TwsError> error_;
};

}  // namespace larkspan_core::ibkr::tws
