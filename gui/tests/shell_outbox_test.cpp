// The shell's outbox without a window: what goes to the page, in which order, and what a
// newer whole-state event replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "shell/line_doc.h"
#include "shell/outbox.h"
#include "text_lines.h"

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

  // State 2 is on its way: the next one waits, and so does everything behind it. Its settle
  // takes state 3; a status behind it wakes the sender, which lets no frame hold it back.
  EXPECT_FALSE(box.push(event("state", "3")));
  EXPECT_TRUE(box.push(event("status", "a")));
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

// A quote stream pushes a state for every quote while one is on its way to the page: none of
// them wakes the sender, which would find nothing to take, until something else is queued.
TEST(ShellOutbox, PicturesBehindOneOnItsWayWakeNobody) {
  Outbox box({"state", "book"});
  EXPECT_TRUE(box.push(event("state", "0")));
  ASSERT_EQ(box.take_ready().size(), 1u);
  for (int i = 1; i <= 100; ++i) EXPECT_FALSE(box.push(event("state", std::to_string(i)))) << i;
  EXPECT_FALSE(box.push(event("book", "1")));  // behind the state, which nothing overtakes
  EXPECT_EQ(names(box.take_ready()), Names{});
  box.settled("state");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:100", "book:1"}));
  // Either on its way: an answer behind them wakes the sender at once, then as ever.
  EXPECT_FALSE(box.push(event("state", "101")));
  EXPECT_TRUE(box.push(answer("p:1", "1")));
  EXPECT_FALSE(box.push(event("state", "102")));  // that wake is due
  EXPECT_EQ(names(box.take_ready()), Names{});
  box.settled("state");
  box.settled("book");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:101", "=p:1:1"}));
  box.settled("state");
  EXPECT_EQ(names(box.take_ready()), (Names{"state:102"}));
  // Nothing on its way: a state wakes the sender.
  box.settled("state");
  EXPECT_TRUE(box.push(event("state", "103")));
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// What a page holding `last` makes of `delta`, read from the wire form alone: none when it
// does not fill in.
std::optional<std::string> fill_in(const std::string& last, const std::string& delta) {
  const std::vector<std::string> base = larkspan_test::lines_of(last), lines = larkspan_test::lines_of(delta);
  if (lines[0] != "#" + std::to_string(base.size())) return std::nullopt;
  std::vector<std::string> out;
  const std::regex ref(R"(=(\d+)(?:-(\d+))?)"), toggled(R"(~(\d+))");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, ref)) {
      const std::size_t from = std::stoul(m[1]), to = m[2].matched ? std::stoul(m[2]) : from;
      if (from > to || to >= base.size()) return std::nullopt;
      for (std::size_t k = from; k <= to; ++k) out.push_back(base[k]);
    } else if (std::regex_match(lines[i], m, toggled)) {
      const std::size_t k = std::stoul(m[1]);
      if (k >= base.size()) return std::nullopt;
      const std::string& was = base[k];
      out.push_back(was.ends_with(',') ? was.substr(0, was.size() - 1) : was + ",");
    } else {
      out.push_back(lines[i]);
    }
  }
  return joined(out);
}

// A payload in line form of these lines between the first and the last.
std::string line_form(std::vector<std::string> lines) {
  lines.insert(lines.begin(), "{\"state\":{");
  lines.push_back("}}");
  return joined(lines);
}

const std::vector<std::string> kLines = {"\"a\":1,",   "\"list\":[", "{\"id\":1},", "{\"id\":2},",
                                         "{\"id\":3}", "],",         "\"z\":\"x\""};

std::vector<std::string> with(std::vector<std::string> lines,
                              const std::function<void(std::vector<std::string>&)>& f) {
  f(lines);
  return lines;
}

// A state goes to the page as references to the lines the page holds (where it had them, or
// where they moved, a last element's comma added or taken away) and the other lines as they
// are; the page's copy and the delta give the state back.
TEST(ShellLineDelta, SendsWhatThePageLacksAndRefersToTheRest) {
  const std::string last = line_form(kLines);
  const struct {
    const char* what;
    std::vector<std::string> lines;
    const char* delta;
  } cases[] = {
      {"unchanged", kLines, "#9\n=0-8"},
      {"a member changed", with(kLines, [](auto& l) { l[0] = "\"a\":2,"; }), "#9\n=0\n\"a\":2,\n=2-8"},
      {"an element changed", with(kLines, [](auto& l) { l[3] = "{\"id\":2,\"s\":1},"; }),
       "#9\n=0-3\n{\"id\":2,\"s\":1},\n=5-8"},
      {"one appended",
       with(kLines,
            [](auto& l) {
              l[4] += ",";
              l.insert(l.begin() + 5, "{\"id\":4}");
            }),
       "#9\n=0-4\n~5\n{\"id\":4}\n=6-8"},
      {"one in front", with(kLines, [](auto& l) { l.insert(l.begin() + 2, "{\"id\":0},"); }),
       "#9\n=0-2\n{\"id\":0},\n=3-8"},
      {"the last gone",
       with(kLines,
            [](auto& l) {
              l.erase(l.begin() + 4);
              l[3].pop_back();
            }),
       "#9\n=0-3\n~4\n=6-8"},
      {"the first gone", with(kLines, [](auto& l) { l.erase(l.begin() + 2); }), "#9\n=0-2\n=4-8"},
      {"the last to the front",
       with(kLines,
            [](auto& l) {
              l[2] = "{\"id\":3},";
              l[3] = "{\"id\":1},";
              l[4] = "{\"id\":2}";
            }),
       "#9\n=0-2\n~5\n=3\n~4\n=6-8"},
      {"the first to the back",
       with(kLines,
            [](auto& l) {
              l[2] = "{\"id\":2},";
              l[3] = "{\"id\":3},";
              l[4] = "{\"id\":1}";
            }),
       "#9\n=0-2\n=4\n~5\n~3\n=6-8"},
      {"two moved",
       with(kLines,
            [](auto& l) {
              std::swap(l[0], l[6]);
              l[0].push_back(',');
              l[6].pop_back();
            }),
       nullptr},
      {"a member gone, one new",
       with(kLines,
            [](auto& l) {
              l.erase(l.begin());
              l.back() += ",";
              l.push_back("\"n\":[]");
            }),
       "#9\n=0\n=2-6\n~7\n\"n\":[]\n=8"},
      {"lines the page holds twice",
       with(kLines,
            [](auto& l) {
              l.insert(l.begin() + 2, {"{\"id\":2},", "{\"id\":2},"});
            }),
       nullptr},
      {"a line beginning as a base line", with(kLines, [](auto& l) { l[0] = "#9"; }), nullptr},
      {"all new", {"\"b\":[", "1", "]"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = line_form(c.lines);
    auto delta = line_delta(last, text);
    ASSERT_TRUE(delta.has_value());
    if (c.delta) {
      EXPECT_EQ(*delta, c.delta);
    }
    EXPECT_EQ(fill_in(last, *delta), text) << *delta;
    // And back again.
    auto back = line_delta(text, last);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(fill_in(text, *back), last) << *back;
  }
  // A line like a reference that the page holds goes as a reference to it.
  const std::string odd = line_form(with(kLines, [](auto& l) { l[0] = "=0"; }));
  const std::string changed = line_form(with(kLines, [](auto& l) {
    l[0] = "=0";
    l[2] = "{\"id\":7},";
  }));
  EXPECT_EQ(line_delta(odd, changed), "#9\n=0-2\n{\"id\":7},\n=4-8");
}

// What cannot be compared line by line goes whole, and so does a state with a line of its own
// that a reference would be taken for.
TEST(ShellLineDelta, RefusesWhatItCannotSendAsLines) {
  const std::string last = line_form(kLines);
  EXPECT_TRUE(is_line_form(last));
  const struct {
    const char* what;
    std::string last, text;
  } refused[] = {
      {"on one line", last, "{\"state\":{\"x\":1}}"},
      {"no last payload", "", last},
      {"another head", last, "{\"other\":{\n\"x\":1\n}}"},
      {"a new line like a reference", last, line_form(with(kLines, [](auto& l) { l[0] = "=5"; }))},
      {"a new line like a run", last, line_form(with(kLines, [](auto& l) { l[0] = "=1-2"; }))},
      {"a new line like a toggled one", last, line_form(with(kLines, [](auto& l) { l[3] = "~4"; }))},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(line_delta(r.last, r.text), std::nullopt);
  }
}

// One quote into a thousand, one order changed in a whole list of five thousand, one order new
// in it: each costs its own line and a few references.
TEST(ShellLineDelta, OneChangedLineOfThousandsCostsItsLine) {
  std::vector<std::string> quotes{"\"prices\":{"};
  for (int i = 0; i < 1000; ++i)
    quotes.push_back("\"SYM" + std::to_string(i) + "\":{\"symbol\":\"SYM" + std::to_string(i) +
                     "\",\"bid\":1.5}" + (i < 999 ? "," : ""));
  quotes.push_back("}");
  std::vector<std::string> orders{"\"orders\":["};
  for (int i = 0; i < 5000; ++i)
    orders.push_back("{\"orderId\":\"" + std::to_string(9000000 + i) + "\",\"status\":\"WORKING\"}" +
                     (i < 4999 ? "," : ""));
  orders.push_back("]");
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::size_t at;
    std::string line;
    bool insert;
  } cases[] = {
      {"a quote", quotes, 500, "\"SYM499\":{\"symbol\":\"SYM499\",\"bid\":1.75},", false},
      {"an order", orders, 2500, "{\"orderId\":\"9002499\",\"status\":\"FILLED\"},", false},
      {"an order inserted", orders, 2500, "{\"orderId\":\"1\",\"status\":\"WORKING\"},", true},
      {"an order in front", orders, 1, "{\"orderId\":\"1\",\"status\":\"WORKING\"},", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> after = c.lines;
    if (c.insert) {
      after.insert(after.begin() + static_cast<std::ptrdiff_t>(c.at), c.line);
    } else {
      after[c.at] = c.line;
    }
    const std::string last = line_form(c.lines), text = line_form(after);
    auto delta = line_delta(last, text);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(fill_in(last, *delta), text);
    EXPECT_LE(delta->size(), c.line.size() + 32) << *delta;
  }
}

// One random edit of a payload's lines: one changed, inserted, removed, moved, or its trailing
// comma added or taken away, the ids of the lines repeating now and then.
void edit_randomly(std::vector<std::string>& lines, const std::function<std::size_t(std::size_t)>& pick) {
  const std::string line = "{\"id\":" + std::to_string(pick(30)) + "}" + (pick(2) ? "," : "");
  switch (pick(5)) {
    case 0:
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pick(lines.size() + 1)), line);
      break;
    case 1:
      if (!lines.empty()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(pick(lines.size())));
      break;
    case 2:
      if (!lines.empty()) lines[pick(lines.size())] = line;
      break;
    case 3:
      if (lines.size() > 1) std::swap(lines[pick(lines.size())], lines[pick(lines.size())]);
      break;
    case 4:
      if (!lines.empty()) {
        std::string& l = lines[pick(lines.size())];
        if (l.ends_with(',')) {
          l.pop_back();
        } else {
          l.push_back(',');
        }
      }
      break;
  }
}

// Seeded runs of random edits (lines changed, inserted, removed, moved, repeated): every delta
// fills in to the state it stands for, and refers to every line the page holds.
TEST(ShellLineDelta, RandomEditsFillInToTheState) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<std::string> lines = kLines;
    std::string last = line_form(lines);
    for (int step = 0; step < 300; ++step) {
      edit_randomly(lines, pick);
      const std::string text = line_form(lines);
      auto delta = line_delta(last, text);
      ASSERT_TRUE(delta.has_value());
      ASSERT_EQ(fill_in(last, *delta), text) << *delta;
      // What goes as itself is what the page's copy lacks, with or without a trailing comma.
      const std::vector<std::string> held = larkspan_test::lines_of(last),
                                     sent = larkspan_test::lines_of(*delta);
      for (std::size_t i = 1; i < sent.size(); ++i) {
        const std::string& l = sent[i];
        if (l.starts_with('=') || l.starts_with('~')) continue;
        const std::string toggled = l.ends_with(',') ? l.substr(0, l.size() - 1) : l + ",";
        ASSERT_EQ(std::count(held.begin(), held.end(), l) + std::count(held.begin(), held.end(), toggled), 0)
            << l << " in " << *delta;
      }
      last = text;
    }
  }
}


// A delta reads into runs and writes back as it was; one referring past its base's lines, or
// with a reference that is not one, is refused; JSON is no delta.
TEST(ShellLineEdits, ReadWriteBackAndRefuseWhatDoesNotRead) {
  for (const char* text : {"#9\n=0-8", "#9\n=0\n\"a\":2,\n=2-8", "#3\n~2\n{\"id\":7}\n=0-1", "#0", "#2\n\n=1"}) {
    const std::optional<LineEdit> edit = read_line_delta(text);
    ASSERT_TRUE(edit.has_value()) << text;
    EXPECT_EQ(write_line_delta(*edit), text);
  }
  for (const char* text : {"#3\n=3", "#3\n=2-1", "#3\n~3", "#3\n=1-", "#3\n=-1", "#3\n=a", "#3\n~", "#x\n=0",
                           "#\n=0", "#99999999999999999999999\n=0", "{\"state\":{\n}}", ""}) {
    EXPECT_EQ(read_line_delta(text), std::nullopt) << text;
  }
  EXPECT_FALSE(is_line_delta("{\"state\":{\n\"a\":1\n}}"));
  // Against nothing: the whole of it, every line its own.
  const std::optional<LineEdit> first = read_line_delta("#0\n{\"state\":{\n\"a\":1\n}}");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(apply_line_edit("", *first), "{\"state\":{\n\"a\":1\n}}");
  LineDoc doc;
  ASSERT_TRUE(doc.apply(*first));
  EXPECT_EQ(doc.whole(), "{\"state\":{\n\"a\":1\n}}");
  EXPECT_EQ(read_line_delta("#0\n=0"), std::nullopt);
  EXPECT_EQ(apply_line_edit(line_form(kLines), *read_line_delta("#8\n=0-7")), std::nullopt);  // one line short
  EXPECT_EQ(compose_line_edits(LineEdit::same(9), *read_line_delta("#8\n=0-7")), std::nullopt);
}

// Seeded runs of deltas in a row: each one folded into those before it makes one delta that
// fills the first payload in to the last, and a document that takes them in turn holds the
// last, also once it folded them into its whole.
TEST(ShellLineEdits, DeltasInARowComposeToTheLastPayload) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<std::string> lines = kLines;
    const std::string first = line_form(lines);
    std::string last = first;
    LineEdit since = LineEdit::same(larkspan_test::lines_of(first).size());
    LineDoc doc;
    doc.reset(first);
    for (int step = 0; step < 400; ++step) {
      edit_randomly(lines, pick);
      const std::string text = line_form(lines);
      const std::optional<LineEdit> edit = read_line_delta(*line_delta(last, text));
      ASSERT_TRUE(edit.has_value());
      std::optional<LineEdit> both = compose_line_edits(since, *edit);
      ASSERT_TRUE(both.has_value());
      since = std::move(*both);
      ASSERT_EQ(apply_line_edit(first, since), text) << write_line_delta(since);
      ASSERT_TRUE(doc.apply(*edit));
      ASSERT_EQ(doc.whole(), text);
      ASSERT_EQ(doc.lines(), larkspan_test::lines_of(text).size());
      last = text;
    }
    EXPECT_FALSE(doc.apply(LineEdit::same(doc.lines() + 1)));  // not made against it
    EXPECT_EQ(doc.whole(), last);
  }
}

// Deltas that have not left yet fold into one, which stands for the last of them against what
// the page was sent; a delta and a whole state never replace one another (a whole one is not
// what the deltas were made against); a delta not made against the one queued before it goes
// behind it.
TEST(ShellOutbox, DeltasThatHaveNotLeftFoldIntoOne) {
  std::vector<std::string> lines = kLines;
  std::vector<std::string> states{line_form(lines)};
  for (int k = 1; k <= 6; ++k) {
    lines[2 + k % 3] = "{\"id\":" + std::to_string(k) + ",\"bid\":" + std::to_string(k * 10) + "},";
    if (k == 4) lines.insert(lines.begin() + 3, "{\"id\":40},");
    states.push_back(line_form(lines));
  }
  auto delta = [&](int k) { return *line_delta(states[k - 1], states[k]); };

  Outbox box({"state"});
  box.push(event("state", states[0]));
  EXPECT_EQ(names(box.take_ready()), (Names{"state:" + states[0]}));
  box.push(event("state", delta(1)));
  box.push(event("state", delta(2)));
  box.push(event("state", delta(3)));
  EXPECT_EQ(box.queued(), 1u);
  box.settled("state");
  std::vector<OutItem> ready = box.take_ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(is_line_delta(ready[0].text));
  EXPECT_EQ(fill_in(states[0], ready[0].text), states[3]);
  box.settled("state");

  box.clear();
  box.push(event("state", delta(4)));
  box.push(event("state", states[0]));
  box.push(event("state", delta(5)));
  box.push(event("state", states[1]));
  EXPECT_EQ(box.queued(), 4u);
  box.clear();
  box.push(event("state", states[3]));
  box.push(event("state", delta(4)));
  box.push(event("state", delta(5)));
  ready = box.take_ready();
  ASSERT_EQ(ready.size(), 1u);  // the first; the deltas, one now, wait behind it
  EXPECT_EQ(ready[0].text, states[3]);
  box.settled("state");
  ready = box.take_ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(fill_in(states[3], ready[0].text), states[5]);

  box.push(event("state", delta(6)));
  box.push(event("state", "#3\n=0-2"));  // a fault: made against nothing queued
  EXPECT_EQ(box.queued(), 2u);
}

}  // namespace
}  // namespace larkspan_shell
