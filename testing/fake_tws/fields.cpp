// Reply layouts written by hand from the protocol's field tables, one push per
// field, so that they do not share a mistake with the client's decoders.
#include <string>

#include "fake_tws.h"

namespace larkspan_testing {

namespace {

void add(Fields& f, std::initializer_list<std::string> values) {
  for (const auto& v : values) f.push_back(v);
}
void blanks(Fields& f, int n) {
  for (int i = 0; i < n; ++i) f.push_back("");
}

}  // namespace

// Version 194 drops the message version and adds the time, so the count alone does not tell
// layouts apart: 170 and 200 both give six fields, but the id is at index 2 in the first and index
// 1 in the second.
Fields err_msg(int sv, int id, int code, const std::string& text) {
  Fields f{"4"};
  if (sv < 194) f.push_back("2");
  add(f, {std::to_string(id), std::to_string(code), text});
  if (sv >= 166) f.push_back("");               // advancedOrderRejectJson
  if (sv >= 194) f.push_back("1735732800000");  // errorTime
  return f;
}

// Both layouts have 12 fields: below 131 the message version comes second, from 131 on a blank
// price ends the message instead. The average fill price is also sent as the last fill price.
Fields order_status(int sv, int order_id, const std::string& status, const std::string& filled,
                    const std::string& remaining, const std::string& avg_fill_price) {
  Fields f{"3"};
  if (sv < 131) f.push_back("6");
  add(f, {std::to_string(order_id), status, filled, remaining, avg_fill_price,
          "1234567890",            // permId
          "0",                     // parentId
          avg_fill_price,          // lastFillPrice
          "2001",                  // clientId
          ""});                    // whyHeld
  if (sv >= 131) f.push_back("");  // mktCapPrice
  return f;
}

Fields position(const std::string& account, int con_id, const std::string& symbol,
                const std::string& quantity, const std::string& average_cost) {
  // A fixed layout of 16 fields that takes no server version; the symbol is sent twice, at indexes
  // 4 and 12, and quantity and average cost come last.
  return Fields{"61",   "3",   account,  std::to_string(con_id),
                symbol, "STK", "",       "0",
                "",     "",    "NASDAQ", "USD",
                symbol, "NMS", quantity, average_cost};
}

Fields open_order(int sv, const OpenOrderSpec& o) {
  // Two scales are in use: `sv` is the server version, `v` the message version, which from server
  // version 145 on is the server version itself and so passes every `v` test below. Under 145 the
  // spec decides: "34" passes them all too, while "30" leaves out the multiplier and trading
  // class, for example. A version text that is not a number makes stoi throw.
  const int v = sv < 145 ? std::stoi(o.version) : sv;
  const bool cx = o.complex;
  Fields f{"5"};
  if (sv < 145) f.push_back(o.version);
  add(f, {o.order_id, o.con_id, o.symbol, "STK", "", "0", ""});
  if (v >= 32) f.push_back("");  // multiplier
  add(f, {"SMART", "USD", o.symbol});
  if (v >= 32) f.push_back("NMS");  // tradingClass
  add(f, {o.action,
          o.quantity,
          o.order_type,
          o.limit_price,
          o.aux_price,
          o.tif,
          "" /*oca*/,
          o.account,
          "" /*openClose*/,
          "0" /*origin*/,
          "ref1",
          o.client_id,
          o.perm_id,
          "0" /*outsideRth*/,
          "0" /*hidden*/,
          "0" /*discretionaryAmt*/,
          "" /*goodAfterTime*/,
          "" /*sharesAllocation*/,
          "",
          "",
          "" /*fa*/});
  if (sv < 177) f.push_back("");   // faProfile
  if (sv >= 103) f.push_back("");  // modelCode
  add(f, {"" /*goodTillDate*/, "" /*rule80A*/, "" /*percentOffset*/, "" /*settlingFirm*/,
          "0" /*shortSaleSlot*/, "" /*designatedLocation*/});
  if (v >= 23) f.push_back("-1");  // exemptCode
  f.push_back("0");                // auctionStrategy
  blanks(f, 5);                    // startingPrice .. stockRangeUpper
  add(f, {"0" /*displaySize*/, "0", "0", "0" /*block, sweep, aon*/, "" /*minQty*/, "3" /*ocaType*/, "0", "0",
          "" /*eTrade, firmQuote, nbbo*/, "0" /*parentId*/, "0" /*triggerMethod*/, "" /*volatility*/,
          "0" /*volatilityType*/, cx ? "LMT" : "" /*deltaNeutralOrderType*/, "" /*deltaNeutralAuxPrice*/});
  // The "LMT" sent above as delta-neutral order type announces these eight fields. The simple
  // order sends that type blank and nothing here, not even placeholders.
  if (v >= 27 && cx) add(f, {"1234", "", "", ""});
  if (v >= 31 && cx) add(f, {"", "0", "0", ""});
  add(f, {"0" /*continuousUpdate*/, "0" /*referencePriceType*/, "" /*trailStopPrice*/});
  if (v >= 30) f.push_back("");  // trailingPercent
  add(f, {"" /*basisPoints*/, "" /*basisPointsType*/, "" /*comboLegsDescrip*/});
  // Two counted lists: one leg of eight fields (111 to -1), then one leg price, 1.5. The simple
  // order sends both counts as zero.
  if (v >= 29) {
    if (cx)
      add(f, {"1", "111", "1", "BUY", "SMART", "0", "0", "", "-1", "1", "1.5"});
    else
      add(f, {"0", "0"});
  }
  // A count, then a tag and a value for each entry.
  if (v >= 26) {
    if (cx)
      add(f, {"1", "tag", "value"});
    else
      f.push_back("0");
  }
  add(f, {"", ""});               // scale init and subs level sizes
  f.push_back(cx ? "0.05" : "");  // scalePriceIncrement
  // Seven more scale fields follow only a price increment that is set, here 0.05; a blank one ends
  // the block.
  if (v >= 28 && cx) add(f, {"", "", "", "0", "", "", "0"});
  // The hedge type brings its parameter with it; a blank type stands alone.
  if (v >= 24) {
    if (cx)
      add(f, {"DELTA", "1"});
    else
      f.push_back("");
  }
  if (v >= 25) f.push_back("0");  // optOutSmartRouting
  add(f, {"", ""});               // clearingAccount, clearingIntent
  if (v >= 22) f.push_back("0");  // notHeld
  // A presence flag, then contract id, delta and price.
  if (v >= 20) {
    if (cx)
      add(f, {"1", "222", "0.5", "10.0"});
    else
      f.push_back("0");
  }
  // Strategy name, parameter count, then tag and value; a blank name is sent without a count.
  if (v >= 21) {
    if (cx)
      add(f, {"Adaptive", "1", "adaptivePriority", "Normal"});
    else
      f.push_back("");
  }
  if (v >= 33) f.push_back("0");  // solicited
  f.push_back("0");               // whatIf
  f.push_back(o.status);
  // Nine blanks in a row from server version 142 on, three below it.
  if (sv >= 142) blanks(f, 6);
  blanks(f, 3);
  add(f, {"", "", "", ""});  // commissions and their currency
  if (sv >= 195) {
    f.push_back("");  // marginCurrency
    blanks(f, 9);
    add(f, {"" /*suggestedSize*/, "" /*rejectReason*/});
    // One allocation: the count, then the account and six figures.
    if (cx)
      add(f, {"1", "DU111", "100", "100", "200", "100", "100", "0"});
    else
      f.push_back("0");
  }
  f.push_back("");                  // warningText
  if (v >= 34) add(f, {"0", "0"});  // randomizeSize, randomizePrice
  // These five fields depend on the order type, not on `complex`, and both spellings of the type
  // bring them.
  if (sv >= 102 && (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH"))
    add(f, {"265598", "0", "0.5", "0.1", "SMART"});
  if (sv >= 102) {
    // Two conditions of different length: type 1 takes seven fields (1 to the first 0), type 3
    // takes four (3 to the time). The two closing zeros belong to the whole list and are left out
    // when the count is 0.
    if (cx)
      add(f, {"2", "1", "a", "1", "150.0", "265598", "SMART", "0", "3", "o", "1", "20250101 10:00:00", "0",
              "0"});
    else
      f.push_back("0");
    add(f, {"", "", "", "", "", "", "", "0"});  // adjusted-order block
  }
  // From here on, fields are appended in order of the server version that brought them, so version
  // 150 ends with discretionaryUpToLimitPrice. A field for a newer version belongs at the end.
  if (sv >= 106) add(f, {"", "", ""});        // soft-dollar tier
  if (sv >= 111) f.push_back("");             // cashQty
  if (sv >= 141) f.push_back("0");            // dontUseAutoPriceForHedge
  if (sv >= 145) f.push_back("0");            // isOmsContainer
  if (sv >= 148) f.push_back("0");            // discretionaryUpToLimitPrice
  if (sv >= 151) f.push_back("");             // usePriceMgmtAlgo
  if (sv >= 158) f.push_back("");             // duration
  if (sv >= 160) f.push_back("");             // postToAts
  if (sv >= 162) f.push_back("0");            // autoCancelParent
  if (sv >= 170) blanks(f, 5);                // peg offsets, minTradeQty ...
  if (sv >= 183) f.push_back("");             // customerAccount
  if (sv >= 184) f.push_back("0");            // professionalCustomer
  if (sv >= 185) f.push_back("");             // bondAccruedInterest
  if (sv >= 189) f.push_back("0");            // includeOvernight
  if (sv >= 193) add(f, {"", "2147483647"});  // extOperator, manualOrderIndicator
  if (sv >= 198) f.push_back("");             // submitter
  if (sv >= 199) f.push_back("0");            // imbalanceOnly
  return f;
}

Fields contract_data(int sv, const ContractSpec& c) {
  // From server version 164 on the spec's version is ignored and 8 passes all the `v` tests; below
  // it, a lower version in the spec drops fields.
  const int v = sv < 164 ? std::stoi(c.version) : 8;
  Fields f{"10"};
  if (sv < 164) f.push_back(c.version);
  if (v >= 3) f.push_back(c.req_id);
  add(f, {c.symbol, c.sec_type, ""});
  if (sv >= 182) f.push_back("");  // lastTradeDate
  add(f, {"0", "", c.exchange, c.currency, c.local_symbol, "NMS", c.trading_class, c.con_id, c.min_tick});
  // Sent for 110 to 163 only. Version 163 also gets one size field near the end, and from 164 on
  // three size fields stand there and this one is gone.
  if (sv >= 110 && sv < 164) f.push_back("1");  // mdSizeMultiplier
  add(f, {c.multiplier, "ACTIVETIM,AD,LMT,MKT", "SMART,NASDAQ", "1"});
  if (v >= 4) f.push_back("0");  // underConId
  if (v >= 5) add(f, {c.long_name, c.primary_exchange});
  if (v >= 6)
    add(f, {"", "Technology", "Computers", "Computers", c.time_zone_id, c.trading_hours, c.liquid_hours});
  if (v >= 8) add(f, {"", ""});  // evRule, evMultiplier
  // Tested after version 8 because the order of the tests is the order on the wire, not that of
  // the versions. The 1 counts the tag and value pairs.
  if (v >= 7) add(f, {"1", "ISIN", "US0378331005"});
  if (sv >= 121) f.push_back("1");       // aggGroup
  if (sv >= 122) add(f, {"", ""});       // underSymbol, underSecType
  if (sv >= 126) f.push_back("26,26");   // marketRuleIds
  if (sv >= 134) f.push_back("");        // realExpirationDate
  if (sv >= 152) f.push_back("COMMON");  // stockType
  if (sv == 163) f.push_back("0.0001");  // sizeMinTick
  if (sv >= 164) add(f, {"0.0001", "0.0001", "100"});
  if (sv >= 179 && c.sec_type == "FUND") blanks(f, 17);
  if (sv >= 186) add(f, {"1", "id1", "reason one"});
  return f;
}

// Each sample's sixth field counts the derivative types after it, so samples vary in length: the
// default one takes eight fields, or ten from server version 176 on.
Fields symbol_samples(int sv, const std::string& req_id, const std::vector<SampleSpec>& samples) {
  Fields f{"79", req_id, std::to_string(samples.size())};
  for (const auto& s : samples) {
    add(f, {s.con_id, s.symbol, s.sec_type, s.primary_exchange, s.currency,
            std::to_string(s.derivatives.size())});
    for (const auto& d : s.derivatives) f.push_back(d);
    if (sv >= 176) add(f, {s.description, ""});
  }
  return f;
}

Fields pnl(int sv, const std::string& req_id, const std::string& daily, const std::string& unrealized,
           const std::string& realized) {
  // Three fields at server version 128, four at 130, five from 135 on; arguments the version lacks
  // are dropped.
  Fields f{"94", req_id, daily};
  if (sv >= 129) f.push_back(unrealized);
  if (sv >= 135) f.push_back(realized);
  return f;
}

Script accept_order_at(int sv, const Fields& r) {
  OpenOrderSpec o;
  // The indexes are places in the request, which needs at least 24 fields, since operator[] does
  // not check; the order id must be a number for stoi below. What is not copied, such as contract
  // id and time in force, keeps the spec's defaults.
  o.order_id = r[1];
  o.symbol = r[3];
  o.action = r[16];
  o.quantity = r[17];
  o.order_type = r[18];
  o.limit_price = r[19];
  o.account = r[23];
  o.status = "PreSubmitted";
  // The requested quantity, r[17], is also the remaining quantity of the status.
  return Script{open_order(sv, o), order_status(sv, std::stoi(r[1]), "Submitted", "0", r[17])};
}

// 200 lies above the highest version tested in these layouts, 199, so the newest fields are all
// sent.
Script accept_order(const Fields& r) { return accept_order_at(200, r); }

}  // namespace larkspan_testing
