/*
 * Runs the fetches of positions, account summary and open orders against a scripted TWS, and
 * checks the values they build as well as the errors they give. A test first registers the reply
 * to a request under its message id with `fake.on`, then connects a client and calls one fetch. A
 * script that ends with its end marker ("62" for positions, "64" for the summary, "53" for open
 * orders) completes the answer, while one that ends in `Drop` or an error must fail the whole
 * fetch. Failures are also checked on stderr, where a failed fetch of positions or open orders
 * leaves one line.
 */
#include "ibkr/fetch.h"

#include <gtest/gtest.h>

#include "adapter_support.h"

namespace larkspan_core::ibkr {
namespace {

using namespace test_support;

class FetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<tws::Client> client() {
    // Three seconds bound both the connect and each request, so a script without an end marker
    // ends in an error instead of hanging the test.
    auto c = tws::Client::connect(fake.address(), 5, tws::ClientOptions{.connect_timeout = 3000ms,
                                                                         .request_timeout = 3000ms});
    // A throw, because gtest's ASSERT macros only work in functions that return void; gtest
    // reports the exception as a failure of the test.
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  // A summary row for the request `r`.
  static Fields row(const Fields& r, const std::string& account, const std::string& tag,
                    const std::string& value, const std::string& currency = "USD") {
    // The third field of the request is its id, echoed here so that the client can match the row
    // to the request it sent.
    return Fields{"63", "1", r[2], account, tag, value, currency};
  }

  // Message builders that take a server version must be given this same 200, since the layout of
  // some messages depends on it.
  FakeTws fake{200};
};

TEST_F(FetchTest, PositionsOfOneAccountWithoutZeroRows) {
  // Of five rows two survive: DU2 is another account, ZERO has no quantity, and "du1" differs from
  // "DU1" because account names are compared with their case.
  fake.on("61", Script{position("DU1", 756, "MSFT", "-100", "12.5"), position("DU2", 8314, "IBM", "5", "130"),
                       position("DU1", 9, "ZERO", "0", "1"), position("du1", 10, "CASE", "1", "1"),
                       position("DU1", 11, "IBM", "3", "2"), Fields{"62", "1"}});
  auto c = client();
  StderrCapture err;
  auto fetched = fetch_positions(*c, "DU1");
  ASSERT_TRUE(fetched) << fetched.error().text();
  auto& p = *fetched;
  ASSERT_EQ(p.size(), 2u);
  // The uid joins account and contract id, so the same contract held in two accounts gets two
  // uids.
  EXPECT_EQ(p[0].uid, "DU1-756");
  EXPECT_EQ(p[0].quantity, -100);
  // 100 × 12.5 = 1250: the cost stays positive although the short position's quantity is negative.
  EXPECT_EQ(p[0].cost, 1250);
  EXPECT_EQ(p[1].symbol, "IBM");
  EXPECT_TRUE(fake.wait_for("64"));  // the positions subscription is cancelled
  EXPECT_TRUE(err.lines().empty());
}

// A list cut short is no list: the rows before the cut would replace the whole view.
TEST_F(FetchTest, PositionsCutShortOrLostAreErrors) {
  // One good row arrives before the close, so an answer of one position would show that the
  // missing end marker went unnoticed.
  fake.on("61", Script{position("DU1", 1, "A", "1", "2"), Drop{}});
  auto c = client();
  StderrCapture err;
  for (int i = 0; i < 2; ++i) {  // cut short, then on the lost connection
    auto p = fetch_positions(*c, "DU1");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "TWS closed the connection");
  }
  // Both passes log the same line, so the fetch on the connection already lost is reported like
  // the first.
  EXPECT_EQ(err.lines(), std::vector<std::string>(2, "[ibkr] failed to fetch positions: TWS closed the connection"));
}

// A row that cannot be read is no row: dropping it would show the account
// without that position, and a quantity TWS left unset is no quantity.
TEST_F(FetchTest, UnreadablePositionRowsFailTheFetch) {
  // 1.7976931348623157E308 is the largest double, which TWS sends for a figure it has not set;
  // 1e999 is beyond the range of a double and stands for infinity. The contract id case spells out
  // its fields because `position` is otherwise given the id as a number.
  struct Bad {
    const char* what;
    Fields row;
  } bad[] = {
      {"quantity abc", position("DU1", 1, "A", "abc", "2")},
      {"average cost abc", position("DU1", 1, "A", "3", "abc")},
      {"contract id abc", Fields{"61", "3", "DU1", "abc", "A", "STK", "", "0", "", "", "NASDAQ", "USD", "A", "NMS",
                                 "3", "2"}},
      {"quantity left unset", position("DU1", 1, "A", "1.7976931348623157E308", "2")},
      {"quantity empty", position("DU1", 1, "A", "", "2")},
      {"quantity infinite", position("DU1", 1, "A", "1e999", "2")},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // The readable row for B comes first: a fetch that merely skipped the bad row would answer 1
    // position and land in the failure branch below.
    fake.on("61", Script{position("DU1", 2, "B", "5", "1"), b.row, Fields{"62", "1"}});
    auto c = client();  // a fresh one: the cut request's tail is not the next one's
    StderrCapture err;
    auto p = fetch_positions(*c, "DU1");
    if (p) {
      // Records the failure and goes on to the next case, where an ASSERT would end the test and
      // leave the remaining rows untried.
      ADD_FAILURE() << "answered " << p->size() << " positions";
      continue;
    }
    EXPECT_TRUE(p.error().text().starts_with("malformed position message from TWS")) << p.error().text();
    EXPECT_EQ(err.lines().size(), 1u);
    EXPECT_FALSE(c->lost()) << "the connection goes on";
  }
}

TEST_F(FetchTest, AccountSummaryFiguresOfOneAccount) {
  // A function rather than a fixed script, because every row and the end marker must carry the id
  // of the request being answered. The DU2 row comes after DU1's, so a fetch that ignored the
  // account would overwrite 100000.5 with 1.
  fake.on("62", [](const Fields& r) {
    return Script{row(r, "DU1", "AccountType", "INDIVIDUAL", ""),
                  row(r, "DU1", "NetLiquidation", "100000.5"),
                  row(r, "DU1", "AvailableFunds", "5000"),
                  row(r, "DU1", "EquityWithLoanValue", "99000"),
                  row(r, "DU1", "InitMarginReq", "10"),
                  row(r, "DU1", "MaintMarginReq", "8"),
                  row(r, "DU1", "TotalCashValue", "4000"),
                  row(r, "DU1", "BuyingPower", "20000"),
                  row(r, "DU1", "UnrealizedPnL", "-7", "BASE"),
                  row(r, "DU1", "RealizedPnL", "10", "BASE"),
                  row(r, "DU1", "RealizedPnL", "12", "USD"),
                  row(r, "DU2", "NetLiquidation", "1"),
                  Fields{"64", "1", r[2]}};
  });
  auto c = client();
  auto fetched = fetch_account_summary(*c, "DU1");
  ASSERT_TRUE(fetched) << fetched.error().text();
  auto& m = *fetched;
  ASSERT_TRUE(m);
  // The whole struct is compared, so a figure not set here must also be left at its default by the
  // fetch.
  AccountMetrics want;
  want.available_funds = 5000;
  want.open_pl = -7;
  want.equity = 99000;
  want.initial_margin = 10;
  want.maintenance_margin = 8;
  want.net_liquidation = 100000.5;
  want.cash_without_loan = 4000;
  want.stock_buying_power = 20000;
  want.day_closed_pl = 12;  // the last currency's row wins
  EXPECT_EQ(*m, want);
  ASSERT_TRUE(fake.wait_for("62"));
  Fields req = fake.requests("62").back();
  ASSERT_EQ(req.size(), 5u);
  // The request asks for all accounts, which is why rows of DU2 can arrive and the choice of DU1
  // has to be made on the client's side.
  EXPECT_EQ(req[3], "All");
  EXPECT_EQ(req[4], kAccountSummaryTags);
  EXPECT_TRUE(fake.wait_for("63"));  // cancelled at the end
}

TEST_F(FetchTest, AccountSummaryWithoutUsableRows) {
  // The fetch can succeed without figures: `want` is empty when no row of DU1 gives a usable
  // number, which is distinct from an error.
  struct Row {
    std::vector<std::pair<std::string, std::string>> rows;  // tag, value of DU1 rows
    std::optional<AccountMetrics> want;
  };
  AccountMetrics buying;
  buying.stock_buying_power = 5;
  const Row rows[] = {
      {{}, std::nullopt},
      {{{"AccountType", "INDIVIDUAL"}}, std::nullopt},
      {{{"BuyingPower", "5"}}, buying},
      // TWS's unset figure is no figure.
      {{{"UnrealizedPnL", "1.7976931348623157E308"}, {"BuyingPower", "5"}}, buying},
      {{{"RealizedPnL", "-1.7976931348623157E308"}}, std::nullopt},
  };
  auto c = client();
  for (const auto& r : rows) {
    fake.on("62", [&r](const Fields& req) {
      // Each reply opens with a row of another account, so even the case without DU1 rows is not
      // an empty reply.
      Script s{row(req, "DU2", "NetLiquidation", "1")};
      for (const auto& [tag, value] : r.rows) s.push_back(row(req, "DU1", tag, value));
      s.push_back(Fields{"64", "1", req[2]});
      return s;
    });
    auto m = fetch_account_summary(*c, "DU1");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, r.want);
  }
  // Rows then an error for the request: no figures at all, since some would be missing.
  fake.on("62", [](const Fields& req) {
    // The error carries the request's own id, which ties it to this fetch; the BuyingPower row
    // already received is discarded with it.
    return Script{row(req, "DU1", "BuyingPower", "5"),
                  err_msg(200, std::stoi(req[2]), 322, "Maximum number of account summary requests exceeded")};
  });
  auto cut = fetch_account_summary(*c, "DU1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "TWS error 322: Maximum number of account summary requests exceeded");
}

TEST_F(FetchTest, OpenOrdersWithTheStatusesThatCameBefore) {
  const int v = 200;
  OpenOrderSpec seven;  // order 7 of DU111
  OpenOrderSpec eight;
  eight.order_id = "8";
  eight.account = "DU222";
  eight.status = "PreSubmitted";
  OpenOrderSpec negative;
  negative.order_id = "-5";
  // The order of this script is the point of the test. The status of 7 precedes its row and is
  // merged into it, the status of 8 follows its row and is not, and the notice 399 in between must
  // not end the fetch.
  fake.on("16", Script{order_status(v, 7, "Filled", "100", "0", "150.2"),
                       open_order(v, seven), open_order(v, eight),
                       order_status(v, 8, "Submitted", "0", "100"),
                       err_msg(v, 8, 399, "Order message"),
                       open_order(v, negative), Fields{"53", "1"}});
  auto c = client();
  auto fetched = fetch_open_orders(*c);
  ASSERT_TRUE(fetched) << fetched.error().text();
  auto& orders = *fetched;
  // Orders of DU111 and DU222 are both returned: this fetch takes no account, so choosing one is
  // left to the caller.
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].order_id, "7");
  // The earlier status message wins over the status in the order's own row, and brings the
  // quantities and average price with it.
  EXPECT_EQ(orders[0].status, "FILLED");
  EXPECT_EQ(orders[0].filled_quantity, 100);
  EXPECT_EQ(orders[0].remaining_quantity, 0);
  EXPECT_EQ(orders[0].average_price, 150.2);
  EXPECT_EQ(orders[0].account, "DU111");
  // The status of 8 came after its row: the order state's status, no quantities.
  EXPECT_EQ(orders[1].status, "PENDING");
  EXPECT_FALSE(orders[1].filled_quantity);
  EXPECT_EQ(orders[1].account, "DU222");
  // Negative order ids are valid and keep their sign in the text.
  EXPECT_EQ(orders[2].order_chain_id, "-5");
}

TEST_F(FetchTest, OpenOrdersCutShortOrLostAreErrors) {
  // As with positions, one complete row precedes the close, so a partial list would be visible as
  // a success.
  fake.on("16", Script{open_order(200, OpenOrderSpec{}), Drop{}});
  auto c = client();
  StderrCapture err;
  for (int i = 0; i < 2; ++i) {  // cut short, then on the lost connection
    auto orders = fetch_open_orders(*c);
    ASSERT_FALSE(orders);
    EXPECT_EQ(orders.error().text(), "TWS closed the connection");
  }
  EXPECT_EQ(err.lines(),
            std::vector<std::string>(2, "[ibkr] failed to fetch open orders: TWS closed the connection"));
}

}  // namespace
}  // namespace larkspan_core::ibkr
