/*
 * Checks the TWS wire code from the outside in: frames with a four-byte length, zero-terminated
 * fields inside a payload, then the rules for single values. FieldWriter chains its calls and
 * reports a failure from payload(); FieldReader consumes fields in call order and keeps its first
 * error until finish(). Expected bytes are written by hand, with three-digit octal escapes,
 * because "\01" would be one byte where "\0001" is a zero followed by the digit 1.
 */
#include "ibkr/tws/wire.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace larkspan_core::ibkr::tws {
namespace {

using namespace std::string_literals;

// A frame written out by hand: length 00 00 00 05, payload "61\0" "1\0".
const std::string kPositionsRequest = "\x00\x00\x00\x05"s + "61\0001\000"s;

TEST(FrameTest, CompleteFrameGivesPayloadAndLength) {
  // The frame is 4 length bytes plus 5 of payload, so 9 of these 11 bytes are consumed and the
  // last two stay for a later call.
  std::string buf = kPositionsRequest + "\x00\x00"s;  // the start of a next frame
  FrameResult r = decode_frame(buf);
  ASSERT_EQ(r.status, FrameStatus::Complete);
  EXPECT_EQ(r.payload, "61\0001\000"s);
  EXPECT_EQ(r.consumed, 9u);
}

TEST(FrameTest, EveryPrefixOfAFrameNeedsMoreBytes) {
  for (std::size_t n = 0; n < kPositionsRequest.size(); ++n) {
    FrameResult r = decode_frame(std::string_view(kPositionsRequest).substr(0, n));
    EXPECT_EQ(r.status, FrameStatus::NeedMore) << "prefix of " << n << " bytes";
  }
}

TEST(FrameTest, LengthsOutOfRangeAreCorrupt) {
  // The lengths read as 0, 16777216 and 4294967295. The last two announce far more than the two
  // bytes that follow, so the range check must come before the check for missing bytes.
  for (std::string head : {"\x00\x00\x00\x00"s, "\x01\x00\x00\x00"s, "\xff\xff\xff\xff"s}) {
    FrameResult r = decode_frame(head + "xx");
    EXPECT_EQ(r.status, FrameStatus::Corrupt);
    EXPECT_FALSE(r.error.empty());
  }
  // The largest allowed length only needs more bytes.
  EXPECT_EQ(decode_frame("\x00\xff\xff\xff"s).status, FrameStatus::NeedMore);
}

TEST(FrameTest, EncodeThenDecodeGivesThePayloadBack) {
  // Six bytes of short fields, 300 of x and a final zero make 307, or 0x133, so the length fills
  // two bytes and shows their order.
  std::string payload = "9\0008\0001\000"s + std::string(300, 'x') + "\0"s;
  std::string framed = encode_frame(payload);
  EXPECT_EQ(framed.substr(0, 4), "\x00\x00\x01\x33"s);
  FrameResult r = decode_frame(framed);
  ASSERT_EQ(r.status, FrameStatus::Complete);
  EXPECT_EQ(r.payload, payload);
}

TEST(FieldsTest, SplitKeepsEmptyFieldsAndRefusesAnUnterminatedOne) {
  // Held in a named string because the fields are string_views, which do not own their bytes. The
  // last two zeros end DU123 and an empty fourth field.
  const std::string payload = "92\00017\000DU123\000\000"s;
  auto f = split_fields(payload);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<std::string_view>{"92", "17", "DU123", ""}));
  EXPECT_FALSE(split_fields("92\00017"s));
  EXPECT_FALSE(split_fields(""));
}

TEST(HelloTest, OffersServerVersions100To200) {
  // The leading API and its zero stand outside the length; the 9 counts just the characters of
  // v100..200.
  EXPECT_EQ(connect_hello(), "API\0\x00\x00\x00\x09v100..200"s);
}

TEST(SendableTextTest, OnlyPrintableAsciiAndLineControls) {
  EXPECT_TRUE(is_sendable_text("BRK B\t\r\n~"));
  // A zero byte ends a field on the wire, so this text would arrive as two fields.
  EXPECT_FALSE(is_sendable_text("AAPL\0SELL"s));
  EXPECT_FALSE(is_sendable_text("caf\xc3\xa9"));
  EXPECT_FALSE(is_sendable_text("\x7f"));
}

// The pair d83d de00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600. A high surrogate without
// its partner becomes U+FFFD and the character after it is kept; an escape without four hex digits
// stays as written.
TEST(UnescapeTest, TurnsEscapesIntoUtf8AndLeavesMalformedOnes) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale"},
      {"\\u20ac5",
       "\xe2\x82\xac"
       "5"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"\\ud83d!", "\xef\xbf\xbd!"},           // a lone high surrogate
      {"\\u12", "\\u12"},                      // too short
      {"\\uzzzz and \\n", "\\uzzzz and \\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(unescape_unicode(r.in), r.out) << r.in;
}

TEST(FieldWriterTest, WritesValuesInTheirWireForms) {
  FieldWriter w;
  w.integer(-1).boolean(true).number(150.25).number(0.1).decimal(100).decimal(0.5).empty().text("DU1");
  // Prices and quantities in the brokers' one number text: no exponent, no arithmetic noise.
  w.number(0.00005).number(10.1 + 0.2).decimal(0.1 + 0.2);
  auto p = w.payload();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "-1\0001\000150.25\0000.1\000100\0000.5\000\000DU1\000" "0.00005\00010.3\0000.3\000"s);
}

TEST(FieldWriterTest, TextThatCannotBeSentFailsTheWholePayload) {
  FieldWriter w;
  // The chain goes on after the bad text, and the valid integer behind it must not clear the
  // failure.
  w.integer(3).text("AAPL\0SELL"s, "symbol").integer(1);
  auto p = w.payload();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), TwsErrorCode::InvalidArgument);
  EXPECT_EQ(p.error().text(), "the symbol holds a character TWS does not accept");
}

// The result points into v, so v must be a named vector that outlives the use of the views.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(FieldReaderTest, ReadsEachKindAndEmptyAsZero) {
  std::vector<std::string> f = {
      "42", "",     "9007199254740993", "1",        "0",      "1.7976931348623157E308",
      "",   "12.5", "2147483647",       "Infinity", "caf\xe9"};
  auto v = views(f);
  FieldReader r(v, "test");
  EXPECT_EQ(r.int32(), 42);
  EXPECT_EQ(r.int32(), 0);
  // This is 2^53 + 1, which has no exact double; reading through one would give 9007199254740992.
  EXPECT_EQ(r.int64(), 9007199254740993LL);
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.optional_number(), std::nullopt);  // the maximum double
  EXPECT_EQ(r.optional_number(), std::nullopt);  // empty
  EXPECT_EQ(r.decimal(), 12.5);
  EXPECT_EQ(r.decimal(), std::nullopt);  // TWS's unset quantity
  EXPECT_TRUE(std::isinf(r.number()));
  EXPECT_EQ(r.text(), "caf\xef\xbf\xbd");  // invalid UTF-8 repaired
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

// No number outside the doubles, nor TWS's unset one, of either sign, reads as a value.
TEST(FieldReaderTest, OptionalNumbersPastTheDoublesAreAbsent) {
  for (std::string field : {"1.7976931348623157E308", "-1.7976931348623157E308", "Infinity", "-Infinity", "1e999",
                            "-1e999", "inf"}) {
    SCOPED_TRACE(field);
    std::vector<std::string> f = {field, field};
    auto v = views(f);
    FieldReader r(v, "test");
    EXPECT_EQ(r.optional_number(), std::nullopt);
    EXPECT_EQ(r.decimal(), std::nullopt);
    EXPECT_TRUE(r.ok());
  }
}

TEST(FieldReaderTest, FirstFailureSticksAndNamesTheField) {
  auto int32 = [](FieldReader& r) { r.int32(); };
  auto number = [](FieldReader& r) { r.number(); };
  auto count = [](FieldReader& r) { r.count(); };
  // A field must be a number to its last character, which 12x is not, and must fit its type:
  // 3000000000 passes the 32-bit maximum of 2147483647.
  struct Row {
    std::vector<std::string> fields;
    std::function<void(FieldReader&)> read;
    std::string error;
  } rows[] = {
      {{"12x"}, int32, "field 0 ('12x') is not a 32-bit integer"},
      {{"3000000000"}, int32, "field 0 ('3000000000') is not a 32-bit integer"},
      {{"nan"}, number, "field 0 ('nan') is not a number"},
      {{}, int32, "it ends after 1 fields, where an integer was expected"},
      {{"5", "a"}, count, "count 5 at field 0 does not fit the 1 fields that follow"},
      {{"-1"}, count, "count -1 at field 0 does not fit the 0 fields that follow"},
  };
  for (const auto& row : rows) {
    auto v = views(row.fields);
    FieldReader r(v, "test");
    row.read(r);
    r.int32();  // later reads keep the first error
    auto done = r.finish(0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), TwsErrorCode::ProtocolError);
    EXPECT_EQ(done.error().text(), "malformed test message from TWS: " + row.error);
  }
}

// Unlike optional_number(), number() hands on an overflow as a signed infinity, and neither
// overflow nor underflow counts as a failure.
TEST(FieldReaderTest, NumbersBeyondRangeReadAsInfinityOrZero) {
  std::vector<std::string> f = {"1e999", "-1e999", "1e-999"};
  auto v = views(f);
  FieldReader r(v, "test");
  EXPECT_EQ(r.number(), INFINITY);
  EXPECT_EQ(r.number(), -INFINITY);
  EXPECT_EQ(r.number(), 0.0);
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace larkspan_core::ibkr::tws
