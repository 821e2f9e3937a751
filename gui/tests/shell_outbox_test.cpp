// The shell's outbox without a window: what goes to the page, in which order, and what a
// newer whole-state event replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/outbox.h"

namespace larkspan_shell {
namespace {

OutItem event(std::string name, std::string payload) {
  return OutItem{.kind = OutItem::Kind::Event, .name = std::move(name), .text = std::move(payload)};
}
OutItem answer(std::string id, std::string text) {
  return OutItem{.kind = OutItem::Kind::Answer, .name = std::move(id), .text = std::move(text)};
}

// "name:text" of each item, answers marked "=".
std::vector<std::string> names(const std::vector<OutItem>& items) {
  std::vector<std::string> out;
  for (const OutItem& i : items)
    out.push_back((i.kind == OutItem::Kind::Answer ? "=" : "") + i.name + ":" + i.text);
  return out;
}

using Names = std::vector<std::string>;

TEST(ShellOutbox, ARunOfWholeStatesLeavesOnlyItsNewestAndNothingOvertakesIt) {
  Outbox box({"state"});
  EXPECT_TRUE(box.push(event("state", "1")));
  EXPECT_FALSE(box.push(event("state", "2")));  // replaces 1, the wake is already due
  EXPECT_EQ(names(box.take_ready()), (Names{"state:2"}));

  // State 2 is on its way: the next one waits, and so does everything behind it.
  EXPECT_TRUE(box.push(event("state", "3")));
  box.push(event("status", "a"));
  box.push(answer("p:1", "null"));
  box.push(event("state", "4"));
  box.push(event("state", "5"));  // replaces 4 (it follows it directly), never 3
  box.push(event("status", "b"));
  box.push(event("status", "b"));  // other events are never folded
  EXPECT_EQ(names(box.take_ready()), Names{});
  EXPECT_EQ(box.queued(), 6u);

  box.settled("state");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:3", "status:a", "=p:1:null"}));
  box.settled("state");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:5", "status:b", "status:b"}));
  box.settled("state");
  EXPECT_EQ(box.queued(), 0u);
}

TEST(ShellOutbox, EachLatestOnlyNameIsGatedOnItsOwn) {
  Outbox box({"state", "book"});
  box.push(event("state", "1"));
  box.push(event("book", "1"));
  box.push(event("state", "2"));  // replaces 1 across book 1, itself latest only, and goes after it
  std::vector<OutItem> first = box.take_ready();
  EXPECT_EQ(names(first), (Names{"book:1", "state:2"}));
  EXPECT_TRUE(first[0].gated && first[1].gated);

  box.push(event("state", "3"));
  box.settled("book");  // state 2 is still on its way
  EXPECT_EQ(names(box.take_ready()), Names{});
  box.settled("state");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:3"}));
}

// A busy page and a broker sending states and locate updates in turn: what waits stays one
// state and one status per locate request, whatever the length of the flood; the page gets
// the newest state, every request's newest status, and everything in the order it was sent;
// an answer among them waits for no more than the pictures already on their way.
TEST(ShellOutbox, StatesAndLocateUpdatesInTurnFoldToTheNewestOfEach) {
  Outbox box({"state", {"locate", "id"}});
  box.push(event("state", R"({"n":0})"));
  ASSERT_EQ(box.take_ready().size(), 1u);  // on its way and not settled: the page is busy
  constexpr int kPairs = 20000;
  const char* ids[] = {"\"a\"", "\"b\"", "7"};  // texts, and a number
  std::size_t most = 0;
  int n = 0;
  for (int i = 0; i < kPairs; ++i) {
    box.push(event("state", "{\"n\":" + std::to_string(++n) + "}"));
    box.push(event("locate", "{\"n\":" + std::to_string(++n) + ",\"id\":" + ids[i % 3] + "}"));
    if (i == kPairs / 2) box.push(answer("p:1", std::to_string(++n)));
    most = std::max(most, box.queued());
  }
  EXPECT_LE(most, 9u);  // a state and three statuses before the answer, the answer, and as many after it

  // Drained by a page that settles what it was given each round.
  Names delivered;
  int rounds_to_answer = 0;
  for (int round = 1; box.queued() > 0 && round < 100; ++round) {
    for (const std::string& item : names(box.take_ready())) {
      delivered.push_back(item);
      if (item.starts_with("=p:1")) rounds_to_answer = round;
    }
    box.settled("state");
    box.settled("locate");
  }
  EXPECT_EQ(box.queued(), 0u);
  // The state on its way settles, then the state and the three statuses queued before it go,
  // the statuses one at a time.
  EXPECT_GT(rounds_to_answer, 0);
  EXPECT_LE(rounds_to_answer, 4);
  // The newest of each picture, in the order sent; the answer where it was.
  EXPECT_EQ(delivered.back(),
            "locate:{\"n\":" + std::to_string(n) + ",\"id\":" + ids[(kPairs - 1) % 3] + "}");
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "state:{\"n\":" + std::to_string(n - 1) + "}"), 1);
  for (int k = 0; k < 3; ++k) {
    const int last = kPairs - 1 - (kPairs - 1 - k) % 3;  // the last pair sending ids[k]
    const int seq = 2 * (last + 1) + (last >= kPairs / 2 ? 1 : 0);
    EXPECT_NE(std::find(delivered.begin(), delivered.end(),
                        "locate:{\"n\":" + std::to_string(seq) + ",\"id\":" + ids[k] + "}"),
              delivered.end())
        << ids[k];
  }
  int last_seq = 0;
  for (const std::string& item : delivered) {
    const auto at = item.starts_with("=") ? item.rfind(':') + 1 : item.find("\"n\":") + 4;
    const int seq = std::stoi(item.substr(at));
    EXPECT_GT(seq, last_seq) << item;
    last_seq = seq;
  }
}

// A keyed event whose payload has no such member, or is no JSON object, is a picture of its
// own: only the very same payload replaces it.
TEST(ShellOutbox, AKeyedEventWithoutItsKeyIsAPictureOfItsOwn) {
  Outbox box({LatestOnly("locate", "id")});
  for (const char* payload :
       {R"({"n":1})", "[1]", R"({"n":1})", "not json", R"({"id":1,"n":2})", R"({"id":1})"})
    box.push(event("locate", payload));
  Names delivered;
  while (box.queued() > 0) {
    for (const std::string& n : names(box.take_ready())) delivered.push_back(n);
    box.settled("locate");
  }
  EXPECT_EQ(delivered, (Names{"locate:[1]", "locate:{\"n\":1}", "locate:not json", "locate:{\"id\":1}"}));
}

TEST(ShellOutbox, OtherItemsAreNeverGatedNorFolded) {
  Outbox box({"state"});
  for (int i = 0; i < 3; ++i) box.push(event("tick", std::to_string(i)));
  box.push(answer("p:1", "1"));
  box.push(answer("p:1", "1"));
  std::vector<OutItem> items = box.take_ready();
  EXPECT_EQ(names(items), (Names{"tick:0", "tick:1", "tick:2", "=p:1:1", "=p:1:1"}));
  for (const OutItem& i : items) EXPECT_FALSE(i.gated);
  // The sender was woken once for all of them, and is woken again for the next.
  EXPECT_TRUE(box.push(event("tick", "3")));
  EXPECT_FALSE(box.push(event("tick", "4")));
}

// A page that takes long over each state: a flood of states with other events among them
// queues no more than the other events and one state beside each, and loses none of them.
TEST(ShellOutbox, AFloodWhileThePageIsBusyStaysSmall) {
  Outbox box({"state"});
  box.push(event("state", "0"));
  ASSERT_EQ(box.take_ready().size(), 1u);  // on its way and not settled: the page is busy
  std::size_t most = 0;
  for (int i = 1; i <= 100000; ++i) {
    box.push(event("state", std::to_string(i)));
    if (i % 10000 == 0) box.push(event("status", std::to_string(i)));
    most = std::max(most, box.queued());
  }
  EXPECT_LE(most, 20u);
  box.settled("state");
  Names delivered;
  while (box.queued() > 0) {
    for (const std::string& n : names(box.take_ready())) delivered.push_back(n);
    box.settled("state");
  }
  Names want;
  for (int i = 1; i <= 10; ++i) {
    want.push_back("state:" + std::to_string(i * 10000));
    want.push_back("status:" + std::to_string(i * 10000));
  }
  EXPECT_EQ(delivered, want);
}

TEST(ShellOutbox, ClearDropsWhatIsQueuedAndWhatWasOnItsWay) {
  Outbox box({"state"});
  box.push(event("state", "1"));
  box.take_ready();
  box.push(event("state", "2"));
  box.clear();
  EXPECT_EQ(box.queued(), 0u);
  EXPECT_TRUE(box.push(event("state", "3")));
  EXPECT_EQ(names(box.take_ready()), (Names{"state:3"}));
}

}  // namespace
// A whole state written a member per line goes as its changed lines, the rest left empty for the
// page to fill in; what cannot be compared line by line goes whole.
TEST(ShellLineDelta, KeepsEqualLinesEmptyAndRefusesWhatItCannotCompare) {
  const std::string a = "{\"state\":{\n\"x\":1,\n\"y\":[2],\n\"z\":\"3\"\n}}";
  const std::string b = "{\"state\":{\n\"x\":1,\n\"y\":[5],\n\"z\":\"3\"\n}}";
  EXPECT_TRUE(is_line_form(a));
  EXPECT_EQ(line_delta(a, b), "{\"state\":{\n\n\"y\":[5],\n\n}}");
  EXPECT_EQ(line_delta(a, a), "{\"state\":{\n\n\n\n}}");
  const struct {
    const char* what;
    std::string last, text;
  } refused[] = {
      {"another count of lines", a, "{\"state\":{\n\"x\":1,\n\"y\":[2]\n}}"},
      {"one line", a, "{\"state\":{\"x\":1}}"},
      {"no last payload", "", b},
      {"an empty line of its own", a, "{\"state\":{\n\"x\":1,\n\n\"z\":\"3\"\n}}"},
      {"another head", a, "{\"other\":{\n\"x\":1,\n\"y\":[2],\n\"z\":\"3\"\n}}"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(line_delta(r.last, r.text), std::nullopt);
  }
}


}  // namespace larkspan_shell
