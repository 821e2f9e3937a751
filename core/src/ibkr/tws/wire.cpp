/*
 * Converts between raw TWS bytes and typed field values. Incoming bytes go through decode_frame,
 * then split_fields, then a FieldReader; outgoing values go through a FieldWriter, whose payload
 * encode_frame wraps in a length. Reader and writer keep their first error and let the caller
 * carry on, so a decoder has to look at finish() or ok() and a sender at the result of payload().
 * Frame payloads, fields and the reader hold views, so the received buffer must stay unchanged
 * until decoding is done.
 */
#include "ibkr/tws/wire.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "broker_number.h"
#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core::ibkr::tws {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The caller must have checked that b holds at least four bytes. Each byte goes through unsigned
// char so that values from 0x80 up are not sign-extended into the higher bits.
std::uint32_t get_be32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[3])};
}

// Writes one to four bytes depending on the size of cp: 0x20AC takes the three-byte branch and
// gives E2 82 AC. Surrogate values are not checked here; unescape_unicode replaces them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The four hex digits of an escape starting at text[i] ("\uXXXX"), if well formed.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t i) {
  // The length test comes first, so the indexing after it stays inside text even when i is past
  // the end.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(text.data() + i + 2, text.data() + i + 6, v, 16);
  // from_chars stops quietly at the first non-hex character, so the end pointer must be compared
  // too: "12G4" would otherwise read as 0x12.
  if (r.ec != std::errc() || r.ptr != text.data() + i + 6) return std::nullopt;
  return v;
}

// A field value quoted in an error text: short and printable.
std::string quote(std::string_view value) {
  std::string v = to_utf8_lossy(utf8_prefix(to_utf8_lossy(value), 40));
  // The unsigned comparison leaves bytes of multi-byte characters alone; as signed chars they
  // would be negative and turn into '?'.
  for (char& c : v)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return v;
}

// An empty field is 0. Otherwise the whole text must be one number in the range of I: "1.5", "+5",
// " 5" and overflowing digits all give nullopt.
template <class I>
std::optional<I> parse_int(std::string_view s) {
  if (s.empty()) return I{0};
  I v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An empty field is 0. Text such as "nan" or "inf" parses successfully, so callers that refuse
// those values test the result themselves.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return 0.0;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
    // Too large reads as infinity, too small as zero, as TWS's own clients read them.
    std::size_t e = s.find_first_of("eE");
    // The sign after the exponent letter tells underflow from overflow: "1e400" becomes infinity,
    // "1e-400" becomes zero.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return s.front() == '-' ? -mag : mag;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The default status is NeedMore, so both early returns without an error mean that the caller
// should try again with more bytes.
FrameResult decode_frame(std::string_view buffer) {
  FrameResult r;
  if (buffer.size() < 4) return r;
  std::uint32_t len = get_be32(buffer);
  // Checked before waiting for the payload, so a corrupt length is reported at once instead of
  // asking for bytes that may not come.
  if (len == 0 || len > kMaxPayloadLength) {
    r.status = FrameStatus::Corrupt;
    r.error = strfmt("frame length {} is out of range", len);
    return r;
  }
  // The subtraction cannot wrap, because at least four bytes are present here.
  if (buffer.size() - 4 < len) return r;
  r.status = FrameStatus::Complete;
  r.payload = buffer.substr(4, len);
  r.consumed = 4 + std::size_t{len};
  return r;
}

// The length counts the payload alone, not its own four bytes, which matches what decode_frame
// expects: a 3-byte payload gives 7 bytes.
std::string encode_frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

TwsResult<std::vector<std::string_view>> split_fields(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0')
    return tws_fail(TwsErrorCode::ProtocolError, "message from TWS does not end with a field terminator");
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < payload.size()) {
    // The terminator check above means that find succeeds on each pass. Two NULs in a row give an
    // empty field, so positions are kept.
    std::size_t end = payload.find('\0', start);
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::string connect_hello(int min_version, int max_version) {
  // The explicit length keeps the NUL, at which a plain C string would end. This prefix stays
  // outside the frame: with the default versions the text "v100..200" has 9 bytes and the hello 4
  // + 4 + 9 = 17.
  std::string out("API\0", 4);
  out += encode_frame(strfmt("v{}..{}", min_version, max_version));
  return out;
}

bool is_sendable_text(std::string_view text) {
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and the range test would
    // depend on the platform's char.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 32 || c > 126) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string unescape_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto unit = escape_at(text, i);
    if (!unit) {
      // Only one character is copied, so an escape that begins right after a malformed one is
      // still found.
      out.push_back(text[i++]);
      continue;
    }
    std::uint32_t cp = *unit;
    std::size_t used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      auto low = escape_at(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      } else {
        // Only the high half is consumed, so whatever follows is read on its own in the next pass.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
    i += used;
  }
  return out;
}

// ---- FieldWriter

FieldWriter& FieldWriter::text(std::string_view value, std::string_view what) {
  // Only the first refused text is recorded. The bytes are appended regardless, which is harmless
  // because payload() returns the error instead of them.
  if (!is_sendable_text(value) && !error_)
    error_ =
        TwsError(TwsErrorCode::InvalidArgument, strfmt("the {} holds a character TWS does not accept", what));
  out_.append(value);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  out_ += strfmt("{}", value);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::number(double value) { return decimal(value); }

FieldWriter& FieldWriter::decimal(double value) {
  out_ += broker_number(value);
  out_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::empty() {
  out_.push_back('\0');
  return *this;
}

// count must not be negative, since the conversion to size_t would make it a huge length.
FieldWriter& FieldWriter::empties(int count) {
  out_.append(static_cast<std::size_t>(count), '\0');
  return *this;
}

// Skips the is_sendable_text check, so text from outside the program belongs in text(). A NUL
// inside value would start another field.
FieldWriter& FieldWriter::literal(std::string_view value) {
  out_.append(value);
  out_.push_back('\0');
  return *this;
}

// The result carries no length prefix; encode_frame adds it.
TwsResult<std::string> FieldWriter::payload() const {
  if (error_) return tws_fail(*error_);
  return out_;
}

// ---- FieldReader

FieldReader::FieldReader(std::span<const std::string_view> fields, std::string_view message)
    : fields_(fields), message_(message) {}

void FieldReader::fail(std::string_view why) {
  if (!error_)
    error_ =
        TwsError(TwsErrorCode::ProtocolError, strfmt("malformed {} message from TWS: {}", message_, why));
}

// Reports pos_ as the field's index, counted from 0 after the message id, so callers step pos_
// back to the bad field first.
void FieldReader::fail_field(std::string_view kind, std::string_view value) {
  fail(strfmt("field {} ('{}') is not {}", pos_, quote(value), kind));
}

// Every typed read takes its field here, which is what makes the first failure stick: once error_
// is set, nothing more is consumed. An empty field still counts as read.
std::optional<std::string_view> FieldReader::next(std::string_view kind) {
  if (error_) return std::nullopt;
  if (pos_ >= fields_.size()) {
    // The extra one counts the message id, which is not part of fields_.
    fail(strfmt("it ends after {} fields, where {} was expected", fields_.size() + 1, kind));
    return std::nullopt;
  }
  return fields_[pos_++];
}

std::string FieldReader::text() {
  auto f = next("a text");
  return f ? to_utf8_lossy(*f) : std::string();
}

std::string FieldReader::escaped_text(bool escaped) {
  auto f = next("a text");
  if (!f) return {};
  // Unescaping runs first, so the UTF-8 check covers both the decoded characters and the raw bytes
  // around them.
  return to_utf8_lossy(escaped ? unescape_unicode(*f) : std::string(*f));
}

template <class I>
I FieldReader::integer(std::string_view kind) {
  auto f = next("an integer");
  if (!f) return 0;
  auto v = parse_int<I>(*f);
  if (!v) {
    --pos_;
    fail_field(kind, *f);
    return 0;
  }
  return *v;
}

std::int32_t FieldReader::int32() { return integer<std::int32_t>("a 32-bit integer"); }
std::int64_t FieldReader::int64() { return integer<std::int64_t>("a 64-bit integer"); }

bool FieldReader::boolean() {
  auto f = next("a flag");
  if (!f) return false;
  auto v = parse_int<std::int64_t>(*f);
  if (!v) {
    --pos_;
    fail_field("a flag", *f);
    return false;
  }
  // Any positive number is true; an empty field, zero and negative numbers are false.
  return *v > 0;
}

double FieldReader::number() {
  auto f = next("a number");
  if (!f) return 0;
  auto v = parse_double(*f);
  if (!v || std::isnan(*v)) {
    --pos_;
    fail_field("a number", *f);
    return 0;
  }
  return *v;
}

// Unlike number() and decimal(), this reads NaN as not set instead of failing the message.
std::optional<double> FieldReader::optional_number() {
  auto f = next("a number");
  if (!f || f->empty()) return std::nullopt;
  auto v = parse_double(*f);
  if (!v) {
    --pos_;
    fail_field("a number", *f);
    return std::nullopt;
  }
  // TWS's unset double, or a value read past the largest one, is no value.
  if (!std::isfinite(*v) || std::fabs(*v) >= DBL_MAX) return std::nullopt;
  return *v;
}

std::optional<double> FieldReader::decimal() {
  auto f = next("a quantity");
  if (!f || f->empty()) return std::nullopt;
  // Compared as text, before parsing, because a double cannot hold the 64-bit limit
  // 9223372036854775807 exactly.
  if (*f == "2147483647" || *f == "9223372036854775807" || *f == "-9223372036854775808") return std::nullopt;
  auto v = parse_double(*f);
  if (!v || std::isnan(*v)) {
    --pos_;
    fail_field("a quantity", *f);
    return std::nullopt;
  }
  if (!std::isfinite(*v) || std::fabs(*v) >= DBL_MAX) return std::nullopt;
  return *v;
}

int FieldReader::count() {
  std::int32_t n = int32();
  if (!ok()) return 0;
  // int32() has already consumed the count, so remaining() covers only what follows it. The bound
  // keeps a corrupt count from driving a caller's loop or allocation: 5 with three fields left
  // fails. The sign is tested before the cast, which would turn -1 into a huge value.
  if (n < 0 || static_cast<std::size_t>(n) > remaining()) {
    fail(strfmt("count {} at field {} does not fit the {} fields that follow", n, pos_ - 1, remaining()));
    return 0;
  }
  return n;
}

// Goes through next(), so skipping past the last field fails the reader like any other read.
void FieldReader::skip(std::size_t n) {
  for (std::size_t i = 0; i < n && ok(); ++i) next("a field");
}

}  // namespace larkspan_core::ibkr::tws
