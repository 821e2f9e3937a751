// The stream's kept lists: a frame parsed with them gives what the frame gives
// parsed alone, message for message and event for event, whatever came
// before it. The debug switch is off here, as it must be for the lists to be
// used.
#include "dxtrade/list_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "dxtrade/frame.h"
#include "test_support.h"

namespace larkspan_core::dxtrade {
namespace {

// The lambda runs during static initialization, ahead of the tests in this program, so the
// variable is already out of the environment when they start. The flag itself is read nowhere,
// hence maybe_unused.
[[maybe_unused]] const bool kDebugOff = [] { return ::unsetenv("LARKSPAN_DEBUG") == 0; }();

using namespace testing_support;
using List = std::vector<std::string>;

// The text depends on `i` and `status` alone, so two calls with equal arguments give the same
// bytes; the reuse counts below rest on that. Odd numbers get a negative quantity: order(3) has
// quantity -3, version 0 and createdTime 1700000000003, while its leg's quantity stays 3.
std::string order(int i, std::string_view status = "WORKING") {
  const std::string n = std::to_string(i);
  return R"({"orderId":)" + n + R"(,"orderCode":"OC)" + n + R"(","version":)" + std::to_string(i % 3) +
         R"(,"status":")" + std::string(status) + R"(","quantity":)" + (i % 2 ? "-" : "") + n +
         R"(,"timeInForce":"DAY","legs":[{"instrument":"AAPL","quantity":)" + n +
         R"(}],"instruments":{"MSFT":{"id":2},"AAPL":{"id":1}},"createdTime":)" +
         std::to_string(1700000000000 + i) + R"(,"modifiedTime":1700000000500})";
}

List orders(int n) {
  List out;
  for (int i = 0; i < n; ++i) out.push_back(order(i));
  return out;
}

// A comma goes in front of an element once something has been written, so an empty string at the
// end of the list leaves a trailing comma. The malformed cases use this to get `[...,]`.
std::string join(const List& elements) {
  std::string out;
  for (const auto& e : elements) out += (out.empty() ? "" : ",") + e;
  return out;
}

// `account` is pasted in as raw JSON, so a string must bring its own quotes: `12` gives a number
// and `"12"` in quotes a string.
std::string piece(std::string_view type, const List& elements, std::string_view account = R"("ACC1")") {
  return R"({"type":")" + std::string(type) + R"(","accountId":)" + std::string(account) + R"(,"body":[)" +
         join(elements) + "]}";
}

std::string events_text(const AtmosphereFrame& frame) {
  std::string out;
  // Taken by value because into_broker_events() consumes its message; the frame is const and is
  // compared as it stands.
  for (DxTradeMessage m : frame.messages)
    for (const BrokerEvent& e : std::move(m).into_broker_events()) out += to_diag(e) + "\n";
  return out;
}

// `frame` parsed with `lists` gives what it gives alone.
void expect_same(PushedListCache& lists, const std::string& frame) {
  // Both parses get the same fixed_now, so whatever they take from it cannot set them apart.
  const AtmosphereFrame alone = parse_atmosphere_frame(frame, fixed_now);
  const AtmosphereFrame kept = parse_atmosphere_frame(frame, lists, fixed_now);
  EXPECT_EQ(kept.tracking_id, alone.tracking_id);
  // A failed ASSERT leaves this helper only. A caller that loops has to look at HasFatalFailure()
  // itself if it wants to stop.
  ASSERT_EQ(kept.messages, alone.messages);
  EXPECT_EQ(events_text(kept), events_text(alone));
}

// The steps of a case run in order on one cache, so each count depends on the list the step before
// it left behind.
struct Step {
  std::string frame;
  // Elements the kept list must have given (a decode that fell back to the
  // whole reader leaves no such count: -1).
  long reused;
};

TEST(PushedListCacheTest, AListPushedAgainReadsAsItDoesAlone) {
  const List base = orders(12);
  const long n = long(base.size());
  // Works on a copy of `base`, so each variant differs from it by its own change and by nothing
  // else.
  auto with = [&](auto change) {
    List l = base;
    change(l);
    return l;
  };
  // One text out of 12 differs, so 11 are found again, both on the way to this list and on the way
  // back to `base`.
  const List changed = with([](List& l) { l[3] = order(3, "FILLED"); });
  // The list has 13 elements, of which 12 are known. Going back to `base` finds all 12 again,
  // since the longer list kept them too.
  const List inserted = with([](List& l) { l.insert(l.begin() + 2, order(100)); });
  const List removed = with([](List& l) { l.erase(l.begin() + 5); });
  // Each element now stands at another place and all 12 still count as reused: an element is found
  // by its text, not by its position.
  const List reversed = with([](List& l) { std::reverse(l.begin(), l.end()); });
  // The count is of elements, not of distinct texts: 14 elements, three of them alike, give n + 2
  // = 14.
  const List repeated = with([](List& l) { l.insert(l.begin() + 1, {l[1], l[1]}); });
  // White space between elements is no part of them; the same value written
  // otherwise is another text, read afresh.
  const List spaced = with([](List& l) { l[0] = " " + l[0] + "\n"; });
  const List escaped = with([](List& l) { l[0].replace(l[0].find("WORKING"), 7, R"(WORK\u0049NG)"); });
  // The same characters are written as escapes, as raw UTF-8 bytes and as escapes with the
  // letters' case swapped. Three elements differ from `base`, which is why the step back to it
  // reuses n - 3.
  const List unicode = with([](List& l) {
    l[1] = R"({"orderId":1,"rejectReason":"caf\u00e9 \uD83D\uDE00 \u0000 \"q\" \\ \/"})";
    // An ordinary literal, because a raw string would keep \xC3 as four characters instead of one
    // byte.
    l[2] = "{\"orderId\":2,\"rejectReason\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}";
    l[3] = R"({"orderId":3,"rejectReason":"caf\u00E9 \ud83d\ude00"})";
  });
  // Values at the edges of what the number types hold: 18446744073709551615 is 2^64 - 1, 1e-320 is
  // a subnormal double and -9223372036854775808 is the smallest 64-bit integer. The expected
  // counts, 0 and then n, also say that these lists are read without falling back.
  const List numbers = with([](List& l) {
    l[0] =
        R"({"orderId":18446744073709551615,"quantity":-0,"limitPrice":1e-320,"averagePrice":1.7976931348623157e308})";
    l[1] = R"({"orderId":1e2,"quantity":-0.0,"limitPrice":1E+2,"filledQuantity":0.5e-3,"orderChainId":-0})";
    l[2] = R"({"orderId":-12,"version":-9223372036854775808,"quantity":123456789012345678901234567890})";
    l[3] = R"({"orderId":"7","quantity":"NaN","legCount":0,"createdTime":-1})";
  });
  // Keys repeated inside an order do not stop the list from being kept, whereas a repeated key in
  // the envelope around it does, as the last case shows.
  const List duplicates = with(
      [](List& l) { l[0] = R"({"orderId":1,"status":"A","status":"B","instruments":{"X":1,"X":{"y":2}}})"; });
  // Position 1 is just behind the opening brace, so each order names its own account first. Even
  // then a change of the envelope's account reuses nothing.
  const List no_account = with([](List& l) {
    for (auto& e : l) e.insert(1, R"("account":"OWN",)");
  });

  // The first step of a case finds an empty cache and so reuses 0. In "account changed" the number
  // 12 and the string "12" count as different accounts, and null reuses its list only when null
  // comes a second time. Cases with steps of -1 end with `base` again and expect n, which shows
  // that the failed reads in between left the kept list alone.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"unchanged", {{piece("ORDERS", base), 0}, {piece("ORDERS", base), n}}},
      {"one changed",
       {{piece("ORDERS", base), 0}, {piece("ORDERS", changed), n - 1}, {piece("ORDERS", base), n - 1}}},
      {"one inserted",
       {{piece("ORDERS", base), 0}, {piece("ORDERS", inserted), n}, {piece("ORDERS", base), n}}},
      {"one removed",
       {{piece("ORDERS", base), 0}, {piece("ORDERS", removed), n - 1}, {piece("ORDERS", base), n - 1}}},
      {"reordered", {{piece("ORDERS", base), 0}, {piece("ORDERS", reversed), n}}},
      {"repeated",
       {{piece("ORDERS", base), 0}, {piece("ORDERS", repeated), n + 2}, {piece("ORDERS", base), n}}},
      {"written otherwise",
       {{piece("ORDERS", base), 0}, {piece("ORDERS", spaced), n}, {piece("ORDERS", escaped), n - 1}}},
      {"unicode",
       {{piece("ORDERS", unicode), 0}, {piece("ORDERS", unicode), n}, {piece("ORDERS", base), n - 3}}},
      {"numbers", {{piece("ORDERS", numbers), 0}, {piece("ORDERS", numbers), n}}},
      {"repeated keys", {{piece("ORDERS", duplicates), 0}, {piece("ORDERS", duplicates), n}}},
      {"empty", {{piece("ORDERS", {}), 0}, {piece("ORDERS", base), 0}, {piece("ORDERS", {}), 0}}},
      // The account fills in what orders leave out: another one reads them all again.
      {"account changed",
       {{piece("ORDERS", base), 0},
        {piece("ORDERS", base, R"("ACC2")"), 0},
        {piece("ORDERS", base, "12"), 0},
        {piece("ORDERS", base, R"("12")"), 0},
        {piece("ORDERS", base, "null"), 0},
        {piece("ORDERS", base, "null"), n},
        {piece("ORDERS", no_account, "true"), 0},
        {piece("ORDERS", no_account, R"("X")"), 0}}},
      {"account left out",
       {{R"({"type":"ORDERS","body":[)" + join(base) + "]}", 0},
        {R"({"body":[)" + join(changed) + R"(],"type":"ORDERS"})", n - 1},
        {R"({"type":"ORDERS","accountId":"","body":[)" + join(base) + "]}", 0}}},
      {"positions",
       {{piece("POSITIONS", {R"({"uid":"p1","quantity":5})", R"({"uid":"p2","quantity":-1.5})"}), 0},
        {piece("POSITIONS", {R"({"uid":"p1","quantity":5})", R"({"uid":"p3","quantity":1})"}), 1},
        // A list of the other type is kept apart.
        {piece("ORDERS", base), 0},
        {piece("POSITIONS", {R"({"uid":"p1","quantity":5})"}), 1}}},
      // Unreadable lists fall back to the whole reader; what is kept stays.
      {"malformed",
       {{piece("ORDERS", base), 0},
        {piece("ORDERS", with([](List& l) { l[3] = R"("not an order")"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = R"({"version":"x"})"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = R"({"version":-0})"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = R"({"version":12345678901234567890})"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = R"({"quantity":1e400})"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = R"({"r":"\uD800"})"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = "{\"r\":\"\xED\xA0\x80\"}"; })), -1},
        {piece("ORDERS", with([](List& l) { l[3] = std::string(130, '[') + std::string(130, ']'); })), -1},
        {piece("ORDERS", with([](List& l) { l.push_back(""); })), -1},
        {piece("POSITIONS", {R"({"uid":"p1","quantity":"NaN"})"}), -1},
        {piece("ORDERS", base), n}}},
      {"envelopes read as always",
       {{piece("ORDERS", base), 0},
        {R"({"type":"ORDERS","body":[],"body":[)" + join(base) + "]}", -1},
        {R"({"type":"ORDERS","type":"ORDERS","body":[)" + join(base) + "]}", -1},
        {R"({"type":"ORDERS","accountId":1,"accountId":1,"body":[)" + join(base) + "]}", -1},
        {R"({"type":"ORDERS","bo\u0064y":[)" + join(base) + "]}", -1},
        {R"({"type":"ORD\u0045RS","accountId":"ACC1","body":[)" + join(base) + "]}", -1},
        {R"(["ORDERS","ACC1",[)" + join(base) + "]]", -1},
        {R"({"type":"ORDERS","accountId":"ACC1","body":{"a":[1]}})", -1},
        {R"({"type":"ORDERS","accountId":"ACC1","body":null})", -1},
        {R"({"type":"ORDERS","accountId":"ACC1","extra":{"deep":[[[{"x":"\uD83D\uDE00"}]]]},"body":[)" +
             join(base) + "]}",
         n},
        {piece("ORDERS", base) + " x", -1},
        {"\xEF\xBB\xBF " + piece("ORDERS", base) + "\r\n", n},
        {piece("QUOTE", {R"({"symbol":"A","bid":1})"}), -1},
        {piece("ORDERS", base), n}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument 0 lifts the size threshold that a default-constructed cache applies; without it
    // lists this short would not be kept.
    PushedListCache lists(0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // Taken before the parse, because a step of -1 must leave both figures exactly as they were.
      const std::size_t reused_before = lists.last_reused();
      const std::size_t kept_before = lists.kept_elements();
      // The leading 12 is the same for each step, whatever the length of the piece behind it.
      expect_same(lists, "12|" + step.frame + "|");
      if (step.reused >= 0) {
        EXPECT_EQ(lists.last_reused(), std::size_t(step.reused));
      } else {
        EXPECT_EQ(lists.last_reused(), reused_before);
        EXPECT_EQ(lists.kept_elements(), kept_before);
      }
    }
  }
}

TEST(PushedListCacheTest, SeveralPiecesOfOneFrameEachReadAsAlone) {
  PushedListCache lists(0);
  const List base = orders(4);
  // Each piece replaces the list the one before it kept. The first keeps orders 0 to 3, the second
  // keeps orders 1 and 9, so the third, though equal to the first, finds order 1 alone and the
  // count is 1 rather than 4. The fields between the pieces hold no list.
  const std::string frame = "36|0f3c5a9e-1b2d-4c6e-8f10-a1b2c3d4e5f6|" + piece("ORDERS", base) + "|9|" +
                            piece("ORDERS", {base[1], order(9)}) + "|x|" + piece("ORDERS", base) + "|";
  expect_same(lists, frame);
  EXPECT_EQ(lists.last_reused(), 1u);
}

// Keeps only the last list of each type, as its texts and their records.
TEST(PushedListCacheTest, KeepsTheLastListOnly) {
  PushedListCache lists(0);
  const std::string big = piece("ORDERS", orders(500));
  expect_same(lists, big);
  EXPECT_EQ(lists.kept_elements(), 500u);
  EXPECT_LE(lists.kept_text_bytes(), big.size());
  expect_same(lists, piece("ORDERS", orders(2)));
  EXPECT_EQ(lists.kept_elements(), 2u);
  // order(0) has no minus sign and is one byte shorter than order(1). Two texts with one extra
  // byte each therefore come to one byte less than this bound, and nothing of the 500 orders fits
  // in besides.
  EXPECT_LT(lists.kept_text_bytes(), 2 * order(1).size() + 2);
  expect_same(lists, piece("POSITIONS", {R"({"uid":"p"})"}));
  // Two orders and one position: the types are counted together but replaced separately, so the
  // empty order list below leaves the position.
  EXPECT_EQ(lists.kept_elements(), 3u);
  expect_same(lists, piece("ORDERS", {}));
  EXPECT_EQ(lists.kept_elements(), 1u);
  // Texts no element uses any more are let go of as they pile up.
  List list = orders(100);
  expect_same(lists, piece("ORDERS", list));
  for (int i = 0; i < 300; ++i) {
    // The numbers 1000 to 1299 give a text not seen before in each round, so exactly one of the
    // 100 elements is new and 99 are reused.
    list[i % 100] = order(1000 + i);
    expect_same(lists, piece("ORDERS", list));
    EXPECT_EQ(lists.last_reused(), 99u);
    // Replaced texts may stay for a while, but the whole must not grow past twice the list now in
    // use.
    EXPECT_LE(lists.kept_text_bytes(), 2 * (join(list).size() + 1));
  }
}

// Small pieces are read as always; the lists are for large ones.
TEST(PushedListCacheTest, PiecesBelowTheThresholdAreReadAsAlways) {
  PushedListCache lists;
  const std::string small = piece("ORDERS", orders(3));
  // Guards the premise: if the order text or the threshold changes, the test stops here instead of
  // passing for the wrong reason.
  ASSERT_LT(small.size(), kListCacheMinPieceBytes);
  expect_same(lists, small);
  expect_same(lists, small);
  // Still nothing kept after the second parse, so small pieces neither use the lists nor fill
  // them.
  EXPECT_EQ(lists.kept_elements(), 0u);
  const std::string large = piece("ORDERS", orders(200));
  ASSERT_GE(large.size(), kListCacheMinPieceBytes);
  expect_same(lists, large);
  expect_same(lists, large);
  EXPECT_EQ(lists.last_reused(), 200u);
}

// After a list is kept, every prefix of the next and every corruption of it
// still reads as it does alone.
TEST(PushedListCacheTest, PrefixesAndFlippedBytesOfAKeptListReadAsAlone) {
  // Escapes, a surrogate pair, raw multi-byte characters, a negative zero and an exponent, so that
  // cuts and changed bytes also land in the middle of each of them.
  const List base = {order(0), R"({"orderId":1,"rejectReason":"caf\u00e9 \uD83D\uDE00","quantity":-0})",
                     "{\"orderId\":2,\"rejectReason\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"limitPrice\":1.5e3}"};
  const std::string next = piece("ORDERS", base);
  PushedListCache lists(0);
  expect_same(lists, next);
  for (std::size_t n = 0; n < next.size(); ++n) {
    SCOPED_TRACE(n);
    expect_same(lists, next.substr(0, n));
    // Without this the next prefix would meet whatever the cut frame left in the cache instead of
    // the full list.
    expect_same(lists, next);  // back to the whole list kept
    if (HasFatalFailure()) return;
  }
  // JSON's own signs, characters that alter a number or an escape, and bytes that break UTF-8:
  // \x80 continues nothing, \xC3 wants a second byte and \xFF is valid nowhere.
  const char replacements[] = {'"', '\\', ',', '}', ']', ' ', '0', '-', '\x80', '\xC3', '\xFF'};
  for (std::size_t i = 0; i < next.size(); ++i) {
    for (char r : replacements) {
      std::string flipped = next;
      // Where the byte already equals `r` the frame stays whole, which is just one more parse of
      // `next`.
      flipped[i] = r;
      SCOPED_TRACE(flipped);
      expect_same(lists, flipped);
      expect_same(lists, next);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace larkspan_core::dxtrade
