/*
 * Checks read_envelope, which turns one JSON text into a type, an account id and a body, or into
 * an error string. The tables cover the object and array forms, the malformed texts that must be
 * refused, the sign of zero and the nesting limit. Account id and body stay raw json, with null
 * standing for an absent value.
 */
#include "dxtrade/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;

struct EnvelopeCase {
  std::string text;
  std::string type;
  json account_id;
  json body;
};

// The array form is positional (type, account id, body) and may stop early. Unknown keys are
// skipped with all they contain, so the nested "type":5 is not mistaken for the envelope's type.
// Repeated keys inside a body keep the last value, whereas repeated envelope keys are refused in
// the test of malformed texts.
TEST(WsEnvelope, ReadsObjectAndArrayForms) {
  const EnvelopeCase cases[] = {
      {R"({"type":"QUOTE"})", "QUOTE", nullptr, nullptr},
      {R"({"type":"ORDERS","accountId":"A1","body":[1,2]})", "ORDERS", "A1", json::array({1, 2})},
      {R"({"body":{"b":1,"a":2},"accountId":42,"type":"X"})", "X", 42, json{{"a", 2}, {"b", 1}}},
      {R"({"type":"X","accountId":null,"body":null})", "X", nullptr, nullptr},
      {R"({"type":"X","extra":{"deep":[1,{"type":5}]},"other":"y"})", "X", nullptr, nullptr},
      {R"( {"type":"X"} )", "X", nullptr, nullptr},
      {R"(["QUOTE"])", "QUOTE", nullptr, nullptr},
      {R"(["QUOTE","A1"])", "QUOTE", "A1", nullptr},
      {R"(["QUOTE",7,{"k":[true,null]}])", "QUOTE", 7, json{{"k", json::array({true, nullptr})}}},
      {R"({"type":"X","body":{"a":1,"a":{"z":2}}})", "X", nullptr, json{{"a", json{{"z", 2}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = read_envelope(c.text);
    // Must stop the test here, since the lines below dereference env.
    ASSERT_TRUE(env.has_value()) << env.error();
    EXPECT_EQ(env->type, c.type);
    EXPECT_EQ(env->account_id, c.account_id);
    EXPECT_EQ(env->body, c.body);
  }
}

// An integer cannot hold the sign of zero, so -0 has to arrive as a floating-point value. The sign
// bit is tested because -0.0 compares equal to 0.
TEST(WsEnvelope, MinusZeroIsNegativeZero) {
  auto env = read_envelope(R"({"type":"X","accountId":-0,"body":[0,-0]})");
  ASSERT_TRUE(env.has_value());
  for (const json* v : {&env->account_id, &env->body[1]}) {
    ASSERT_TRUE(v->is_number_float());
    EXPECT_TRUE(std::signbit(v->get<double>()));
  }
  // A plain 0 in the same array stays an unsigned integer.
  EXPECT_TRUE(env->body[0].is_number_unsigned());
}

TEST(WsEnvelope, RefusesMalformedEnvelopes) {
  // Each text is paired with a part of its error. Two null accountId keys still count as
  // duplicates, so it is the presence of a key that matters, not its value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"accountId":"A"})", "missing field `type`"},
      {R"({"type":"A","type":"B"})", "duplicate field `type`"},
      {R"({"type":"A","body":1,"body":2})", "duplicate field `body`"},
      {R"({"type":"A","accountId":null,"accountId":null})", "duplicate field `accountId`"},
      {R"({"type":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":{"a":1}})", "invalid type: map, expected a string"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected struct WsEnvelope with 3 elements"},
      {R"(["A",1,2,3])", "trailing characters"},
      {R"("QUOTE")", "invalid type: string \"QUOTE\", expected struct WsEnvelope"},
      {R"(17.5)", "invalid type: floating point"},
      {R"({"type":"A"} x)", "syntax error"},
      {R"({"type":"A")", "syntax error"},
      {"", "syntax error"},
      {"{\"type\":\"\xff\"}", "syntax error"},
      {R"({"type":"A","body":1e999})", "overflow"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto env = read_envelope(text);
    ASSERT_FALSE(env.has_value());
    EXPECT_NE(env.error().find(error), std::string::npos) << env.error();
  }
}

TEST(WsEnvelope, NestingDeeperThan127LevelsIsRefused) {
  // Gives a text that is nested exactly the given number of levels: 127 means the envelope plus
  // 126 arrays. The brackets are balanced, so depth alone decides the result.
  auto nested = [](int levels) {
    // The envelope itself is the first level.
    std::string body(levels - 1, '[');
    body += std::string(levels - 1, ']');
    return R"({"type":"X","body":)" + body + "}";
  };
  EXPECT_TRUE(read_envelope(nested(127)).has_value());
  auto deep = read_envelope(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // A skipped key is counted too, and a huge depth costs no stack.
  EXPECT_FALSE(read_envelope(R"({"type":"X","skip":)" + std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace larkspan_core::dxtrade
