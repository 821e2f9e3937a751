/*
 * Feeds order rows, statuses and notices to an order book and checks which orders it then lists
 * for an account, and with which status. `apply` takes one message plus the current account and
 * answers the change, or nothing if the message changes no visible order. The book needs no
 * connection, so the sequence of calls is the whole input.
 */
#include "ibkr/order_book.h"

#include <gtest/gtest.h>

namespace larkspan_core::ibkr {
namespace {

tws::OpenOrder row(std::int32_t id, std::string account, std::string symbol = "AAPL") {
  tws::OpenOrder o;
  o.order_id = id;
  o.account = std::move(account);
  o.contract.symbol = std::move(symbol);
  o.order_type = "LMT";
  o.limit_price = 10;
  o.total_quantity = 100;
  o.status = "Submitted";
  return o;
}
tws::OrderStatus status(std::int32_t id, std::string word) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(word);
  s.remaining = 100;
  return s;
}
tws::ApiNotice notice(std::int32_t id, int code, std::string text) {
  tws::ApiNotice n;
  n.id = id;
  n.code = code;
  n.text = std::move(text);
  return n;
}
// Renders each order as id and status, such as "8 WORKING", so one comparison covers both the
// sequence and the statuses.
std::vector<std::string> statuses(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(*o.order_id + " " + o.status.value_or(""));
  return out;
}

TEST(OrderBookTest, ListsEachAccountsOrdersInTheOrderTwsToldOfThem) {
  OrderBook book;
  tws::StockOrder placed;
  placed.symbol = "MSFT";
  placed.account = "DU1";
  book.placed(5, placed);  // TWS has said nothing of it yet: not shown
  EXPECT_FALSE(book.apply(status(9, "PreSubmitted"), "DU1")) << "a status before its row shows nothing";
  EXPECT_EQ(book.apply(row(8, "DU1"), "DU1")->account, "DU1");
  EXPECT_EQ(book.apply(row(7, "DU2"), "DU1")->account, "DU2");
  // An order without an account belongs to the account current when it came.
  EXPECT_EQ(book.apply(row(6, ""), "DU1")->account, "DU1");
  // The row itself says Submitted, yet 9 is listed as PENDING below: the PreSubmitted status that
  // came earlier was kept and wins over the row.
  EXPECT_EQ(book.apply(row(9, "DU1"), "DU2")->account, "DU1");
  // No row for 5 ever arrives. This status makes the placed order visible, with the account and
  // symbol it was placed with.
  EXPECT_EQ(book.apply(status(5, "Submitted"), "DU1")->account, "DU1");
  EXPECT_FALSE(book.apply(notice(12, 201, "unknown order"), "DU1"));

  // Orders stand where they first became visible: 9 follows 8 and 6 although its status came
  // before either, and 5 is last although it was placed first.
  EXPECT_EQ(statuses(book.orders_of("DU1")),
            (std::vector<std::string>{"8 WORKING", "6 WORKING", "9 PENDING", "5 WORKING"}));
  EXPECT_EQ(statuses(book.orders_of("DU2")), std::vector<std::string>{"7 WORKING"});
  const auto du1 = book.orders_of("DU1");
  EXPECT_EQ(du1[3].instrument, "MSFT") << "built from the order placed";
  EXPECT_EQ(du1[1].account, "") << "the order keeps what TWS sent";
}

TEST(OrderBookTest, ACancelNoticeHoldsUntilTheNextStatus) {
  OrderBook book;
  ASSERT_TRUE(book.apply(row(3, "DU1"), "DU1"));
  auto change = book.apply(notice(3, 202, "Order Canceled - reason:"), "DU1");
  ASSERT_TRUE(change);
  // Code 202 reports a cancel and not a rejection, so it changes the status without giving a
  // reason.
  EXPECT_FALSE(change->rejection);
  EXPECT_EQ(statuses(book.orders_of("DU1")), std::vector<std::string>{"3 CANCELLED"});
  ASSERT_TRUE(book.apply(status(3, "Cancelled"), "DU1"));
  EXPECT_EQ(statuses(book.orders_of("DU1")), std::vector<std::string>{"3 CANCELLED"});
  // A rejection sticks: the statuses that follow it do not undo it.
  auto rejected = book.apply(notice(3, 201, "Order rejected - reason:x"), "DU1");
  ASSERT_TRUE(rejected && rejected->rejection);
  // Inactive is applied and answers a change, but the status stays REJECTED and the reason is
  // kept.
  ASSERT_TRUE(book.apply(status(3, "Inactive"), "DU1"));
  const auto orders = book.orders_of("DU1");
  EXPECT_EQ(statuses(orders), std::vector<std::string>{"3 REJECTED"});
  EXPECT_EQ(orders[0].reject_reason, "Order rejected - reason:x");
}

}  // namespace
}  // namespace larkspan_core::ibkr
