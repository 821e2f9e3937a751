/*
 * Runs connect() end to end against a scripted fake TWS and checks the session it returns, or the
 * error text and category, along with the requests the fake received. A test scripts replies by
 * message id, connects, then reads the requests back: 71 starts the API, 17 asks for the accounts,
 * 61, 16 and 62 fetch the snapshot, and 92 opens the P&L stream. A failure at one step must keep
 * the later requests from being sent. CLIENT_ID_OFFSET outlives a single connect, so tests that
 * check client ids read it first and compute the expected ids from it.
 */
#include "ibkr/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "adapter_support.h"

namespace larkspan_core::ibkr {
namespace {

using namespace test_support;

// An address nothing listens on: a port bound once and let go.
std::string refused_address() {
  // The socket is bound but never put into listening state, so a TCP connect to its port is
  // refused at once instead of timing out.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves sin_port at 0, which makes the kernel pick a free port; getsockname
  // below is how the chosen number is learnt.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer size and writes back the real length, so it must be set
  // before the call.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // sin_port is held in network byte order; without ntohs the text would name a different port on
  // a little-endian machine.
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Expected endings of the error text, compared to the letter. This one belongs to a TCP connection
// that was refused; the next one belongs to a connection that was accepted and then closed or
// reset during start-up.
const std::string kRunningHint = " \u2014 is TWS/Gateway running and accepting API connections?";
const std::string kRejectedHint =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
    "TWS is running and API connections are enabled.";

// The whole connect at the server versions with and without the later P&L fields.
class VersionedConnectTest : public AdapterTest, public ::testing::WithParamInterface<int> {
 protected:
  VersionedConnectTest() : AdapterTest(GetParam()) {}
};

// 127 is one above the version at which the P&L request fails in the test below, and it carries
// the daily figure alone; 176 and 200 carry the unrealized and realized figures too.
INSTANTIATE_TEST_SUITE_P(ServerVersions, VersionedConnectTest, ::testing::Values(127, 176, 200));

TEST_P(VersionedConnectTest, ConnectsAndTakesTheSnapshot) {
  const int v = sv();
  // Rows for two accounts, so the test can tell filtering from copying: DU111 is the current
  // account and its row must be the one that survives, as uid DU111-756. The 62 message ends the
  // list.
  fake.on("61", Script{position("DU111", 756, "MSFT", "-100", "12.5"), position("DU222", 8, "IBM", "5", "1"),
                       Fields{"62", "1"}});
  OpenOrderSpec other;
  other.order_id = "8";
  other.account = "DU222";
  // The status row for order 7 comes before the order itself, so the two must be joined by id
  // after both have arrived. The expected FILLED can come from the status row alone.
  fake.on("16", Script{order_status(v, 7, "Filled", "100", "0", "150.2"),
                       open_order(v, OpenOrderSpec{}), open_order(v, other),
                       Fields{"53", "1"}});
  // The reply repeats r[2], the request id the client chose, because account summary rows are
  // matched to their request by that id.
  fake.on("62", [](const Fields& r) {
    return Script{Fields{"63", "1", r[2], "DU111", "NetLiquidation", "100000", "USD"}, Fields{"64", "1", r[2]}};
  });
  // Must be read before connect(), which moves the offset on.
  const std::int32_t offset = CLIENT_ID_OFFSET.load();
  StderrCapture err;
  auto s = connect();
  ASSERT_TRUE(s) << s.error().text();
  // The configured client id is 31 and the offset is added to it: with an offset of 4 the id sent
  // and printed is 35.
  const std::string id = std::to_string(31 + offset);
  auto lines = err.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[ibkr] connecting to " + fake.address() + " with client_id=" + id);
  EXPECT_EQ(lines[1], "[ibkr] connected successfully (server_version=" + std::to_string(v) + ")");
  EXPECT_EQ(fake.requests().front(), (Fields{"71", "2", id, ""}));

  const AppState& st = s->state;
  ASSERT_TRUE(st.current_account);
  EXPECT_EQ(st.current_account->id, "DU111");
  // Both managed accounts are listed in the state although just the first becomes current; the
  // snapshot below is narrowed to that one.
  ASSERT_EQ(st.accounts.size(), 2u);
  EXPECT_EQ(st.accounts[1].id, "DU222");
  ASSERT_EQ(st.positions.size(), 1u);
  EXPECT_EQ(st.positions[0].uid, "DU111-756");
  // Only the current account's orders are its own.
  ASSERT_EQ(st.orders.size(), 1u);
  EXPECT_EQ(st.orders[0].order_id, "7");
  EXPECT_EQ(st.orders[0].status, "FILLED");
  ASSERT_TRUE(st.metrics);
  EXPECT_EQ(st.metrics->net_liquidation, 100000);
  // A successful connect returns a session that has not been started, so the state still reads as
  // disconnected even though the snapshot is filled in.
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.status, "Disconnected");
  EXPECT_EQ(s->handle->broker_name(), "ibkr");

  // pnl[1] is the request id. It is not fixed by the test, but kept here to compare with the
  // cancel further down.
  Fields pnl = last("92");
  ASSERT_EQ(pnl.size(), 4u);
  EXPECT_EQ(pnl[2], "DU111");
  EXPECT_EQ(pnl[3], "");
  // An unstarted session lets go of its subscriptions: the P&L request is cancelled.
  s = fail(Error::config("released"));
  // Assigning the error to s destroys the session it held, and that must send the cancel. It has
  // to carry the same request id as the 92, or TWS would keep the stream open.
  EXPECT_EQ(last("93"), (Fields{"93", pnl[1]}));
}

TEST_F(AdapterTest, ServerTooOldForProfitAndLossFailsAfterTheSnapshot) {
  // A second fake at 126, one version below the lowest that connects above. Nothing scripted on
  // the fixture's own fake applies to it, so the whole snapshot is scripted here; the P&L request
  // comes last, which is why 61, 16 and 62 are each seen once before the failure.
  FakeTws old(126);
  old.on("17", Script{Fields{"15", "1", "DU111"}});
  old.on("61", Script{Fields{"62", "1"}});
  old.on("16", Script{Fields{"53", "1"}});
  old.on("62", [](const Fields& r) { return Script{Fields{"64", "1", r[2]}}; });
  Config c = config();
  c.broker.gateway_address = old.address();
  auto s = connect(c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("IBKR error: Failed to start P&L stream: ")) << s.error().text();
  EXPECT_EQ(s.error().category(), ErrorCategory::Refused);
  EXPECT_EQ(old.requests("61").size(), 1u);
  EXPECT_EQ(old.requests("16").size(), 1u);
  EXPECT_EQ(old.requests("62").size(), 1u);
  EXPECT_TRUE(old.wait_closed());
}

// The offset goes up by one per attempt, whatever the outcome. Starting from an offset of 5, the
// attempts use 36 (31+5), 37 (31+6) and 2008 (2001+7), and the offset ends at 8.
TEST_F(AdapterTest, EveryConnectMovesTheClientIdOnFailedOnesToo) {
  Config defaults;
  defaults.broker.broker_type = BrokerType::ibkr;
  Config refused = config();
  refused.broker.gateway_address = refused_address();
  StderrCapture err;
  const std::int32_t offset = CLIENT_ID_OFFSET.load();
  ASSERT_FALSE(connect(refused));
  ASSERT_TRUE(connect());
  (void)connect(defaults);  // whatever listens on the default port, if anything
  auto lines = err.lines();
  // The refused attempt prints one line, the successful one two, and the attempt with defaults at
  // least one; the indexing below relies on the first two positions.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[ibkr] connecting to " + *refused.broker.gateway_address +
                          " with client_id=" + std::to_string(31 + offset));
  EXPECT_EQ(lines[1], "[ibkr] connecting to " + fake.address() + " with client_id=" + std::to_string(32 + offset));
  EXPECT_EQ(fake.requests().front()[2], std::to_string(32 + offset));
  // Searched for by content because this line's position depends on how much the earlier attempts
  // printed.
  bool found = false;
  for (const auto& l : lines)
    found |= l == "[ibkr] connecting to 127.0.0.1:4002 with client_id=" + std::to_string(2003 + offset);
  EXPECT_TRUE(found) << "the defaults: 127.0.0.1:4002 and 2001";
  EXPECT_EQ(CLIENT_ID_OFFSET.load(), offset + 3);
}

// Start-up failures at server versions on both sides of the error message's
// change of layout (194).
class FailedStartTest : public AdapterTest, public ::testing::WithParamInterface<int> {
 protected:
  FailedStartTest() : AdapterTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(ServerVersions, FailedStartTest, ::testing::Values(176, 188, 200));

TEST_P(FailedStartTest, FailedStartsExplainThemselves) {
  const std::int32_t offset = CLIENT_ID_OFFSET.load();
  const std::string refused = refused_address();
  // An unexpected success becomes the text "connected", so it shows up as a readable mismatch and
  // never reads the error of a good result.
  auto text = [&](const std::string& address) {
    Config c = config();
    c.broker.gateway_address = address;
    auto s = connect(c);
    return s ? std::string("connected") : s.error().text();
  };
  // nth is the number of connects made earlier in this test, since each attempt takes the next
  // client id. Adding or reordering text() calls shifts the numbers: refused is 0, closed is 1,
  // reset is 2 and the bad version is 3.
  auto prefix = [&](const std::string& address, int nth) {
    return "IBKR error: Failed to connect to TWS/Gateway at " + address +
           " (client_id=" + std::to_string(31 + offset + nth) + "): ";
  };
  std::string got = text(refused);
  EXPECT_EQ(got, prefix(refused, 0) + "cannot connect to " + refused + ": connection refused" + kRunningHint);

  // TWS closes or resets the socket during start-up (a duplicate client id, API off),
  // after a notice that is no cause of anything.
  fake.set_welcome({err_msg(sv(), -1, 2158, "Sec-def data farm connection is OK:secdefnj"), Drop{}});
  got = text(fake.address());
  EXPECT_EQ(got, prefix(fake.address(), 1) + "TWS closed the connection during start-up" + kRejectedHint);
  fake.set_welcome({Reset{}});
  // Just the ending is compared after a reset, but the attempt still uses up an id, which is why
  // the next prefix is given 3 and not 2.
  got = text(fake.address());
  EXPECT_TRUE(got.ends_with(kRejectedHint)) << got;

  // An answer that is no server version has no hint.
  fake.set_hello_reply({Fields{"99", "t"}});
  got = text(fake.address());
  EXPECT_EQ(got, prefix(fake.address(), 3) + "TWS answered server version 99, outside the offered 100 to 200");
}

// TWS wants a second between two symbol searches: connect's client spaces them as its
// timings say, and the program's own timings say a second.
TEST_F(AdapterTest, SymbolSearchesAreSpacedAsConnectIsTold) {
  EXPECT_EQ(Timings{}.symbol_search_spacing, 1s);
  // Shortened before the session is made, so the test waits a fifth of a second and also shows
  // that the spacing comes from these timings and not from the default.
  timings.symbol_search_spacing = 200ms;
  fake.on("81", [v = sv()](const Fields& r) { return Script{symbol_samples(v, r[1], {})}; });
  auto s = session();
  for (const char* query : {"A", "B"}) ASSERT_TRUE(s.handle->search_symbol(query)) << query;
  auto at = fake.arrivals("81");
  ASSERT_EQ(at.size(), 2u);
  // 10 ms below the configured 200 ms, because the times are taken on arrival at the fake and
  // delivery delay can differ between the two requests.
  EXPECT_GE(at[1] - at[0], 190ms);
  s.handle->disconnect();
}

// An empty list and a list of bare commas both decode to no accounts, and that is a config error.
// A closed connection is reported as a failed request instead, and unlike a reset it is not
// retried, so three connects make three requests.
TEST_F(AdapterTest, ManagedAccountsFailures) {
  struct Row {
    Script reply;
    std::string want;  // the error text's start
  } rows[] = {
      {{Fields{"15", "1", ""}}, "config error: No managed accounts returned by TWS"},
      {{Fields{"15", "1", ",,"}}, "config error: No managed accounts returned by TWS"},
      {{Drop{}}, "IBKR error: Failed to get managed accounts: "},
  };
  for (const auto& r : rows) {
    fake.on("17", r.reply);
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(r.want)) << s.error().text();
  }
  EXPECT_EQ(fake.requests("17").size(), 3u) << "only a reset is asked again";
  EXPECT_TRUE(fake.requests("61").empty());
}

// TWS resetting the managed-accounts request: asked again on a new connection
// with the same client id, four requests in all.
TEST_F(AdapterTest, ManagedAccountsAfterResets) {
  // Three resets leave the fourth and last request to succeed; four resets use up all the tries.
  for (int resets : {3, 4}) {
    // Shared ownership, because the responder stays installed in the fake after this pass of the
    // loop ends.
    auto asked = std::make_shared<std::atomic<int>>(0);  // the fake's thread counts, the test reads
    fake.on("17", [asked, resets](const Fields&) -> Script {
      // With resets at 3, requests 1 to 3 are reset and the 4th is answered; at 4, the 4th is
      // reset as well.
      if (++*asked <= resets) return {Reset{}};
      return {Fields{"15", "1", "DU111"}};
    });
    // The fake is shared by both passes and its request log keeps growing, so this marks where the
    // start messages of this connect begin.
    const std::size_t before = fake.requests("71").size();
    StderrCapture err;
    auto s = connect();
    EXPECT_EQ(asked->load(), 4);
    auto starts = fake.requests("71");
    ASSERT_EQ(starts.size(), before + 4);
    // Whole start messages are compared, so a retry that took a new client id would fail here.
    for (std::size_t i = before + 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], starts[before]);
    EXPECT_EQ(err.lines().size(), 2u) << "the retries print nothing";
    if (resets == 3) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->state.current_account->id, "DU111");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "IBKR error: Failed to get managed accounts: TWS reset the connection");
      EXPECT_EQ(s.error().category(), ErrorCategory::Network);
    }
  }
}

// A snapshot that fails or is cut short fails the connect with its error, never a
// session with an empty view.
TEST_F(AdapterTest, ASnapshotThatFailsFailsTheConnect) {
  // Keeps the rows with a silent TWS quick; the same 200 ms appears in their expected texts.
  timings.request_timeout = 200ms;
  const Responder silent = [](const Fields&) { return Script{}; };
  struct Row {
    std::string msg_id;
    Responder reply;
    std::string want;
    ErrorCategory category;
    // In the row where TWS itself drops the connection, waiting for it to close would prove
    // nothing about the client, so that check is skipped there.
    bool tws_closes = false;  // else the connect closes the connection it gives up
  } rows[] = {
      {"17", silent, "IBKR error: Failed to get managed accounts: TWS sent no reply to the managed accounts request within 200 ms",
       ErrorCategory::Network},
      {"61", [](const Fields&) { return Script{position("DU111", 1, "A", "1", "1"), Drop{}}; },
       "IBKR error: Failed to fetch positions: TWS closed the connection", ErrorCategory::Network, true},
      // A TWS that stops answering after three requests (start, accounts, positions).
      {"16", silent, "IBKR error: Failed to fetch open orders: TWS sent no reply to the open orders request within 200 ms",
       ErrorCategory::Network},
      {"62", [](const Fields& r) {
         return Script{err_msg(200, std::stoi(r[2]), 322, "Maximum number of account summary requests exceeded")};
       },
       "IBKR error: Failed to fetch account summary: TWS error 322: Maximum number of account summary requests "
       "exceeded", ErrorCategory::Refused},
  };
  for (const auto& r : rows) {
    // Scripts a full set of good replies again on each pass, undoing the failure of the row
    // before; the next line then breaks exactly one step. The order matters, as the reverse would
    // overwrite the failure.
    script_empty_snapshot();
    fake.on(r.msg_id, r.reply);
    auto s = connect();
    ASSERT_FALSE(s) << r.msg_id;
    EXPECT_EQ(s.error().text(), r.want);
    EXPECT_EQ(s.error().category(), r.category) << r.want;
    if (!r.tws_closes) {
      EXPECT_TRUE(fake.wait_closed());
    }
  }
  EXPECT_TRUE(fake.requests("92").empty()) << "no session was opened";
}

// An empty id counts as unset and picks the first managed account. A configured id must match
// exactly, case included, so du222 is refused although DU222 is managed.
TEST_F(AdapterTest, TheConfiguredAccountOrTheFirstManagedOne) {
  struct Row {
    std::optional<std::string> configured;
    std::string want;  // the current account, or the error text
  } rows[] = {
      {std::nullopt, "DU111"},
      {"", "DU111"},
      {"DU222", "DU222"},
      {"du222", "config error: Account du222 is not among the accounts managed by this login (DU111, DU222)"},
      {"DU999", "config error: Account DU999 is not among the accounts managed by this login (DU111, DU222)"},
  };
  // Counts the connects that opened a session. Refused rows send no 92, so this and not the row
  // index says how many P&L requests to expect.
  std::size_t sessions = 0;
  for (const auto& r : rows) {
    Config c = config();
    c.account.id = r.configured;
    auto s = connect(c);
    // want holds an error text or an account id depending on the row. A row that wrongly connects
    // still fails, as its account id cannot equal the error text.
    if (!s) {
      EXPECT_EQ(s.error().text(), r.want);
      continue;
    }
    ASSERT_TRUE(s->state.current_account);
    EXPECT_EQ(s->state.current_account->id, r.want);
    EXPECT_EQ(last("92", ++sessions)[2], r.want) << "P&L of the chosen account";
    // A paper account with nothing in it.
    EXPECT_TRUE(s->state.positions.empty());
    EXPECT_TRUE(s->state.orders.empty());
    EXPECT_FALSE(s->state.metrics);
  }
}

TEST_F(AdapterTest, LiveAccountsNeedAllowLive) {
  // The live account stands first, so a config without an id selects U1234 and meets the guard,
  // while naming DU5678 passes without allow_live.
  fake.on("17", Script{Fields{"15", "1", "U1234,DU5678"}});
  struct Row {
    std::optional<std::string> id;
    bool allow_live;
    std::string want;
  } rows[] = {
      {std::nullopt, false,
       "live account guard: account U1234 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
       "to trade on live accounts."},
      {"DU5678", false, "DU5678"},
      {std::nullopt, true, "U1234"},
  };
  for (const auto& r : rows) {
    Config c = config();
    c.account.id = r.id;
    c.account.allow_live = r.allow_live;
    auto s = connect(c);
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::LiveAccountGuard);
      EXPECT_EQ(s.error().text(), r.want);
      EXPECT_TRUE(fake.wait_closed());
      // Holds because the refused row comes first: the fake's log covers the whole loop, and a row
      // that connects leaves its 61 requests there.
      EXPECT_TRUE(fake.requests("61").empty()) << "no snapshot of a refused account";
      continue;
    }
    EXPECT_EQ(s->state.current_account->id, r.want);
  }
}

}  // namespace
}  // namespace larkspan_core::ibkr
