/*
 * Checks parse_atmosphere_frame, which cuts a websocket frame at its bars or by its stated
 * lengths, picks out the tracking id and decodes the remaining pieces into messages. Most tests
 * compare three results per frame: the id, the messages and the stderr lines. Others cut a sample
 * frame at every length or corrupt its bytes one at a time, and the last adds a PushedListCache.
 * The fixed clock is passed wherever messages are compared, so that repeated parses can agree.
 */
#include "dxtrade/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/list_cache.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;
using Msg = DxTradeMessage;
using namespace testing_support;

const std::string kId = "0f3c5a9e-1b2d-4c6e-8f10-a1b2c3d4e5f6";

// One frame with all it should give. An empty id means that no piece qualified as a tracking id.
struct FrameCase {
  std::string frame;
  std::optional<std::string> id;
  std::vector<Msg> messages;
  std::vector<std::string> lines;  // prefixes, in order
};

// NEWS has no decoder, so it comes through as Unhandled with its body intact, which makes it handy
// for checking how pieces are cut.
Msg unhandled(std::string type, json body = nullptr) { return {Msg::Unhandled{std::move(type), std::move(body)}}; }

// Each frame parsed with the fixed clock gives its tracking id, its messages and its lines.
template <std::size_t N>
void expect_frames(const FrameCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    AtmosphereFrame got;
    // Parsing has to run inside the capture, because the debug lines are part of what is compared.
    auto lines = stderr_lines([&] { got = parse_atmosphere_frame(c.frame, fixed_now); });
    EXPECT_EQ(got.tracking_id, c.id);
    EXPECT_EQ(got.messages, c.messages);
    expect_lines(lines, c.lines);
  }
}

TEST(AtmosphereFrame, SplitsSkipsAndReadsPieces) {
  // The same id in upper case is accepted and is returned as written, not lowered.
  const std::string upper = "0F3C5A9E-1B2D-4C6E-8F10-A1B2C3D4E5F6";
  // Has the right length and hyphens, but its last character is not a hex digit, so it is reported
  // as a non-JSON piece.
  const std::string g_piece = "0f3c5a9e-1b2d-4c6e-8f10-a1b2c3d4e5fg";
  // With no length in front, the bar inside the string cuts this message into two broken pieces,
  // each with its own line.
  const std::string pipe_msg = R"({"type":"MESSAGE","body":"a|b"})";
  // Empty pieces and pieces made only of digits are skipped silently, even 36 sevens, which have
  // the length of a tracking id. Only the first id counts; a repeat is reported as non-JSON. Blank
  // text is not empty and is reported too. A bad piece does not stop the ones after it.
  const FrameCase cases[] = {
      {"36|" + kId + "|12|x|", kId, {}, {"[ws] Non-JSON frame part (1 chars): x"}},
      {R"(27|{"type":"NEWS","body":{"a":1}})", std::nullopt, {unhandled("NEWS", json{{"a", 1}})},
       {"[ws] Got message type=NEWS accountId=null"}},
      {kId + "|" + kId, kId, {}, {"[ws] Non-JSON frame part (36 chars): " + kId}},
      {std::string(36, '7') + "|" + upper, upper, {}, {}},
      {g_piece, std::nullopt, {}, {"[ws] Non-JSON frame part (36 chars): " + g_piece}},
      {std::string(36, '-'), std::string(36, '-'), {}, {}},
      {R"({"type":"NEWS"}|{"accountId":"A"})", std::nullopt, {unhandled("NEWS")},
       {"[ws] Got message type=NEWS accountId=null",
        R"([ws] Failed to parse envelope: missing field `type` | raw: {"accountId":"A"})"}},
      {R"(["NEWS"]|[]|["NEWS",12,[1]])", std::nullopt, {unhandled("NEWS"), unhandled("NEWS", json::array({1}))},
       {"[ws] Got message type=NEWS accountId=null", "[ws] Non-JSON frame part (2 chars): []",
        "[ws] Got message type=NEWS accountId=12"}},
      {R"({"type":"NEWS","accountId":"A1"})", std::nullopt, {unhandled("NEWS")},
       {R"([ws] Got message type=NEWS accountId="A1")"}},
      {pipe_msg, std::nullopt, {},
       {R"([ws] Failed to parse envelope: )", R"([ws] Non-JSON frame part (3 chars): b"})"}},
      {"\t ", std::nullopt, {}, {"[ws] Non-JSON frame part (2 chars): \t "}},
      {"|||0|", std::nullopt, {}, {}},
      {"", std::nullopt, {}, {}},
      {R"({"type":"A","type":"B"})", std::nullopt, {}, {"[ws] Failed to parse envelope: duplicate field `type`"}},
      {R"({"type":"QUOTE","body":[{"symbol":"A","bid":1}]}|{"type":"QUOTE","body":[]})", std::nullopt,
       {{Msg::Quotes{{PriceQuote{"A", 1.0, {}, {}, {}}}}}, {Msg::Quotes{}}},
       {"[ws] Got message type=QUOTE", "[ws] Got message type=QUOTE"}},
  };
  expect_frames(cases);
}

// "{length}|{text}" in the length units a server may count.
enum class Units { Utf16, CodePoints, Bytes };
// Counts the text in the chosen unit from its UTF-8 bytes. Continuation bytes (binary 10xxxxxx)
// add nothing outside Bytes mode. A lead byte of 0xF0 or more starts a character that needs a
// surrogate pair, so it adds 2 in UTF-16.
std::string behind_length(std::string_view text, Units units = Units::Utf16) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (units == Units::Bytes) {
      ++n;
    } else if ((c & 0xC0) != 0x80) {
      n += units == Units::Utf16 && c >= 0xF0 ? 2 : 1;
    }
  }
  return std::to_string(n) + "|" + std::string(text);
}

TEST(AtmosphereFrame, AMessageBehindItsLengthIsReadWholeBarsAndAll) {
  const std::string news = R"({"type":"NEWS","body":"a|b"})";
  const std::string quote = R"({"type":"QUOTE","body":[{"symbol":"A|B","bid":1}]})";
  // U+1F600 is two UTF-16 units, one code point and four bytes.
  const std::string wide = "{\"type\":\"NEWS\",\"body\":\"\xF0\x9F\x98\x80|\xC3\xA9|\"}";
  const Msg a_b = unhandled("NEWS", "a|b");
  const Msg quoted{Msg::Quotes{{PriceQuote{"A|B", 1.0, {}, {}, {}}}}};
  const Msg wide_msg = unhandled("NEWS", "\xF0\x9F\x98\x80|\xC3\xA9|");
  // A length is used only when it ends on a message boundary; then bars inside strings survive.
  // The last row states a length far beyond the end of the frame, which must fall back to
  // splitting rather than read past the text.
  const FrameCase cases[] = {
      {behind_length(news), std::nullopt, {a_b}, {"[ws] Got message type=NEWS"}},
      {behind_length(kId) + "|" + behind_length(quote) + "|" + behind_length(news) + "|", kId, {quoted, a_b},
       {"[ws] Got message type=QUOTE", "[ws] Got message type=NEWS"}},
      // The protocol's own message (tracking id, heartbeat interval and padding) is split.
      {behind_length(kId + "|0|X|") + "|" + behind_length(news), kId, {a_b},
       {"[ws] Non-JSON frame part (1 chars): X", "[ws] Got message type=NEWS"}},
      {behind_length(wide, Units::Utf16), std::nullopt, {wide_msg}, {"[ws] Got message type=NEWS"}},
      {behind_length(wide, Units::CodePoints), std::nullopt, {wide_msg}, {"[ws] Got message type=NEWS"}},
      {behind_length(wide, Units::Bytes), std::nullopt, {wide_msg}, {"[ws] Got message type=NEWS"}},
      // A message without its length, or with one that does not end on a
      // message boundary, is split at "|" as ever.
      {news + "|" + behind_length(news), std::nullopt, {a_b},
       {"[ws] Failed to parse envelope: ", "[ws] Non-JSON frame part (3 chars): b\"}", "[ws] Got message type=NEWS"}},
      {"5|" + news, std::nullopt, {},
       {"[ws] Failed to parse envelope: ", "[ws] Non-JSON frame part (3 chars): b\"}"}},
      {"999999999999|x", std::nullopt, {}, {"[ws] Non-JSON frame part (1 chars): x"}},
  };
  expect_frames(cases);
}

// One value the JSON reader refuses costs only the element it stands in.
TEST(AtmosphereFrame, AnUnreadableElementCostsOnlyItself) {
  // 130 nested arrays exceed the 127 levels an envelope may have, so this value is refused for its
  // depth although its brackets balance.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += '[';
  for (int i = 0; i < 130; ++i) deep += ']';
  // Each value is refused for its own reason: words that are not JSON numbers, exponents too large
  // for a double, unpaired surrogate escapes, a raw tab inside a string, a leading zero, and too
  // much nesting.
  const std::string odd_values[] = {"NaN", "-NaN", "Infinity", "-Infinity", "1e400", "-1e400", R"("\ud800")",
                                    R"("x\udc00")", "\"tab\tinside\"", "01", deep};
  // This is the message as it should look once the damaged element is gone: order 2 is missing
  // entirely, not just its price.
  const std::string orders = R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1},{"orderId":3}]})";
  const std::string accounts = R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"}]}})";
  const auto alone = [](const std::string& text) { return parse_atmosphere_frame(text, fixed_now).messages; };
  std::vector<Msg> want_orders, want_accounts;
  // The two reference parses print lines of their own, which are captured and dropped so that they
  // do not mix with the lines under test.
  stderr_lines([&] {
    want_orders = alone(orders);
    want_accounts = alone(accounts);
  });
  for (const auto& odd : odd_values) {
    SCOPED_TRACE(odd);
    // The rows are rebuilt for each odd value. In the first two the value sits in a list element,
    // which is dropped and named by its position counted from 1; the rest of the message is then
    // decoded as usual. In the last two it sits in the account id or in a body that is an object,
    // so there is no element to drop and the whole message is lost.
    struct Row {
      std::string piece;
      std::vector<Msg> messages;
      std::vector<std::string> lines;
    } rows[] = {
        {R"({"type":"ORDERS","accountId":"A1","body":[{"orderId":1},{"orderId":2,"price":)" + odd +
             R"(},{"orderId":3}]})",
         want_orders,
         {"[ws] ORDERS message: dropped element 2 of 3 of the body: ", "[ws] Got message type=ORDERS",
          "[ws] ORDERS raw body: "}},
        {R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"},)" + odd +
             "]}}",
         want_accounts,
         {R"([ws] ACCOUNTS message: dropped element 2 of 2 of the body's "availableAccounts": )",
          "[ws] Got message type=ACCOUNTS"}},
        // Where no element can take the loss, the message goes, and says so.
        {R"({"type":"ORDERS","accountId":)" + odd + R"(,"body":[]})", {}, {"[ws] Failed to parse envelope: "}},
        {R"({"type":"ORDERS","body":{"orderId":1,"price":{"v":)" + odd + "}}}", {}, {"[ws] Failed to parse envelope: "}},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.piece);
      AtmosphereFrame got;
      // The piece goes in behind its length, so it is read as one message.
      auto lines = stderr_lines([&] { got = parse_atmosphere_frame(behind_length(row.piece), fixed_now); });
      EXPECT_EQ(got.messages, row.messages);
      expect_lines(lines, row.lines);
    }
  }
}

// A non-JSON piece is shown up to 200 characters, while the number in the line counts the bytes of
// the whole piece: 250 two-byte characters are reported as 500, and 400 bytes of them are shown.
TEST(AtmosphereFrame, DebugLinesCutLongPiecesOnCharacterBoundaries) {
  const std::string ascii(250, 'x');
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é, two bytes
  std::string replaced200;
  for (int i = 0; i < 200; ++i) replaced200 += "\xEF\xBF\xBD";
  // The opening brace makes the parser treat this as an envelope, so it takes the other line,
  // which shows up to 300 characters: the brace and 299 of the 400 letters.
  const std::string broken_json = "{" + std::string(400, 'y');

  struct Cut {
    std::string piece;
    std::string line;
  };
  const Cut cuts[] = {
      {ascii, "[ws] Non-JSON frame part (250 chars): " + std::string(200, 'x')},
      {accented, "[ws] Non-JSON frame part (500 chars): " + accented.substr(0, 400)},
      // Invalid UTF-8 is shown replaced, one character per bad byte.
      {std::string(300, '\x80'), "[ws] Non-JSON frame part (300 chars): " + replaced200},
  };
  for (const auto& c : cuts) {
    auto lines = stderr_lines([&] { parse_atmosphere_frame(c.piece); });
    ASSERT_EQ(lines.size(), 1u);
    // Compared in full, because a prefix check would not notice a cut that came too late.
    EXPECT_EQ(lines[0], c.line);
  }
  auto lines = stderr_lines([&] { parse_atmosphere_frame(broken_json); });
  ASSERT_EQ(lines.size(), 1u);
  // Only the end is fixed, since the parser's reason stands in the middle of the line.
  EXPECT_TRUE(lines[0].ends_with(" | raw: {" + std::string(299, 'y'))) << lines[0];
}

// A realistic frame: lengths, the tracking id and several envelopes.
std::string sample_frame() {
  // No string in this frame contains a bar, so splitting at the bars gives whole envelopes
  // whatever the lengths say. The four envelopes mix object and array forms and are of four
  // different types.
  return "52|" + kId + R"(|118|{"type":"QUOTE","body":[{"symbol":"AAPL","bid":189.5,"ask":189.52,"date":1700000000000}]})"
         R"(|{"type":"ORDERS","accountId":"A1","body":[{"orderId":12345,"quantity":-5,"timeInForce":"DAY",)"
         R"("instruments":{"AAPL":{}},"legs":[{"price":1.5}],"createdTime":1700000000000}]})"
         R"(|["ACCOUNTS",null,{"currentAccount":{"id":42,"paperMoney":true},"availableAccounts":[["B"]]}])"
         R"(|{"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"R1","quantity":200,"ratePerShare":0.5}}|)";
}

TEST(AtmosphereFrame, EveryPrefixGivesAPrefixOfTheMessages) {
  const std::string frame = sample_frame();
  AtmosphereFrame full = parse_atmosphere_frame(frame, fixed_now);
  ASSERT_EQ(full.tracking_id, kId);
  ASSERT_EQ(full.messages.size(), 4u);
  // All four must be decoded types, so that the comparisons below cover decoded content and not
  // merely bodies passed through.
  for (const auto& m : full.messages) ASSERT_FALSE(std::holds_alternative<Msg::Unhandled>(m.value));

  ::testing::internal::CaptureStderr();
  // Runs from the empty text up to and including the whole frame.
  for (std::size_t n = 0; n <= frame.size(); ++n) {
    AtmosphereFrame part = parse_atmosphere_frame(std::string_view(frame).substr(0, n), fixed_now);
    ASSERT_LE(part.messages.size(), full.messages.size()) << n;
    // An envelope cut short is incomplete JSON and must give nothing, so a shorter frame may lack
    // messages at the end but may not change or reorder the earlier ones.
    for (std::size_t i = 0; i < part.messages.size(); ++i) ASSERT_EQ(part.messages[i], full.messages[i]) << n;
    // The id is absent until all its 36 characters have arrived; a partial one must not be
    // reported.
    if (part.tracking_id) {
      ASSERT_EQ(part.tracking_id, full.tracking_id) << n;
    }
    // The events are thrown away; mapping is run so that it meets these inputs too.
    for (auto& m : part.messages) std::move(m).into_broker_events();
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(AtmosphereFrame, CorruptedBytesNeverCrash) {
  const std::string frame = sample_frame();
  // These bytes upset different layers: the bar moves the cuts, quotes, brackets and the backslash
  // break the JSON, 0xff is invalid UTF-8, and 9 can alter a length or a value. What the parser
  // returns is not checked, only that it comes back.
  const char replacements[] = {'|', '"', '{', '[', '\\', '\0', '\xff', '9', ']'};
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    for (char c : replacements) {
      // Starts from a fresh copy each time, so exactly one byte differs from the sample.
      std::string bad = frame;
      bad[i] = c;
      for (auto& m : parse_atmosphere_frame(bad, fixed_now).messages) std::move(m).into_broker_events();
    }
  }
  ::testing::internal::GetCapturedStderr();
}

// While debugging every ORDERS and POSITIONS body is printed whole, so the
// stream's kept lists stand aside and the lines are those of the frame alone.
TEST(AtmosphereFrame, KeptListsStandAsideWhileDebugging) {
  const std::string frame = R"(70|{"type":"ORDERS","accountId":"A1","body":[{"orderId":1},{"orderId":2}]}|)"
                            R"({"type":"POSITIONS","accountId":"A1","body":[{"uid":"p1","quantity":1}]}|)"
                            R"({"type":"ORDERS","body":[{"orderId":"x","version":"bad"}]})";
  AtmosphereFrame alone;
  // This parse without a cache sets both the lines and the messages that the parses with one must
  // reproduce.
  const auto lines = stderr_lines([&] { alone = parse_atmosphere_frame(frame, fixed_now); });
  PushedListCache lists(0);
  // The second pass sends the same bodies again, which is when lists kept from the first pass
  // could change the output.
  for (int pass = 0; pass < 2; ++pass) {
    AtmosphereFrame kept;
    EXPECT_EQ(stderr_lines([&] { kept = parse_atmosphere_frame(frame, lists, fixed_now); }), lines);
    EXPECT_EQ(kept.messages, alone.messages);
  }
  EXPECT_EQ(lines.size(), 7u);  // three "Got message", three raw bodies, one failure
  // Nothing may have been stored by either pass, not even for the two bodies that parsed well.
  EXPECT_EQ(lists.kept_elements(), 0u);
}

}  // namespace
}  // namespace larkspan_core::dxtrade
