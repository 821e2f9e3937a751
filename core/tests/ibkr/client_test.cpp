/*
 * Drives Client over a loopback socket against a scripted fake TWS, checking both what the client
 * makes of the replies and the exact fields it sent. A test scripts replies by request number, or
 * pushes them unasked, makes calls on the connected client, then reads the recorded requests back.
 * Numbers mean different things in the two directions: "62" sent asks for the account summary,
 * "62" received ends the positions. The parameterised tests repeat the operations at several
 * server versions, because layouts and supported requests differ; the plain ones run at 200 and
 * cover start-up, failures, pacing and use from several threads.
 */
#include "ibkr/tws/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_tws.h"

namespace larkspan_core::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using larkspan_testing::Delay;
using larkspan_testing::Drop;
using larkspan_testing::FakeTws;
using larkspan_testing::Fields;
using larkspan_testing::OpenOrderSpec;
using larkspan_testing::Raw;
using larkspan_testing::Reset;
using larkspan_testing::Script;

// The waits are upper bounds, so a passing test does not take this long unless it runs into one.
// Options not named here keep their defaults; tests that need a spacing, a probe or a resolver
// copy this and set it.
const ClientOptions kFast{.connect_timeout = 2000ms, .request_timeout = 2000ms};
// Only the waits a test expects to run out are short, so a loaded machine cannot
// turn another failure into a time-out.
const ClientOptions kShortConnect{.connect_timeout = 300ms, .request_timeout = 2000ms};
// The connect keeps its long wait, so a time-out seen with these options comes from a request and
// not from start-up.
const ClientOptions kShortRequests{.connect_timeout = 2000ms, .request_timeout = 300ms};

// For tests about ids and connection errors, where the order's contents do not matter. The fields
// left out keep the defaults of StockOrder.
StockOrder small_order() {
  StockOrder o;
  o.symbol = "A";
  o.quantity = 1;
  o.account = "DU1";
  return o;
}

// Sent as one field: the client must pass the commas and the ledger tag through unchanged, which
// the account summary test checks against the recorded request.
const std::string kTags = "NetLiquidation,BuyingPower,$LEDGER:ALL";

// GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
// over from one test to the next. Within one test they do, even across several connections to the
// same fake.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(int sv = 200) : fake(sv) {}
  int sv() const { return fake.server_version(); }

  // A failed connect is recorded as a test failure and gives null. ADD_FAILURE does not stop the
  // test, so ASSERT_TRUE on the result is what keeps a test from going on with a null client.
  std::shared_ptr<Client> connect(ClientOptions options = kFast) {
    auto c = Client::connect(fake.address(), 2001, options);
    if (!c) ADD_FAILURE() << "connect failed: " << c.error().text();
    return c ? *c : nullptr;
  }
  // For connects that must fail. An unexpected success is recorded as a failure and answered with
  // a stand-alone Closed error, since a successful result has no error to hand back.
  TwsError connect_error(ClientOptions options = kFast) {
    auto c = Client::connect(fake.address(), 2001, options);
    if (c) {
      ADD_FAILURE() << "connect succeeded";
      return TwsError(TwsErrorCode::Closed, "");
    }
    return c.error();
  }
  // The last request of a kind, waiting for it to arrive.
  Fields last(const std::string& msg_id, std::size_t count = 1) {
    // A call can return before its last message has reached the fake, as with a cancel sent after
    // the final row, so the record is read after a wait. The count is the total of that kind seen
    // so far, not the number of new ones.
    EXPECT_TRUE(fake.wait_for(msg_id, count)) << "no request " << msg_id;
    auto all = fake.requests(msg_id);
    // With nothing recorded the result is an empty list, because back() on an empty vector is
    // undefined. Tests that index far into a request check its size first.
    return all.empty() ? Fields{} : all.back();
  }

  FakeTws fake;
};

// The operations at the lowest, a middle and the highest server version.
class VersionedClientTest : public ClientTest, public ::testing::WithParamInterface<int> {
 protected:
  VersionedClientTest() : ClientTest(GetParam()) {}
};

// 100 and 200 are the two ends of the range the client offers in its hello. Version checks inside
// the tests pick the expected layout or the expected refusal for each value.
INSTANTIATE_TEST_SUITE_P(ServerVersions, VersionedClientTest, ::testing::Values(100, 176, 200));

TEST_P(VersionedClientTest, HandshakeAndStartApi) {
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server_version(), sv());
  // The s suffix keeps the embedded zero bytes, which a plain C string would stop at. After the
  // "API" prefix and its zero byte come four length bytes, high byte first, with the value 9: the
  // length of "v100..200".
  EXPECT_EQ(fake.hello(), "API\0\x00\x00\x00\x09v100..200"s);
  // The first framed request after the handshake must be this one, and it carries the client id
  // given to connect, 2001.
  EXPECT_EQ(fake.requests().front(), (Fields{"71", "2", "2001", ""}));
}

TEST_P(VersionedClientTest, ManagedAccounts) {
  fake.on("17", Script{Fields{"15", "1", "DU1,DU2,"}});
  auto c = connect();
  auto accounts = c->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().text();
  // The list arrives with a trailing comma; it must not produce a third, empty account.
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1", "DU2"}));
  EXPECT_EQ(last("17"), (Fields{"17", "1"}));
}

// Position replies carry no request id, so the end message alone marks where the answer stops. The
// -90 row sent after it must not reach the result, which leaves two rows, and the client then
// cancels so that TWS stops sending updates.
TEST_P(VersionedClientTest, PositionsUntilTheEndThenCancelled) {
  fake.on("61",
          Script{larkspan_testing::position("DU1", 756, "MSFT", "-100", "12.5"),
                 larkspan_testing::position("DU2", 8314, "IBM", "5", "130"), Fields{"62", "1"},
                 larkspan_testing::position("DU1", 756, "MSFT", "-90", "12.5")});  // an update after the end
  auto c = connect();
  auto p = c->positions();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->cut_short);
  ASSERT_EQ(p->rows.size(), 2u);
  EXPECT_EQ(p->rows[0].account, "DU1");
  EXPECT_EQ(p->rows[0].contract.con_id, 756);
  EXPECT_EQ(p->rows[0].position, -100);
  EXPECT_EQ(p->rows[1].contract.symbol, "IBM");
  EXPECT_EQ(last("61"), (Fields{"61", "1"}));
  EXPECT_EQ(last("64"), (Fields{"64", "1"}));
}

// Summary rows carry a request id in their third field. The fake echoes the id it was asked with,
// r[2], and puts one row under id 5 first: a client that ignored ids would return three rows
// instead of two.
TEST_P(VersionedClientTest, AccountSummaryByRequestIdThenCancelled) {
  fake.on("62", [](const Fields& r) {
    return Script{Fields{"63", "1", "5", "DU9", "NetLiquidation", "1", "USD"},  // another request's row
                  Fields{"63", "1", r[2], "DU1", "NetLiquidation", "100000.5", "USD"},
                  Fields{"63", "1", r[2], "DU1", "AccountType", "INDIVIDUAL", ""}, Fields{"64", "1", r[2]}};
  });
  auto c = connect();
  auto s = c->account_summary("All", kTags);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->cut_short);
  ASSERT_EQ(s->rows.size(), 2u);
  EXPECT_EQ(s->rows[0].tag, "NetLiquidation");
  EXPECT_EQ(s->rows[0].value, "100000.5");
  EXPECT_EQ(s->rows[1].value, "INDIVIDUAL");
  Fields req = last("62");
  ASSERT_EQ(req.size(), 5u);
  EXPECT_EQ(req[3], "All");
  EXPECT_EQ(req[4], kTags);
  // The cancel has to name the same id as the request, or TWS would keep the summary running.
  EXPECT_EQ(last("63"), (Fields{"63", "1", req[2]}));
}

// The rows are variants, since order statuses and open orders come mixed in one answer. The status
// sent ahead of its order must stay first, and the order with the complex layout must be consumed
// to its end for its status, near the end of the message, to read "Submitted".
TEST_P(VersionedClientTest, AllOpenOrdersInArrivalOrder) {
  const int v = sv();
  OpenOrderSpec second;
  second.order_id = "8";
  second.action = "SSHORT";
  second.account = "DU2";
  fake.on("16", Script{larkspan_testing::order_status(v, 7, "Submitted", "0", "100"),
                       larkspan_testing::open_order(v, OpenOrderSpec{.complex = true}),
                       larkspan_testing::open_order(v, second), Fields{"53", "1"}});
  auto c = connect();
  auto o = c->all_open_orders();
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->cut_short) << o->cut_short->text();
  ASSERT_EQ(o->rows.size(), 3u);
  EXPECT_EQ(std::get<OrderStatus>(o->rows[0]).status, "Submitted");
  const auto& first = std::get<OpenOrder>(o->rows[1]);
  EXPECT_EQ(first.order_id, 7);
  EXPECT_EQ(first.limit_price, 150.25);
  EXPECT_EQ(first.status, "Submitted");
  EXPECT_EQ(std::get<OpenOrder>(o->rows[2]).action, Action::ShortSale);
  EXPECT_EQ(std::get<OpenOrder>(o->rows[2]).account, "DU2");
  EXPECT_EQ(last("16"), (Fields{"16", "1"}));
}

// Order messages and notices about orders; executions, commission reports, connection
// notices, notices about requests and messages that cannot be decoded are not queued.
TEST_P(VersionedClientTest, OrderUpdatesQueueOrderMessagesAndNotices) {
  const int v = sv();
  auto c = connect();
  // Taken before the push, so that the queue is in place when the messages arrive. An empty queue
  // is a success holding no value, which differs from an error.
  OrderUpdates updates = c->order_updates();
  auto none = updates.try_next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  fake.push(Script{larkspan_testing::open_order(v, OpenOrderSpec{}), Fields{"11", "-1", "7", "x"},
                   Fields{"59", "1", "0001", "1.0", "USD", "", "", ""},
                   larkspan_testing::err_msg(v, -1, 2104, "Market data farm connection is OK:usfarm"),
                   larkspan_testing::err_msg(v, 1000000005, 322, "about a request"),
                   larkspan_testing::err_msg(v, 7, 399, "Order message: warning"),
                   Fields{"3", "7"},  // an order status cut short
                   larkspan_testing::order_status(v, 7, "Filled", "100", "0", "150.2")});
  // A managed-accounts round trip orders what was pushed before it.
  fake.on("17", Script{Fields{"15", "1", "DU111"}});
  // All messages share one stream, so once this reply is back the reader has passed the eight
  // pushed before it. Without the round trip try_next, which does not wait, could find the queue
  // still empty.
  ASSERT_TRUE(c->managed_accounts());
  std::vector<OrderUpdate> got;
  for (;;) {
    auto u = updates.try_next();
    ASSERT_TRUE(u) << u.error().text();
    if (!u->has_value()) break;
    got.push_back(**u);
  }
  // Of the eight messages three remain: the open order, notice 399 about order 7 and the complete
  // status. The truncated status is dropped without ending the queue, as the "Filled" one after it
  // shows.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<OpenOrder>(got[0]).order_id, 7);
  EXPECT_EQ(std::get<ApiNotice>(got[1]).code, 399);
  EXPECT_EQ(std::get<ApiNotice>(got[1]).id, 7);
  EXPECT_EQ(std::get<OrderStatus>(got[2]).status, "Filled");
  EXPECT_EQ(std::get<OrderStatus>(got[2]).filled, 100);
}

TEST_P(VersionedClientTest, ProfitAndLossUpdatesThenCancelOnRelease) {
  auto c = connect();
  auto sub = c->pnl("DU111");
  // Profit and loss needs server version 127, so of the tested versions 100 ends here with
  // Unsupported.
  if (sv() < 127) {
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().code(), TwsErrorCode::Unsupported);
    return;
  }
  ASSERT_TRUE(sub) << sub.error().text();
  Fields req = last("92");
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[2], "DU111");
  EXPECT_EQ(req[3], "");
  fake.push(Script{larkspan_testing::pnl(sv(), req[1], "12.5", "100", "-3")});
  auto u = sub->next(2s);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->daily, 12.5);
  EXPECT_EQ(u->unrealized, 100);
  EXPECT_EQ(u->realized, -3);
  // A time-out on next reports silence and leaves the subscription in place: the cancel is still
  // to come when it is released below.
  auto silent = sub->next(20ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code(), TwsErrorCode::TimedOut);
  // Assigning an error destroys the subscription held in the result, and its destruction sends the
  // cancel with the id it was opened under.
  sub = tws_fail(TwsErrorCode::Closed, "released");  // lets go of the subscription
  EXPECT_EQ(last("93"), (Fields{"93", req[1]}));
}

// The welcome supplies 7 as the next valid id. Asking for the next id uses it up, so the order
// placed afterwards gets 8, and the id returned must match the one in the request.
TEST_P(VersionedClientTest, PlaceOrderTakesTheNextIdAndSendsTheVersionsLayout) {
  Script welcome = {Fields{"15", "1", "DU111"}, Fields{"9", "1", "7"}};
  fake.set_welcome(welcome);
  auto c = connect();
  EXPECT_EQ(c->next_order_id(), 7);
  StockOrder o{.symbol = "AAPL",
               .action = Action::Buy,
               .quantity = 25,
               .type = OrderType::Limit,
               .limit_price = 10.5,
               .tif = TimeInForce::Ioc,
               .account = "DU111"};
  EXPECT_EQ(c->place_order(o), 8);
  Fields req = last("3");
  // At 100 a version field sits right after the message number and moves the rest by one: the
  // order id is field 2 there and field 1 at 176 and 200. The totals checked below also catch
  // fields missing or added past those compared one by one.
  const std::size_t shift = sv() < 145 ? 1 : 0;  // the version field before 145
  const std::size_t count = sv() == 100 ? 90 : sv() == 176 ? 115 : 119;
  ASSERT_EQ(req.size(), count);
  EXPECT_EQ(req[1 + shift], "8");
  EXPECT_EQ(req[3 + shift], "AAPL");
  EXPECT_EQ(req[16 + shift], "BUY");
  EXPECT_EQ(req[17 + shift], "25");
  EXPECT_EQ(req[18 + shift], "LMT");
  EXPECT_EQ(req[19 + shift], "10.5");
  EXPECT_EQ(req[21 + shift], "IOC");
  EXPECT_EQ(req[23 + shift], "DU111");
}

// Replies are picked by order id: the status of order 41 is skipped, while the notice for 42 comes
// through in its place between the two statuses.
TEST_P(VersionedClientTest, CancelOrderDeliversThatOrdersReplies) {
  const int v = sv();
  fake.on("4", [v](const Fields&) {
    return Script{larkspan_testing::order_status(v, 41, "Submitted"),  // another order
                  larkspan_testing::order_status(v, 42, "PendingCancel"),
                  larkspan_testing::err_msg(v, 42, 202, "Order Canceled - reason:"),
                  larkspan_testing::order_status(v, 42, "Cancelled", "0", "0")};
  });
  auto c = connect();
  auto replies = c->cancel_order(42);
  ASSERT_TRUE(replies) << replies.error().text();
  auto first = replies->next(2s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(std::get<OrderStatus>(*first).status, "PendingCancel");
  auto notice = replies->next(2s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<ApiNotice>(*notice).code, 202);
  auto done = replies->next(2s);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<OrderStatus>(*done).status, "Cancelled");
  // A final status does not close the replies; the next wait simply runs out. A caller must
  // therefore decide for itself when a cancel is finished.
  auto quiet = replies->next(20ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().code(), TwsErrorCode::TimedOut);
  // The cancel grows with the version: 176 adds an empty field to the layout of 100, and 200 drops
  // the version field and has three fields after the order id.
  Fields want = v == 100   ? Fields{"4", "1", "42"}
                : v == 176 ? Fields{"4", "1", "42", ""}
                           : Fields{"4", "42", "", "", "2147483647"};
  EXPECT_EQ(last("4"), want);
}

// The second sample has no derivatives and no description. Reading its symbol correctly depends on
// the first, variable-length sample having been consumed exactly.
TEST_P(VersionedClientTest, MatchingSymbols) {
  const int v = sv();
  fake.on("81", [v](const Fields& r) {
    larkspan_testing::SampleSpec plain;
    plain.symbol = "AAPX";
    plain.derivatives = {};
    plain.description = "";
    return Script{larkspan_testing::symbol_samples(v, r[1], {larkspan_testing::SampleSpec{}, plain})};
  });
  auto c = connect();
  auto hits = c->matching_symbols("AAP");
  if (v < 108) {
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().code(), TwsErrorCode::Unsupported);
    // The version check comes before sending, so an unsupported search leaves no trace at TWS.
    EXPECT_TRUE(fake.requests("81").empty());
    return;
  }
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].con_id, 265598);
  EXPECT_EQ((*hits)[0].description, v >= 176 ? "APPLE INC" : "");
  EXPECT_EQ((*hits)[1].symbol, "AAPX");
  EXPECT_EQ(last("81")[2], "AAP");
}

// The fake tells the two lookups apart by the symbol in r[4] and answers under the request id in
// r[2]. An unknown contract gets no end message: the error carrying its id has to end the request,
// and its code and text reach the caller.
TEST_P(VersionedClientTest, ContractDetailsAndUnknownContracts) {
  const int v = sv();
  fake.on("9", [v](const Fields& r) {
    if (r[4] == "NOPE")
      return Script{larkspan_testing::err_msg(v, std::stoi(r[2]), 200, "No security definition")};
    larkspan_testing::ContractSpec spec;
    spec.req_id = r[2];
    return Script{larkspan_testing::contract_data(v, spec), Fields{"52", "1", r[2]}};
  });
  auto c = connect();
  auto d = c->contract_details("AAPL");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].contract.con_id, 265598);
  EXPECT_EQ((*d)[0].long_name, "APPLE INC");
  EXPECT_EQ((*d)[0].min_tick, 0.01);
  EXPECT_EQ(last("9").size(), v >= 176 ? 19u : 18u);

  auto none = c->contract_details("NOPE");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), TwsErrorCode::ApiError);
  EXPECT_EQ(none.error().api_code(), 200);
  EXPECT_EQ(none.error().text(), "TWS error 200: No security definition");
}

// ---- Connecting

TEST_F(ClientTest, RefusedConnectionIsItsOwnCategory) {
  // With port 0 in the zeroed address the kernel picks a free port, and getsockname reads back
  // which. Closing the socket leaves a port with no listener, so the connect is refused at once
  // rather than timing out.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // bound once, never listened on
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto c = Client::connect(address, 1, kFast);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), TwsErrorCode::ConnectionRefused);
  EXPECT_EQ(c.error().text(), "cannot connect to " + address + ": connection refused");
}

// Covers a missing, empty, zero, too large (65535 is the highest port) and non-numeric port, an
// empty host, and an IPv6 address without brackets, where the colon before the port is ambiguous.
TEST_F(ClientTest, BadAddressesAreRefusedBeforeConnecting) {
  for (std::string a :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", ":4002", "::1:4002", "127.0.0.1:40x2"}) {
    auto c = Client::connect(a, 1, kFast);
    ASSERT_FALSE(c) << a;
    EXPECT_EQ(c.error().code(), TwsErrorCode::InvalidAddress) << a;
  }
}

TEST_F(ClientTest, SilentHandshakeTimesOut) {
  // An empty script accepts the connection and says nothing, so the wait that runs out is the
  // handshake's and not the TCP connect's.
  fake.set_hello_reply({});
  TwsError e = connect_error(kShortConnect);
  EXPECT_EQ(e.code(), TwsErrorCode::ConnectTimedOut);
  EXPECT_EQ(e.text(), "TWS did not answer the handshake within 300 ms");
}

TEST_F(ClientTest, StartUpFailuresHaveTheirCategories) {
  // Each row holds the answer to the hello, the messages after it and the error expected. 99 and
  // 201 lie just outside the offered 100 to 200. With error 326 followed by a close, the category
  // stays ClosedByPeer while the API code is kept beside it. In the last row the managed accounts
  // arrive without a next order id, so start-up does not complete and times out.
  struct Row {
    Script hello, welcome;
    TwsErrorCode code;
    int api_code;
  } rows[] = {
      {{Drop{}}, {}, TwsErrorCode::ClosedByPeer, 0},
      {{Fields{"99", "t"}}, {}, TwsErrorCode::HandshakeFailed, 0},
      {{Fields{"201", "t"}}, {}, TwsErrorCode::HandshakeFailed, 0},
      {{Fields{"-1", "10.0.0.1:4001"}}, {}, TwsErrorCode::HandshakeFailed, 0},
      {{Fields{"v", "t"}}, {}, TwsErrorCode::HandshakeFailed, 0},
      {{Raw{"\xff\xff\xff\xff"}}, {}, TwsErrorCode::HandshakeFailed, 0},
      {{Fields{"200", "t"}},
       {larkspan_testing::err_msg(200, -1, 326, "Unable to connect as the client id is already in use."),
        Drop{}},
       TwsErrorCode::ClosedByPeer,
       326},
      {{Fields{"200", "t"}}, {Reset{}}, TwsErrorCode::ConnectionReset, 0},
      {{Fields{"200", "t"}}, {Fields{"15", "1", "DU1"}}, TwsErrorCode::ConnectTimedOut, 0},
  };
  for (const auto& row : rows) {
    fake.set_hello_reply(row.hello);
    fake.set_welcome(row.welcome);
    // The short wait is used just for the row that must run out; in the others a short one could
    // hide the expected failure behind a time-out.
    TwsError e = connect_error(row.code == TwsErrorCode::ConnectTimedOut ? kShortConnect : kFast);
    EXPECT_EQ(e.code(), row.code) << e.text();
    EXPECT_EQ(e.api_code(), row.api_code) << e.text();
  }
}

// The error message's layout changes at server version 194 (version field
// dropped, error time added) and at 166 (the reject JSON): versions on both sides.
class ErrorLayoutClientTest : public ClientTest, public ::testing::WithParamInterface<int> {
 protected:
  ErrorLayoutClientTest() : ClientTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(ServerVersions, ErrorLayoutClientTest, ::testing::Values(176, 188, 200));

// A close during start-up quotes TWS's last error, never an informational notice.
TEST_P(ErrorLayoutClientTest, RejectionAtStartUpNamesTwsMessage) {
  const Fields in_use = larkspan_testing::err_msg(sv(), -1, 326, "Unable to connect as the client id is already in use.");
  const Fields farm_ok = larkspan_testing::err_msg(sv(), -1, 2158, "Sec-def data farm connection is OK:secdefnj");
  const Fields warning = larkspan_testing::err_msg(sv(), -1, 399, "Order Message: a warning");
  const std::string quoted =
      "TWS closed the connection during start-up (last message: TWS error 326: Unable to connect as the client "
      "id is already in use.)";
  // In the second row the later notices 2158 and 399 must not displace error 326 as the message
  // quoted. In the third a notice is all there was, so the text ends without a quotation.
  struct Row {
    Script welcome;
    std::string want;
  } rows[] = {
      {{in_use, Drop{}}, quoted},
      {{in_use, farm_ok, warning, Drop{}}, quoted},
      {{farm_ok, Drop{}}, "TWS closed the connection during start-up"},
  };
  for (const auto& r : rows) {
    fake.set_welcome(r.welcome);
    EXPECT_EQ(connect_error().text(), r.want);
  }
}

// The first frame is a notice that begins with "4". Taken for the version answer it would lie
// below the minimum of 100 and fail the handshake; it is passed over and the next frame gives 200.
TEST_F(ClientTest, FramesBeforeTheVersionAnswerAreSkipped) {
  fake.set_hello_reply({Fields{"4", "2", "-1", "2104", "x"}, Fields{"200", "20250101 12:00:00 EST"}});
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server_version(), 200);
}

// ---- Failures after start-up

TEST_F(ClientTest, SilentTwsTimesOutAndTheCancelStillGoesOut) {
  auto c = connect(kShortRequests);
  auto p = c->positions();
  // A request that collects rows succeeds even when it runs out of time, with the reason in
  // cut_short, so that rows already received are not lost. The three calls further down have no
  // such partial form and return the error itself.
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->cut_short);
  EXPECT_EQ(p->cut_short->code(), TwsErrorCode::TimedOut);
  EXPECT_EQ(p->cut_short->text(), "TWS sent no reply to the positions request within 300 ms");
  EXPECT_EQ(last("64"), (Fields{"64", "1"}));
  for (auto e :
       {c->managed_accounts().error(), c->matching_symbols("A").error(), c->contract_details("A").error()})
    EXPECT_EQ(e.code(), TwsErrorCode::TimedOut) << e.text();
}

// Silence is not health: a quiet TWS is asked the time, and one that no
// longer answers is a lost connection, which ends every waiting request.
TEST_F(ClientTest, AQuietTwsIsProbedAndASilentOneIsLost) {
  ClientOptions o = kFast;
  o.quiet_before_probe = 100ms;
  o.probe_reply = 500ms;
  auto c = connect(o);
  // The fake answers the probe until its script is replaced below. A second probe shows that the
  // first answer was accepted and a new quiet stretch began.
  ASSERT_TRUE(fake.wait_for("49", 2)) << "probed at each quiet stretch";
  EXPECT_EQ(fake.requests("49").front(), (Fields{"49", "1"}));
  EXPECT_FALSE(c->lost()) << "a TWS that answers is live";
  // From here neither the probe nor the positions request gets an answer. The loss is due after
  // 100 ms of quiet plus 500 ms for the reply, the 600 ms in the text, well before the request's
  // own 2 s; the 1500 ms limit tells the two apart.
  fake.on("49", Script{});
  fake.on("61", Script{});
  const auto asked = Clock::now();
  auto p = c->positions();  // waits, with a request time-out of 2 s
  EXPECT_LT(Clock::now() - asked, 1500ms);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->cut_short);
  const std::string why = "TWS sent nothing for 600 ms, not even the answer to a probe";
  EXPECT_EQ(p->cut_short->text(), why);
  ASSERT_TRUE(c->lost());
  EXPECT_EQ(c->lost()->text(), why);
  EXPECT_TRUE(c->lost()->is_connection_lost());
}

// The host-name lookup has a deadline of its own: one that hangs ends the
// connect after it, with the name in the text.
TEST_F(ClientTest, AHostNameLookupThatHangsEndsAtItsDeadline) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership, because a lookup that hangs can outlive the connect that started it. The
  // resolver holds its own reference, so the mutex stays valid for as long as the lookup may be
  // blocked on it.
  auto gate = std::make_shared<Gate>();
  ClientOptions o = kFast;
  o.name_lookup_timeout = 200ms;
  // The name stands for the fake's loopback address, once the gate is open.
  o.resolver = [gate](const std::string&, const std::string& port, const addrinfo& hints, addrinfo** found) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return ::getaddrinfo("127.0.0.1", port.c_str(), &hints, found);
  };
  const std::string port = fake.address().substr(fake.address().rfind(':') + 1);
  const auto asked = Clock::now();
  auto hung = Client::connect("tws.test:" + port, 1, o);
  // The bound lies above the 200 ms lookup deadline and below the 2000 ms connect time-out, so it
  // shows which of the two ended the call.
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(),
            "cannot connect to tws.test:" + port + ": the lookup of host name 'tws.test' took longer than 200 ms");
  {
    std::lock_guard lock(gate->mu);
    // Set under the mutex, so that a lookup about to wait cannot miss it. The lookup left over
    // from the first connect can then finish, and the second connect passes straight through.
    gate->open = true;
  }
  gate->cv.notify_all();
  auto c = Client::connect("tws.test:" + port, 1, o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->server_version(), 200);
}

// The row received before the close is kept, and the cause of the loss stays with the client:
// later calls, orders included, fail with the same ClosedByPeer.
TEST_F(ClientTest, DroppedConnectionKeepsRowsAndSticks) {
  fake.on("61", Script{larkspan_testing::position("DU1", 1, "A", "1", "2"), Drop{}});
  auto c = connect();
  auto p = c->positions();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rows.size(), 1u);
  ASSERT_TRUE(p->cut_short);
  EXPECT_EQ(p->cut_short->code(), TwsErrorCode::ClosedByPeer);
  auto later = c->managed_accounts();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code(), TwsErrorCode::ClosedByPeer);
  EXPECT_TRUE(later.error().is_connection_lost());
  auto order = c->place_order(small_order());
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().code(), TwsErrorCode::ClosedByPeer);
}

TEST_F(ClientTest, ResetEndsEveryWaiter) {
  auto c = connect();
  auto pnl = c->pnl("DU111");
  ASSERT_TRUE(pnl);
  OrderUpdates updates = c->order_updates();
  fake.push({Reset{}});
  auto u = pnl->next(2s);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().code(), TwsErrorCode::ConnectionReset);
  // The queue learns of it too, a moment later at most.
  auto q = updates.try_next();
  // The subscription and the queue learn of the loss separately, so the queue is polled for up to
  // about 500 ms (100 times 5 ms). An empty queue still counts as a success and keeps the loop
  // going.
  for (int i = 0; i < 100 && q; ++i) {
    std::this_thread::sleep_for(5ms);
    q = updates.try_next();
  }
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code(), TwsErrorCode::ConnectionReset);
}

TEST_F(ClientTest, CorruptStreamEndsTheConnection) {
  auto c = connect();
  // These four bytes are a frame length of 2147483647. With the length unusable there is no
  // telling where the next message starts, so the whole connection has to end. The accounts reply
  // is scripted so that silence cannot be the reason for the failure.
  fake.push({Raw{"\x7f\xff\xff\xff"}});
  fake.on("17", Script{Fields{"15", "1", "DU1"}});
  auto a = c->managed_accounts();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code(), TwsErrorCode::ProtocolError);
}

TEST_F(ClientTest, UndecodableReplyEndsOnlyItsRequest) {
  // The row stops after the account, but its id is readable and its frame is complete. The failure
  // can thus be pinned on this one request, and the stream continues at the next frame.
  fake.on("62", [](const Fields& r) { return Script{Fields{"63", "1", r[2], "DU1"}}; });  // cut short
  fake.on("17", Script{Fields{"15", "1", "DU1"}});
  auto c = connect();
  auto s = c->account_summary("All", kTags);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->cut_short);
  EXPECT_EQ(s->cut_short->code(), TwsErrorCode::ProtocolError);
  EXPECT_TRUE(c->managed_accounts()) << "the connection goes on";
}

// Both messages carry the request's id, so the code decides: after warning 2137 the row is still
// collected, while 322 ends the request with that row kept and the code reported.
TEST_F(ClientTest, ErrorsForARequestEndItWarningsDoNot) {
  fake.on("62", [](const Fields& r) {
    int id = std::stoi(r[2]);
    return Script{
        larkspan_testing::err_msg(200, id, 2137, "a warning about the request"),
        Fields{"63", "1", r[2], "DU1", "BuyingPower", "5", "USD"},
        larkspan_testing::err_msg(200, id, 322, "Maximum number of account summary requests exceeded")};
  });
  auto c = connect();
  auto s = c->account_summary("All", kTags);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows.size(), 1u);
  ASSERT_TRUE(s->cut_short);
  EXPECT_EQ(s->cut_short->code(), TwsErrorCode::ApiError);
  EXPECT_EQ(s->cut_short->api_code(), 322);
}

// TWS wants a second between two symbol searches: the second waits its turn and
// still gets its own answer.
TEST_F(ClientTest, SymbolSearchesAreSpaced) {
  fake.on("81", [](const Fields& r) {
    larkspan_testing::SampleSpec hit;
    hit.symbol = r[2];
    return Script{larkspan_testing::symbol_samples(200, r[1], {hit})};
  });
  ClientOptions options = kFast;
  options.symbol_search_spacing = 300ms;
  auto c = connect(options);
  std::vector<std::string> got(3);
  {
    // The inner scope joins the threads before the results are read. Each thread writes its own
    // element of a vector that does not grow, so no lock is needed.
    std::vector<std::jthread> searches;
    for (int i = 0; i < 3; ++i)
      searches.emplace_back([&, i] {
        auto hits = c->matching_symbols("S" + std::to_string(i));
        got[static_cast<std::size_t>(i)] = hits && hits->size() == 1 ? (*hits)[0].symbol : "failed";
      });
  }
  EXPECT_EQ(got, (std::vector<std::string>{"S0", "S1", "S2"}));
  auto at = fake.arrivals("81");
  ASSERT_EQ(at.size(), 3u);
  std::sort(at.begin(), at.end());
  // The times are taken where the requests arrive, not where they are sent, hence 10 ms of
  // tolerance on the 300 ms.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 290ms) << i;
}

// A search waiting its turn holds nobody up: it ends at once when the
// connection is lost, and when its turn would come after its own request
// time-out, at that time-out, without going out.
TEST_F(ClientTest, ASearchWaitingItsTurnEndsWithTheConnectionOrItsTimeOut) {
  fake.on("81", [](const Fields& r) { return Script{larkspan_testing::symbol_samples(200, r[1], {})}; });
  ClientOptions options = kFast;
  options.symbol_search_spacing = 1000ms;
  {
    auto c = connect(options);
    // This search goes out at once and starts the 1000 ms spacing, so the three that follow have
    // to queue.
    ASSERT_TRUE(c->matching_symbols("FIRST"));
    // The results start as successes, so one that was not written by its thread fails the check
    // below.
    std::vector<TwsResult<std::vector<SymbolSample>>> waited(3, std::vector<SymbolSample>{});
    std::vector<Clock::time_point> ended(3);
    Clock::time_point dropped;
    {
      std::vector<std::jthread> searches;
      for (std::size_t i = 0; i < 3; ++i)
        searches.emplace_back([&, i] {
          waited[i] = c->matching_symbols("Q");
          ended[i] = Clock::now();
        });
      std::this_thread::sleep_for(50ms);  // all three are waiting their turn
      dropped = Clock::now();
      fake.push({Drop{}});
    }
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_FALSE(waited[i]) << i;
      EXPECT_EQ(waited[i].error().code(), TwsErrorCode::ClosedByPeer) << waited[i].error().text();
      // The earliest turn would come about a second after the first search. Ending within 500 ms
      // of the drop shows that the waiters were woken by the loss and did not sleep until their
      // turn.
      EXPECT_LT(ended[i] - dropped, 500ms) << i;
    }
    EXPECT_EQ(fake.requests("81").size(), 1u);
  }

  // The time-out is now shorter than the spacing, so a second search cannot get its turn in time.
  // The new client's first search is not held back by the one sent on the earlier connection.
  options.request_timeout = 300ms;
  auto c = connect(options);
  ASSERT_TRUE(c->matching_symbols("FIRST"));
  const auto asked = Clock::now();
  auto second = c->matching_symbols("SECOND");
  const auto waited = Clock::now() - asked;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), TwsErrorCode::TimedOut);
  EXPECT_EQ(second.error().text(), "the symbol search could not go out within 300 ms: searches go out 1000 ms apart");
  EXPECT_GE(waited, 290ms);
  // The call must last its full 300 ms, but end before the turn that would come at about 1000 ms.
  EXPECT_LT(waited, 900ms);
  // The fake's record spans both connections: the two requests are the "FIRST" of each client.
  EXPECT_EQ(fake.requests("81").size(), 2u) << "the second never went out";
}

TEST_F(ClientTest, MessagesSplitAcrossReadsAreReassembled) {
  auto c = connect();
  auto pnl = c->pnl("DU111");
  ASSERT_TRUE(pnl);
  std::string id = last("92")[1];
  std::string payload = "94\0"s + id + "\0"s + "1.5\0"s + "2\0"s + "3\0"s;
  // The frame length is four bytes, high byte first; the payload is short enough for three zeros
  // and one byte to hold it.
  std::string framed = std::string("\0\0\0", 3) + static_cast<char>(payload.size()) + payload;
  std::string two = framed + framed;
  // The cuts fall inside the first frame's length and one byte into the second frame's payload.
  // With a ten-digit id the payload has 22 bytes and a frame 26, so the 52 bytes are cut at 3 and
  // at 31. The delays make it likely that the pieces arrive in separate reads.
  fake.push({Raw{two.substr(0, 3)}, Delay{20ms}, Raw{two.substr(3, framed.size() + 2)}, Delay{20ms},
             Raw{two.substr(framed.size() + 5)}});
  for (int i = 0; i < 2; ++i) {
    auto u = pnl->next(2s);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->daily, 1.5);
  }
}

// ---- Sharing one client

TEST_F(ClientTest, ConcurrentPositionRequestsNeverShareRows) {
  std::atomic<int> calls{0};
  // Both rows of an answer bear the number of that call, so a mix of two answers shows up as
  // differing accounts. The 30 ms delay leaves time for the other threads to ask while one answer
  // is pending.
  fake.on("61", [&](const Fields&) {
    std::string n = std::to_string(++calls);
    return Script{Delay{30ms}, larkspan_testing::position("DU" + n, 1, "A", "1", "1"),
                  larkspan_testing::position("DU" + n, 2, "B", "1", "1"), Fields{"62", "1"}};
  });
  auto c = connect();
  std::vector<Rows<PositionRow>> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&c, &r] { r = c->positions().value(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].account, r.rows[1].account) << "rows of two requests mixed";
  }
  // Each request was cancelled before the next one went out.
  ASSERT_TRUE(fake.wait_for("64", 3));
  std::vector<std::string> order;
  for (const auto& f : fake.requests())
    if (f[0] == "61" || f[0] == "64") order.push_back(f[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"61", "64", "61", "64", "61", "64"}));
}

// Taking an id and writing the order must form one step. If they were separate, a thread holding
// id 6 could write before the one holding 5, and the ids would arrive out of order.
TEST_F(ClientTest, OrdersFromManyThreadsReachTwsWithIncreasingIds) {
  auto c = connect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c] {
      // A failed ASSERT in here leaves just this thread's function; the wait for 40 requests then
      // fails as well.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->place_order(small_order()));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(fake.wait_for("3", 40));
  std::vector<int> ids;
  for (const auto& f : fake.requests("3")) ids.push_back(std::stoi(f[1]));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id was used twice";
  EXPECT_EQ(ids.front(), 1);
}

// Subscriptions must not keep the connection alive: dropping the test's reference has to close the
// socket even though a subscription and an order queue still exist, and both must then report
// Closed.
TEST_F(ClientTest, ReleaseClosesTheSocketAndEndsSubscriptions) {
  auto c = connect();
  auto pnl = c->pnl("DU111");
  ASSERT_TRUE(pnl);
  OrderUpdates updates = c->order_updates();
  std::thread waiter([&] {
    auto u = pnl->next();  // no time-out: only the release ends it
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code(), TwsErrorCode::Closed);
  });
  // Gives the waiter time to block in next, so that the release has to wake it.
  std::this_thread::sleep_for(20ms);
  c.reset();
  // Joined before pnl is assigned below, since the waiter uses the same subscription.
  waiter.join();
  EXPECT_TRUE(fake.wait_closed());
  auto q = updates.try_next();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code(), TwsErrorCode::Closed);
  pnl = tws_fail(TwsErrorCode::Closed, "released");  // no cancel on a closed connection
  EXPECT_TRUE(fake.requests("93").empty());
}

}  // namespace
}  // namespace larkspan_core::ibkr::tws
