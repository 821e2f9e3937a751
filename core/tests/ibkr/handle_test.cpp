/*
 * Drives a broker handle from an open session against the fake TWS, through orders, cancels,
 * lookups, account switches and disconnects. Tests script the reply to a message id, call the
 * handle, and compare both the answer and the fields the fake received. The session keeps state
 * between calls, such as the next order id, the current account and whether the connection is up,
 * so the order of calls within a test matters. Error texts begin with "config error" for input the
 * handle refuses and "IBKR error" for failures of TWS or the connection.
 */
#include "ibkr/handle.h"

#include <gtest/gtest.h>

#include "adapter_support.h"

namespace larkspan_core::ibkr {
namespace {

using namespace test_support;

OrderRequest order(std::string_view side, std::string_view type, double quantity, std::optional<double> limit,
                   std::string_view tif) {
  OrderRequest o;
  o.symbol = "AAPL";
  o.side = parse_order_side(side).value();
  o.order_type = parse_order_type(type).value();
  o.quantity = quantity;
  o.limit_price = limit;
  o.tif = parse_tif(tif).value();
  return o;
}

// The constructor scripts the welcome before `SetUp` opens the session, so each test starts with
// the accounts DU111 and DU222, DU111 being current, and 7 as the next order id.
class HandleTest : public AdapterTest {
 protected:
  explicit HandleTest(int sv = 200) : AdapterTest(sv) {
    fake.set_welcome({Fields{"15", "1", "DU111,DU222"}, Fields{"9", "1", "7"}});
  }
  void SetUp() override { s = session(); }
  BrokerHandle& handle() { return *s.handle; }
  // Folds success and failure into one string, so a table row needs a single expected text for
  // either outcome.
  std::string text(const Result<std::string>& r) { return r ? *r : r.error().text(); }

  // A member of the derived fixture, hence destroyed before the base class and the fake it is
  // connected to.
  BrokerSession s;
};

TEST_F(HandleTest, PlaceOrderSendsAStockOrderUnderTheNextId) {
  struct Row {
    OrderRequest request;
    std::string action, type, limit, tif;
  } rows[] = {
      {order("BUY", "LIMIT", 25, 10.5, "GTC"), "BUY", "LMT", "10.5", "GTC"},
      {order("BUY", "MARKET", 3, 9.0, "IOC"), "BUY", "MKT", "", "IOC"},  // no limit price on a market order
      {order("SELL", "MARKET", 1.5, std::nullopt, "DAY"), "SELL", "MKT", "", "DAY"},
      {order("SELL", "LIMIT", 2, 1.25, "DAY"), "SELL", "LMT", "1.25", "DAY"},
  };
  // Follows the id the handle should use: the welcome gave 7, and each order sent takes the next
  // one, up to 10 for the fourth row.
  int id = 7;
  for (const auto& r : rows) {
    EXPECT_EQ(text(handle().place_order(r.request)), "Order " + std::to_string(id) + " submitted");
    // `id - 6` is the number of orders sent so far: 1 for id 7, 4 for id 10. It keeps the check
    // from reading the previous order's message.
    Fields f = last("3", static_cast<std::size_t>(id - 6));
    ASSERT_EQ(f.size(), 119u);
    EXPECT_EQ(f[1], std::to_string(id));
    EXPECT_EQ((Fields{f[3], f[4], f[9], f[11]}), (Fields{"AAPL", "STK", "SMART", "USD"}));
    EXPECT_EQ(f[16], r.action);
    EXPECT_EQ(f[18], r.type);
    EXPECT_EQ(f[19], r.limit);
    EXPECT_EQ(f[21], r.tif);
    // The requests name no account, so the order goes to the current one.
    EXPECT_EQ(f[23], "DU111");
    ++id;
  }
  // The third order, for 1.5 shares, goes out with its fraction and is not rounded to a whole
  // number.
  EXPECT_EQ(fake.requests("3")[2][17], "1.5");
}

TEST_F(HandleTest, AnOrderForANamedAccountGoesToThatAccountIfTheLoginManagesIt) {
  OrderRequest named = order("BUY", "MARKET", 1, std::nullopt, "DAY");
  named.account_id = "DU222";
  EXPECT_EQ(text(handle().place_order(named)), "Order 7 submitted");
  EXPECT_EQ(last("3").at(23), "DU222");
  named.account_id = "U999";
  EXPECT_EQ(text(handle().place_order(named)),
            "config error: Account U999 is not among the accounts managed by this login (DU111, DU222)");
  // Still one message: the order for U999 was refused before anything reached TWS, rather than
  // falling back to the current account.
  EXPECT_EQ(fake.requests("3").size(), 1u);
}

TEST_F(HandleTest, OrdersRefusedBeforeTheyAreSent) {
  struct Row {
    OrderRequest request;
    std::string want;
  } rows[] = {
      {order("BUY", "LIMIT", 1, std::nullopt, "DAY"), "config error: Limit price required for LIMIT orders"},
      {order("BUY", "STOP_MARKET", 1, 5.0, "DAY"), "config error: Unsupported order type: STOP_MARKET"},
      {order("BUY", "STOP_LIMIT", 1, 5.0, "DAY"), "config error: Unsupported order type: STOP_LIMIT"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text(handle().place_order(r.request)), r.want);
    // The order is placed a second time to read the error's category; a refusal changes nothing,
    // so the repeat is refused alike.
    EXPECT_EQ(handle().place_order(r.request).error().category(), ErrorCategory::BadInput) << r.want;
  }
  auto none = handle().place_order(order("BUY", "MARKET", 0, std::nullopt, "DAY"));
  EXPECT_EQ(text(none), "config error: Failed to place order: the order quantity must be a positive number");
  EXPECT_EQ(none.error().category(), ErrorCategory::BadInput);
  handle().disconnect();
  // Even without a connection the faulty requests get their own error, because input is checked
  // before the connection. Only a valid order, such as the one below, reveals the disconnect.
  for (const auto& r : rows) EXPECT_EQ(text(handle().place_order(r.request)), r.want) << "checked first";
  auto gone = handle().place_order(order("BUY", "MARKET", 1, std::nullopt, "DAY"));
  EXPECT_EQ(text(gone), "IBKR error: IBKR client disconnected");
  EXPECT_EQ(gone.error().category(), ErrorCategory::Network);
  EXPECT_TRUE(fake.requests("3").empty());
}

TEST_F(HandleTest, CancelNeedsAnOrderIdOf32Bits) {
  // The last decimal ids lie one beyond each end of the 32-bit range, 2147483647 and -2147483648.
  // One leading sign is allowed, as "+12" shows in the cancel test below, but a lone or doubled
  // sign is not, nor are spaces or hex.
  for (std::string id : {"12a", " 12", "12 ", "", "+", "-", "+-3", "++1", "2147483648", "-2147483649", "0x10"})
    EXPECT_EQ(text(handle().cancel_order("DU111", id)), "config error: Invalid order ID: " + id);
  EXPECT_TRUE(fake.requests("4").empty());
}

// The handle at server versions on both sides of the error message's change of
// layout (194) and of the cancel's (187, 190, 192).
class HandleVersionTest : public HandleTest, public ::testing::WithParamInterface<int> {
 protected:
  // Hands the parameter to the fixture as server version, so the fake is already at that version
  // when `SetUp` connects.
  HandleVersionTest() : HandleTest(GetParam()) {}
};

// 176 lies below all of these changes, 188 between 187 and 190, and 200 above them all, so each of
// the three cancel layouts expected below is used once.
INSTANTIATE_TEST_SUITE_P(ServerVersions, HandleVersionTest, ::testing::Values(176, 188, 200));

TEST_P(HandleVersionTest, CancelAnswersWhatTwsSaysAboutTheOrder) {
  const int v = sv();
  fake.on("4", [v](const Fields& r) -> Script {
    const int id = std::stoi(r[v < 192 ? 2 : 1]);  // after the version field below 192
    switch (id) {
      case 12:
        // For order 12 neither PendingCancel nor the Cancelled of order 11 may settle the cancel;
        // the notice 202 or the final status of 12 itself does.
        return {order_status(v, 12, "PendingCancel"), err_msg(v, 12, 202, "Order Canceled - reason:"),
                order_status(v, 11, "Cancelled"),  // another order
                order_status(v, 12, "Cancelled", "0", "0")};
      case -3:
        // ApiCancelled counts as cancelled just like Cancelled.
        return {order_status(v, -3, "ApiCancelled", "0", "0")};
      case 22:
        return {err_msg(v, 22, 10147, "OrderId 22 that needs to be cancelled is not found.")};
      case 24:
        // A status can also settle the cancel as a failure: a filled order can no longer be
        // cancelled, so the handle answers at once with an error.
        return {order_status(v, 24, "Filled", "100", "0", "5")};
      case 26:  // TWS's cancel notice alone
        return {err_msg(v, 26, 202, "Order Canceled - reason:")};
      default:
        return {Drop{}};
    }
  });
  // "+12" is normalized when parsed: the answer and the message sent both say 12.
  struct Row {
    std::string id, want;
  } rows[] = {
      {"+12", "Order 12 cancelled"},
      {"-3", "Order -3 cancelled"},
      {"22", "IBKR error: Failed to cancel order: TWS error 10147: OrderId 22 that needs to be cancelled is not "
             "found."},
      {"24", "IBKR error: Failed to cancel order: order 24 is already filled"},
      {"26", "Order 26 cancelled"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(handle().cancel_order("DU222", r.id)), r.want);
  // Version 176 expects the first layout, 188 the second with its added fields, and 200 the third,
  // where the version field after the message id is gone.
  const Fields cancel = v < 187   ? Fields{"4", "1", "12", ""}
                        : v < 190 ? Fields{"4", "1", "12", "", "", "", "2147483647"}
                                  : Fields{"4", "12", "", "", "2147483647"};
  EXPECT_EQ(fake.requests("4")[0], cancel);

  // The connection ends before TWS confirms.
  std::string lost = text(handle().cancel_order("DU111", "30"));
  EXPECT_TRUE(lost.starts_with("IBKR error: Failed to cancel order: ")) << lost;
}

// Uses the base fixture because `HandleTest` opens its session in `SetUp`, before the test body
// could shorten the wait.
TEST_F(AdapterTest, UnconfirmedCancelIsAFailure) {
  timings.cancel_confirm = 150ms;
  // PendingCancel only says that the cancel is under way, so the 150 ms run out and the answer is
  // a failure that names the limit.
  fake.on("4", [](const Fields&) { return Script{order_status(200, 5, "PendingCancel")}; });
  auto s = session();
  auto r = s.handle->cancel_order("DU111", "5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "IBKR error: Failed to cancel order: TWS did not confirm the cancel of order 5 within 150 ms");
}

TEST_F(HandleTest, ClosePositionIsNotAnIbkrOperation) {
  EXPECT_EQ(text(handle().close_position("AAPL", "AAPL", "DU111")),
            "config error: Use close_symbol_position for AAPL instead");
}

TEST_F(HandleTest, SymbolSearch) {
  const int v = sv();
  fake.on("81", [v](const Fields& r) -> Script {
    // The second field is the request id to echo and the third the text searched for, which
    // selects the reply.
    if (r[2] == "ZZZZ") return {symbol_samples(v, r[1], {})};
    if (r[2] == "BAD") return {err_msg(v, std::stoi(r[1]), 321, "Error validating request")};
    SampleSpec plain{.con_id = "9", .symbol = "AAPX", .sec_type = "XYZ", .description = ""};
    return {symbol_samples(v, r[1], {SampleSpec{}, plain})};
  });
  auto hits = handle().search_symbol("AAP");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0], (SymbolSuggest{.id = "265598",
                                       .symbol = "AAPL",
                                       .description = "APPLE INC",
                                       .instrument_type = "Stock",
                                       .exchange = "SMART",
                                       .tick_size = std::nullopt}));
  EXPECT_FALSE((*hits)[1].description);
  // A security type without a known name is kept, wrapped as Other("XYZ"), and the hit stays in
  // the list; its empty description becomes no description.
  EXPECT_EQ((*hits)[1].instrument_type, "Other(\"XYZ\")");
  EXPECT_EQ((*hits)[1].exchange, "SMART");
  EXPECT_EQ(last("81")[2], "AAP");

  // No match is a success with an empty list, while an error message from TWS for the same request
  // is a failure.
  auto none = handle().search_symbol("ZZZZ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = handle().search_symbol("BAD");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "IBKR error: Symbol search failed: TWS error 321: Error validating request");
}

TEST_F(HandleTest, InstrumentInfo) {
  const int v = sv();
  fake.on("9", [v](const Fields& r) -> Script {
    const int id = std::stoi(r[2]);
    if (r[4] == "NOPE") return {err_msg(v, id, 200, "No security definition has been found for the request")};
    // Only the end marker, with no contract before it: TWS finished normally but found nothing.
    if (r[4] == "EMPTY") return {Fields{"52", "1", r[2]}};
    if (r[4] == "BAD") return {err_msg(v, id, 321, "Error validating request")};
    ContractSpec spec;
    spec.req_id = r[2];
    spec.multiplier = "100";
    return {contract_data(v, spec), Fields{"52", "1", r[2]}};
  });
  auto info = handle().get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->description, "APPLE INC");
  EXPECT_EQ(info->multiplier, 100);
  EXPECT_EQ(info->price_increment, 0.01);
  EXPECT_EQ(info->trading_hours, "20250101:0400-20250101:2000; 20250102:CLOSED");
  Fields req = last("9");
  EXPECT_EQ((Fields{req[4], req[5], req[10], req[12]}), (Fields{"AAPL", "STK", "SMART", "USD"}));

  // Error 200 and an empty reply both mean an unknown symbol and so count as bad input, whereas
  // another code such as 321 is reported as a failure of TWS.
  for (auto [symbol, want] : {std::pair{"NOPE", "config error: No contract found for NOPE"},
                              {"EMPTY", "config error: No contract found for EMPTY"},
                              {"BAD", "IBKR error: Contract details failed: TWS error 321: Error validating request"}}) {
    auto r = handle().get_instrument_info(symbol);
    ASSERT_FALSE(r) << symbol;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(HandleTest, SwitchAccountRetargetsOrdersPositionsAndOpenOrders) {
  const int v = sv();
  // The fake sends the rows of both accounts each time, so the differing answers before and after
  // the switch come from the handle's own filter.
  fake.on("61", Script{position("DU111", 1, "A", "1", "1"), position("DU222", 2, "B", "2", "2"), Fields{"62", "1"}});
  OpenOrderSpec mine, theirs;
  theirs.order_id = "8";
  theirs.account = "DU222";
  fake.on("16", Script{open_order(v, mine), open_order(v, theirs),
                       Fields{"53", "1"}});
  auto symbols = [](const std::vector<Position>& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(*x.symbol);
    return out;
  };
  auto ids = [](const std::vector<Order>& o) {
    std::vector<std::string> out;
    for (const auto& x : o) out.push_back(*x.order_id);
    return out;
  };
  EXPECT_EQ(symbols(handle().get_positions().value()), std::vector<std::string>{"A"});
  EXPECT_EQ(ids(handle().get_orders().value()), std::vector<std::string>{"7"});

  ASSERT_TRUE(handle().switch_account("DU222"));
  EXPECT_EQ(symbols(handle().get_positions().value()), std::vector<std::string>{"B"});
  EXPECT_EQ(ids(handle().get_orders().value()), std::vector<std::string>{"8"});
  // The request names no account, which makes it follow the switch to DU222.
  ASSERT_TRUE(handle().place_order(order("BUY", "MARKET", 1, std::nullopt, "DAY")));
  EXPECT_EQ(last("3")[23], "DU222");

}

// A lost TWS makes every fetch an error: an empty answer would wipe the view.
TEST_F(HandleTest, ALostTwsAnswersErrorsNotEmptyLists) {
  fake.push({Drop{}});
  auto positions = handle().get_positions();
  // Bounded at 100 rounds with 5 ms pauses, about half a second of waiting besides the fetches
  // themselves. The orders fetch further down needs no such loop, since the loss is known by then.
  for (int i = 0; i < 100 && positions; ++i) {  // the reader learns of the close a moment later at most
    std::this_thread::sleep_for(5ms);
    positions = handle().get_positions();
  }
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().text(), "IBKR error: Failed to fetch positions: TWS closed the connection");
  auto orders = handle().get_orders();
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error().text(), "IBKR error: Failed to fetch open orders: TWS closed the connection");
}

TEST_F(HandleTest, DisconnectTwice) {
  StderrCapture err;
  handle().disconnect();
  // The first disconnect alone must close the connection, as seen from the fake's side; the second
  // finds no client and only logs.
  EXPECT_TRUE(fake.wait_closed());
  handle().disconnect();
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[ibkr] disconnect: setting shutdown flag",
                                                   "[ibkr] disconnect: client dropped, subscriptions will unblock",
                                                   "[ibkr] disconnect: setting shutdown flag",
                                                   "[ibkr] disconnect: client already gone"}));
  // Operations that need TWS report the disconnect instead of answering an empty list, and a
  // cancel with a valid id does the same.
  for (const auto& e : {handle().get_positions().error(), handle().get_orders().error(),
                        handle().search_symbol("A").error(), handle().get_instrument_info("A").error(),
                        handle().cancel_order("DU111", "1").error()})
    EXPECT_EQ(e.text(), "IBKR error: IBKR client disconnected");
  // Switching accounts still succeeds, so it does not depend on a live connection.
  EXPECT_TRUE(handle().switch_account("DU222"));
  EXPECT_EQ(handle().broker_name(), "ibkr");
}

}  // namespace
}  // namespace larkspan_core::ibkr
