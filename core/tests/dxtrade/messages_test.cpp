/*
 * Checks the text made from JSON values and the two steps that turn an account's JSON into an
 * Account. read_dxtrade_account gives either a wire form or an error, and into_normalized then
 * consumes the wire form.
 */
#include "dxtrade/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;

TEST(ValueToString, TextOfEachJsonKind) {
  // Null becomes empty text, and a string loses its quotes only at the top level: inside an array
  // "z" keeps them. Floats keep their fraction, 100.0 rather than 100, and the keys of an object
  // come out sorted.
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {"1.5", "1.5"},
      {"42", "42"},
      {"-7", "-7"},
      {"0.5", "0.5"},
      {"100.0", "100.0"},
      {"1e16", "1e16"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"x y\"", "x y"},
      {R"("q\"\\")", R"(q"\)"},
      {"false", "false"},
      {"true", "true"},
      {R"({"b":1,"a":[2,"z"]})", R"({"a":[2,"z"],"b":1})"},
      {"[1.0,null]", "[1.0,null]"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(value_to_string(json::parse(text)), want);
  }
}

TEST(DxTradeAccount, NormalizesIntoAnAccount) {
  struct Case {
    const char* text;
    Account want;
  };
  // A null id and an empty one both end as empty text. An empty tradeAssetTypes stays an empty
  // list, distinct from an absent one. An array is read by position, and fields past its end are
  // left unset.
  const Case cases[] = {
      {R"({"id":42})", Account{"42", {}, {}, {}, {}, {}}},
      {R"({"id":"ABC","accountCode":"C","paperMoney":false,"cashType":"MARGIN","tradeAssetTypes":["STOCK","OPTION"],)"
       R"("currency":"USD"})",
       Account{"ABC", "C", false, "MARGIN", std::vector<std::string>{"STOCK", "OPTION"}, "USD"}},
      {R"({"id":null,"tradeAssetTypes":[]})", Account{"", {}, {}, {}, std::vector<std::string>{}, {}}},
      {R"({"id":""})", Account{"", {}, {}, {}, {}, {}}},
      {R"(["X",null,true])", Account{"X", {}, true, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = json::parse(c.text);
    auto wire = read_dxtrade_account(JsonIn(v));
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    EXPECT_EQ(std::move(*wire).into_normalized(), c.want);
  }
}

TEST(DxTradeAccount, UnreadableAccounts) {
  // The id may be null, as above, but not absent. An array may stop early, though not before its
  // first element, and may not hold more than six.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"accountCode":"C"})", "missing field `id`"},
      {R"({"id":1,"paperMoney":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"id":1,"currency":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"tradeAssetTypes":"STOCK"})", R"(invalid type: string "STOCK", expected a sequence)"},
      {R"([])", "invalid length 0, expected struct DxTradeAccount with 6 elements"},
      {R"([1,null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"("A1")", R"(invalid type: string "A1", expected struct DxTradeAccount)"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const json v = json::parse(text);
    auto wire = read_dxtrade_account(JsonIn(v));
    ASSERT_FALSE(wire.has_value());
    EXPECT_EQ(wire.error().message(), error);
  }
}

}  // namespace
}  // namespace larkspan_core::dxtrade
