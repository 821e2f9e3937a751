/*
 * Checks the decoders that turn the text fields of a TWS message into structs, over the server
 * versions where the layouts change. Messages come mostly from the fake's builders, which write
 * the layout of a given version, so encoder and decoder must agree field by field. decode_all also
 * requires that nothing is left unread, which catches a field missed at some version even when the
 * values compared are right. expect_truncations_fail covers the opposite case of too few fields.
 * The last tests go through decode_message, which picks the decoder by message id and reports
 * which request a reply belongs to.
 */
#include "ibkr/tws/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tws.h"

namespace larkspan_core::ibkr::tws {
namespace {

using larkspan_testing::ContractSpec;
using larkspan_testing::Fields;
using larkspan_testing::OpenOrderSpec;
using larkspan_testing::SampleSpec;

// Decodes a whole hand-written message (id first) with `decoder`, and checks
// that the decoder stopped exactly at the last field.
template <class Decoder>
auto decode_all(const Fields& message, Decoder decoder) {
  // The id is left out because the decoders expect the reader to stand just after it. The views
  // point into message, which must outlive the reader.
  std::vector<std::string_view> body(message.begin() + 1, message.end());
  FieldReader r(body, "test");
  auto out = decoder(r);
  // Checked on success alone: a refused message leaves the reader wherever the error was found.
  if (out) {
    EXPECT_EQ(r.remaining(), 0u) << "fields left unread";
  }
  return out;
}

// Every message cut short by one or more fields is refused.
template <class Decoder>
void expect_truncations_fail(const Fields& message, Decoder decoder) {
  // n counts the fields kept, id included. A message of four fields is tried with bodies of 0, 1
  // and 2 fields; the full body of 3 is not tried, as it would decode.
  for (std::size_t n = 1; n < message.size(); ++n) {
    std::vector<std::string_view> body(message.begin() + 1, message.begin() + static_cast<long>(n));
    FieldReader r(body, "test");
    EXPECT_FALSE(decoder(r)) << "cut after " << n << " fields";
  }
}

// Server versions where the open-order layout changes, with both ends.
const int kOpenOrderVersions[] = {100, 101, 102, 103, 105, 106, 110, 111, 140, 141, 142, 144, 145,
                                  147, 148, 151, 157, 158, 160, 162, 169, 170, 176, 177, 183, 184,
                                  185, 188, 189, 192, 193, 194, 195, 197, 198, 199, 200};

TEST(OpenOrderDecodeTest, EveryLayoutChangeAndEveryVariableBlock) {
  for (int sv : kOpenOrderVersions) {
    // Each version is decoded both without and with the optional blocks, since their lengths come
    // from the message itself and may move the fields behind them.
    for (bool complex : {false, true}) {
      OpenOrderSpec spec;
      spec.complex = complex;
      // One field too many or too few at a version shifts all that follows, so it shows either as
      // a wrong value below or as fields left unread.
      auto o = decode_all(open_order(sv, spec), [&](FieldReader& r) { return decode_open_order(r, sv); });
      ASSERT_TRUE(o) << "sv " << sv << " complex " << complex << ": " << o.error().text();
      EXPECT_EQ(o->order_id, 7);
      EXPECT_EQ(o->contract.con_id, 265598);
      EXPECT_EQ(o->contract.symbol, "AAPL");
      EXPECT_EQ(o->contract.sec_type, "STK");
      EXPECT_EQ(o->action, Action::Buy);
      EXPECT_EQ(o->total_quantity, 100);
      EXPECT_EQ(o->order_type, "LMT");
      EXPECT_EQ(o->limit_price, 150.25);
      EXPECT_EQ(o->aux_price, std::nullopt);
      EXPECT_EQ(o->tif, TimeInForce::Day);
      EXPECT_EQ(o->account, "DU111");
      EXPECT_EQ(o->client_id, 2001);
      EXPECT_EQ(o->perm_id, 1234567890);
      EXPECT_EQ(o->status, "Submitted") << "sv " << sv << " complex " << complex;
    }
  }
}

TEST(OpenOrderDecodeTest, OlderMessageVersionsBelow145) {
  // Here the server version stays at 144 and the message's own version number varies, as that also
  // decides which fields are present.
  for (std::string v : {"19", "21", "23", "26", "28", "30", "32", "33", "34"}) {
    for (bool complex : {false, true}) {
      OpenOrderSpec spec;
      spec.version = v;
      spec.complex = complex;
      auto o = decode_all(open_order(144, spec), [](FieldReader& r) { return decode_open_order(r, 144); });
      ASSERT_TRUE(o) << "v " << v << ": " << o.error().text();
      EXPECT_EQ(o->status, "Submitted") << "v " << v << " complex " << complex;
      EXPECT_EQ(o->account, "DU111");
    }
  }
}

TEST(OpenOrderDecodeTest, PeggedToBenchmarkCarriesItsFields) {
  OpenOrderSpec spec;
  // This order type brings fields of its own. The struct does not show them here, so the leftover
  // check in decode_all is what proves they were read.
  spec.order_type = "PEG BENCH";
  auto o = decode_all(open_order(200, spec), [](FieldReader& r) { return decode_open_order(r, 200); });
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->order_type, "PEG BENCH");
}

// Some servers fill the unset limit and stop prices with 0: a price the order type
// does not have is absent, and a market order never has a limit.
TEST(OpenOrderDecodeTest, ValuesAsTwsWritesThem) {
  // Zero counts as a price where the order type uses that price: LMT with "0" has a limit of 0.0,
  // and STP with "0" has a stop of 0.0. The same "0" as the stop of an LMT or the limit of a STP
  // is absent, and for REL both are. An empty text and the largest double are unset for any type
  // listed here, and even a limit of 150 is dropped from an MKT order.
  struct Row {
    std::string action, type, limit, aux, tif;
    Action want_action;
    std::optional<double> want_limit, want_aux;
    TimeInForce want_tif;
  } rows[] = {
      {"SELL", "LMT", "", "", "GTC", Action::Sell, std::nullopt, std::nullopt, TimeInForce::Gtc},
      {"SSHORT", "LMT", "1.7976931348623157E308", "", "FOK", Action::ShortSale, std::nullopt, std::nullopt,
       TimeInForce::Fok},
      {"SLONG", "LMT", "0", "0", "GTD", Action::SellLong, 0.0, std::nullopt, TimeInForce::Gtd},
      {"BUY", "LMT", "12.5", "", "XYZ", Action::Buy, 12.5, std::nullopt, TimeInForce::Day},
      {"BUY", "MKT", "0.0", "0.0", "DAY", Action::Buy, std::nullopt, std::nullopt, TimeInForce::Day},
      {"BUY", "MKT", "150", "", "DAY", Action::Buy, std::nullopt, std::nullopt, TimeInForce::Day},
      {"BUY", "STP", "0", "12", "DAY", Action::Buy, std::nullopt, 12.0, TimeInForce::Day},
      {"BUY", "STP", "0", "0", "DAY", Action::Buy, std::nullopt, 0.0, TimeInForce::Day},
      {"BUY", "STP LMT", "11", "12", "DAY", Action::Buy, 11.0, 12.0, TimeInForce::Day},
      {"BUY", "TRAIL", "0", "0.5", "DAY", Action::Buy, std::nullopt, 0.5, TimeInForce::Day},
      {"BUY", "REL", "0", "0", "DAY", Action::Buy, std::nullopt, std::nullopt, TimeInForce::Day},
  };
  // An unknown time in force such as XYZ falls back to Day, in contrast to an unknown action,
  // which makes the whole message fail in the next test.
  for (const auto& row : rows) {
    OpenOrderSpec spec;
    spec.action = row.action;
    spec.order_type = row.type;
    spec.limit_price = row.limit;
    spec.aux_price = row.aux;
    spec.tif = row.tif;
    auto o = decode_all(open_order(200, spec), [](FieldReader& r) { return decode_open_order(r, 200); });
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->action, row.want_action);
    EXPECT_EQ(o->limit_price, row.want_limit) << row.type << " " << row.limit;
    EXPECT_EQ(o->aux_price, row.want_aux) << row.type << " " << row.aux;
    EXPECT_EQ(o->tif, row.want_tif);
  }
}

TEST(OpenOrderDecodeTest, UnknownActionAndBadFieldsAreRefused) {
  OpenOrderSpec spec;
  // Guessing a side for an order would be wrong either way, so the decoder refuses the message and
  // names the word it met.
  spec.action = "HOLD";
  auto o = decode_all(open_order(200, spec), [](FieldReader& r) { return decode_open_order(r, 200); });
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "malformed test message from TWS: unknown order action 'HOLD'");

  Fields f = open_order(200, OpenOrderSpec{.complex = true});
  // The condition's type is the field just before its connector, which is why the next step writes
  // to it - 1. The search has to succeed first, as the end iterator would lead to the wrong field.
  auto it = std::find(f.begin(), f.end(), "a");  // the first condition's connector
  ASSERT_NE(it, f.end());
  *(it - 1) = "9";  // an unknown condition type
  auto c = decode_all(f, [](FieldReader& r) { return decode_open_order(r, 200); });
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("unknown order condition type 9"), std::string::npos);
}

TEST(OpenOrderDecodeTest, EveryTruncationFails) {
  // The two ends of the version range, with the optional blocks switched on so that cuts also fall
  // inside them.
  for (int sv : {100, 200})
    expect_truncations_fail(open_order(sv, OpenOrderSpec{.complex = true}),
                            [sv](FieldReader& r) { return decode_open_order(r, sv); });
}

TEST(OrderStatusDecodeTest, VersionFieldGoesAndMarketCapPriceComesAt131) {
  // 130 and 131 stand on either side of the change. The market cap price is expected to be absent
  // throughout, so the proof that its field is consumed from 131 on is that nothing remains
  // unread.
  for (int sv : {100, 130, 131, 200}) {
    auto s = decode_all(larkspan_testing::order_status(sv, 7, "Filled", "40", "60", "101.5"),
                        [sv](FieldReader& r) { return decode_order_status(r, sv); });
    ASSERT_TRUE(s) << sv << ": " << s.error().text();
    EXPECT_EQ(s->order_id, 7);
    EXPECT_EQ(s->status, "Filled");
    EXPECT_EQ(s->filled, 40);
    EXPECT_EQ(s->remaining, 60);
    EXPECT_EQ(s->average_fill_price, 101.5);
    EXPECT_EQ(s->perm_id, 1234567890);
    EXPECT_EQ(s->client_id, 2001);
    EXPECT_EQ(s->market_cap_price, std::nullopt);
  }
  expect_truncations_fail(larkspan_testing::order_status(200, 7, "Filled"),
                          [](FieldReader& r) { return decode_order_status(r, 200); });
}

TEST(ErrorDecodeTest, LayoutByVersionAndEscapesFrom153) {
  // The backslashes are doubled for C++, so the message holds a literal backslash, u and four hex
  // digits. From 153 these become the two UTF-8 bytes C3 A9; below that the text must arrive
  // untouched.
  const std::string text = "Soci\\u00e9t\\u00e9 unknown";
  // The pairs 152/153, 165/166 and 193/194 put a version on each side of a possible layout change;
  // the time stamp is expected from 194 on.
  for (int sv : {100, 152, 153, 165, 166, 193, 194, 200}) {
    auto n = decode_all(larkspan_testing::err_msg(sv, 42, 201, text),
                        [sv](FieldReader& r) { return decode_error(r, sv); });
    ASSERT_TRUE(n) << sv << ": " << n.error().text();
    EXPECT_EQ(n->id, 42);
    EXPECT_EQ(n->code, 201);
    EXPECT_EQ(n->text, sv >= 153 ? "Soci\xc3\xa9t\xc3\xa9 unknown" : text) << sv;
    EXPECT_EQ(n->time_ms.has_value(), sv >= 194) << sv;
  }
}

TEST(ContractDetailsDecodeTest, EveryLayoutChange) {
  for (int sv :
       {100, 109, 110, 120, 121, 122, 126, 134, 152, 153, 162, 163, 164, 176, 178, 179, 182, 185, 186, 200}) {
    ContractSpec spec;
    // A large request id that still fits in 32 bits, to show that it comes through in full.
    spec.req_id = "1000000003";
    spec.multiplier = "100";
    auto d = decode_all(larkspan_testing::contract_data(sv, spec),
                        [sv](FieldReader& r) { return decode_contract_details(r, sv); });
    ASSERT_TRUE(d) << sv << ": " << d.error().text();
    EXPECT_EQ(d->req_id, 1000000003);
    EXPECT_EQ(d->contract.symbol, "AAPL");
    EXPECT_EQ(d->contract.sec_type, "STK");
    EXPECT_EQ(d->contract.currency, "USD");
    EXPECT_EQ(d->contract.con_id, 265598);
    EXPECT_EQ(d->min_tick, 0.01);
    // The multiplier is still text at this stage; turning it into a number is left to the
    // conversion to an instrument.
    EXPECT_EQ(d->multiplier, "100");
    EXPECT_EQ(d->long_name, "APPLE INC");
    EXPECT_EQ(d->primary_exchange, "NASDAQ");
    EXPECT_EQ(d->time_zone_id, "US/Eastern");
    // The hours are passed on as TWS wrote them, with no space after the semicolon, whatever the
    // version.
    EXPECT_EQ(d->trading_hours, "20250101:0400-20250101:2000;20250102:CLOSED") << sv;
  }
}

TEST(ContractDetailsDecodeTest, FundsCarryTheirBlockAndLongNamesAreUnescaped) {
  ContractSpec fund;
  fund.sec_type = "FUND";
  fund.long_name = "F\\u00fcnf Fund";
  // 178 comes just before the extra fund fields join the message and 179 is the first version with
  // them. Both have to be read to the last field.
  for (int sv : {178, 179, 200}) {
    auto d = decode_all(larkspan_testing::contract_data(sv, fund),
                        [sv](FieldReader& r) { return decode_contract_details(r, sv); });
    ASSERT_TRUE(d) << sv << ": " << d.error().text();
    EXPECT_EQ(d->long_name, "F\xc3\xbcnf Fund");
  }
  // Uses the default contract and not the fund above, so these cuts cover the common layout.
  expect_truncations_fail(larkspan_testing::contract_data(200, ContractSpec{}),
                          [](FieldReader& r) { return decode_contract_details(r, 200); });
}

TEST(SymbolSamplesDecodeTest, DescriptionFollowsTheDerivativesFrom176) {
  // The samples vary in length: the first lists two derivative types, the second none and an empty
  // description. Reading the second one correctly depends on having consumed exactly the fields of
  // the first.
  std::vector<SampleSpec> samples(2);
  samples[1].symbol = "AAPL.B";
  samples[1].derivatives = {};
  samples[1].description = "";
  for (int sv : {108, 175, 176, 200}) {
    auto s = decode_all(larkspan_testing::symbol_samples(sv, "9", samples),
                        [sv](FieldReader& r) { return decode_symbol_samples(r, sv); });
    ASSERT_TRUE(s) << sv << ": " << s.error().text();
    EXPECT_EQ(s->req_id, 9);
    ASSERT_EQ(s->samples.size(), 2u);
    EXPECT_EQ(s->samples[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    // Below 176 the description is not in the message and the field stays empty; it is not an
    // error.
    EXPECT_EQ(s->samples[0].description, sv >= 176 ? "APPLE INC" : "");
    EXPECT_EQ(s->samples[1].symbol, "AAPL.B");
    EXPECT_EQ(s->samples[1].primary_exchange, "NASDAQ");
  }
  // A search without matches is a valid reply with a count of 0, to be told apart from a failed
  // decode.
  auto none =
      decode_all(Fields{"79", "9", "0"}, [](FieldReader& r) { return decode_symbol_samples(r, 200); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->samples.empty());
  // A count far beyond the fields there is refused without reading on.
  EXPECT_FALSE(decode_all(Fields{"79", "9", "2000000000", "1"},
                          [](FieldReader& r) { return decode_symbol_samples(r, 200); }));
}

TEST(PnlDecodeTest, FiguresJoinAt129And135AndMaxMeansAbsent) {
  struct Row {
    int sv;
    std::optional<double> unrealized, realized;
  } rows[] = {{127, std::nullopt, std::nullopt},
              {128, std::nullopt, std::nullopt},
              {129, 5.5, std::nullopt},
              {134, 5.5, std::nullopt},
              {135, 5.5, -2.0},
              {200, 5.5, -2.0}};
  for (const auto& row : rows) {
    // The same three figures are passed in for every row. The version decides which of them are in
    // the message, so at 128 the 5.5 must come out as absent and at 129 as a value.
    auto p = decode_all(larkspan_testing::pnl(row.sv, "12", "100.25", "5.5", "-2"),
                        [&](FieldReader& r) { return decode_pnl(r, row.sv); });
    ASSERT_TRUE(p) << row.sv;
    EXPECT_EQ(p->req_id, 12);
    EXPECT_EQ(p->daily, 100.25);
    EXPECT_EQ(p->unrealized, row.unrealized) << row.sv;
    EXPECT_EQ(p->realized, row.realized) << row.sv;
  }
  // The largest double and an empty field both stand for a figure TWS does not have. None of them
  // may come out as a number or as 0.
  auto unset =
      decode_all(larkspan_testing::pnl(200, "12", "1.7976931348623157E308", "", "1.7976931348623157E308"),
                 [](FieldReader& r) { return decode_pnl(r, 200); });
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->daily, std::nullopt);
  EXPECT_EQ(unset->unrealized, std::nullopt);
  EXPECT_EQ(unset->realized, std::nullopt);
}

TEST(PositionDecodeTest, MessageVersionsAndShortPositions) {
  auto p = decode_all(larkspan_testing::position("DU1", 756, "MSFT", "-100", "12.5"), decode_position);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->account, "DU1");
  EXPECT_EQ(p->contract.con_id, 756);
  EXPECT_EQ(p->contract.symbol, "MSFT");
  // A short position is negative, and the sign must survive decoding.
  EXPECT_EQ(p->position, -100);
  EXPECT_EQ(p->average_cost, 12.5);

  // Version 2 has no average cost, version 1 no trading class either.
  auto v2 = decode_all(
      Fields{"61", "2", "DU1", "756", "MSFT", "STK", "", "0", "", "", "NASDAQ", "USD", "MSFT", "NMS", "10"},
      decode_position);
  // The older layouts end at the position itself, so success with nothing left unread shows that
  // no average cost was expected.
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->position, 10);
  auto v1 = decode_all(
      Fields{"61", "1", "DU1", "756", "MSFT", "STK", "", "0", "", "", "NASDAQ", "USD", "MSFT", "10"},
      decode_position);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->position, 10);
  expect_truncations_fail(larkspan_testing::position("DU1", 756, "MSFT", "1", "2"), decode_position);
}

TEST(ManagedAccountsDecodeTest, EmptyPartsAreDropped) {
  // An empty list decodes without error to no accounts. Turning that into a failure is up to
  // connect(), which reports that TWS returned no managed accounts.
  struct Row {
    std::string list;
    std::vector<std::string> accounts;
  } rows[] = {{"DU111,DU222,", {"DU111", "DU222"}}, {",,U1,,DU2", {"U1", "DU2"}}, {"", {}}, {"DU1", {"DU1"}}};
  for (const auto& row : rows) {
    auto m = decode_all(Fields{"15", "1", row.list}, decode_managed_accounts);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->accounts, row.accounts) << row.list;
  }
}

TEST(DecodeMessageTest, RoutesByIdAndSkipsWhatIsNotUsed) {
  // Unlike decode_all, this passes the id along as the first field, because decode_message uses it
  // to choose the decoder.
  auto decode = [](const Fields& f, int sv) {
    std::vector<std::string_view> v(f.begin(), f.end());
    return decode_message(v, sv);
  };
  // Unused messages (here a tick price and an execution) are skipped.
  for (const Fields& f : {Fields{"1", "6", "1", "4", "100.5", "1", "0"}, Fields{"11", "anything"}}) {
    // There are three outcomes to tell apart: an error when the message cannot be decoded, a good
    // result with nothing in it when the message is not used, and a good result holding the
    // decoded struct.
    Decoded d = decode(f, 200);
    ASSERT_TRUE(d.message);
    EXPECT_FALSE(d.message->has_value());
  }
  // An id that is not a number is an error and must not be mistaken for an unused message.
  Decoded bad_id = decode(Fields{"x1"}, 200);
  EXPECT_FALSE(bad_id.message);

  // A reply that fails to decode still names the request it belongs to.
  Decoded broken_row = decode(Fields{"63", "1", "1000000007", "DU1"}, 200);
  EXPECT_FALSE(broken_row.message);
  // The request id is read before the rest of the row fails, so the error can reach the caller
  // waiting on that id instead of leaving it to time out.
  EXPECT_EQ(broken_row.route_id, 1000000007);
  Decoded contract = decode(larkspan_testing::contract_data(200, ContractSpec{.req_id = "77"}), 200);
  // Both layers are checked, the result and then the optional inside it, since a skipped message
  // would pass the first check alone.
  ASSERT_TRUE(contract.message && contract.message->has_value());
  EXPECT_EQ(contract.route_id, 77);
  Decoded err = decode(larkspan_testing::err_msg(100, 55, 200, "No security definition"), 100);
  EXPECT_EQ(err.route_id, 55);
  ASSERT_TRUE(err.message && err.message->has_value());
  // One dereference opens the result and the other the optional; the variant below them must hold
  // a notice.
  EXPECT_EQ(std::get<ApiNotice>(**err.message).code, 200);
}

TEST(DecodeMessageTest, GarbageInAnyFieldNeverCrashes) {
  const int sv = 200;
  std::vector<Fields> messages = {
      open_order(sv, OpenOrderSpec{.complex = true}), larkspan_testing::contract_data(sv, ContractSpec{}),
      larkspan_testing::symbol_samples(sv, "1", {SampleSpec{}}),
      larkspan_testing::order_status(sv, 1, "Filled"), larkspan_testing::err_msg(sv, 1, 2, "x")};
  for (const auto& m : messages) {
    // Starts at 1 to leave the id alone, so the damaged field always reaches the decoder meant for
    // that message.
    for (std::size_t i = 1; i < m.size(); ++i) {
      // A negative number, one too large for 32 bits, a text that is no number, and a byte that is
      // not valid UTF-8. The numbers matter most where a field is a count, as a bad count could
      // drive a loop past the last field.
      for (const char* junk : {"-7", "99999999999", "x", "\xff"}) {
        Fields f = m;
        f[i] = junk;
        std::vector<std::string_view> v(f.begin(), f.end());
        Decoded d = decode_message(v, sv);  // decodes or refuses; never reads out of bounds
        // Success is allowed, because a plain text field may hold any of these. When the message
        // is refused, the error must be a protocol error and no other kind.
        if (!d.message) {
          EXPECT_EQ(d.message.error().code(), TwsErrorCode::ProtocolError);
        }
      }
    }
  }
}

}  // namespace
}  // namespace larkspan_core::ibkr::tws
