/*
 * Checks the issue, accept and decline calls for short locates by reading back the requests the
 * fake server recorded. A handle from the base fixture sends a call, last_request() fetches the
 * latest record for a path, and the raw path is compared so that escaping shows. Accept and
 * decline need an order id the server knows, so an issue has to come before them unless a 404 is
 * wanted. The last test compares the full error texts.
 */
#include <gmock/gmock.h>

#include "handle_test_base.h"

namespace larkspan_core::dxtrade {
namespace {

using nlohmann::json;

class ShortLocateTest : public HandleTest {};

TEST_F(ShortLocateTest, RequestsCarryAccountSymbolAndQuantity) {
  auto handle = make();
  ASSERT_TRUE(handle->request_short_locate("AAPL", 300, "LOCATE_A").has_value());
  auto issue = last_request("/api/shortlocate/issue");
  EXPECT_EQ(issue.at("method"), "POST");
  EXPECT_EQ(issue.at("raw_path"), "/api/shortlocate/issue?accountId=PAPER1&symbol=AAPL&quantity=300");
  EXPECT_EQ(issue.at("body"), "");
  EXPECT_EQ(header_values(issue, "X-CSRF-Token"), std::vector<std::string>{csrf});

  // The destination is not sent: two calls differing only in it look alike.
  ASSERT_TRUE(handle->request_short_locate("AAPL", 300, "OTHER").has_value());
  auto again = last_request("/api/shortlocate/issue");
  EXPECT_EQ(again.at("raw_path"), issue.at("raw_path"));
  EXPECT_EQ(again.at("body"), issue.at("body"));

  // The id is taken from the server's model because request_short_locate returns no value. An id
  // the server has not issued gets a 404, as "7" does in FailuresNameTheOperation.
  std::string id = std::to_string(fake().model().at("short_locates").at(0).at("orderId").get<long>());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(handle->accept_short_locate(id).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // debug is off
  // Accept names the id shortLocateOrderId while decline names it locateId, so the two query
  // strings cannot be built by one shared format.
  EXPECT_EQ(last_request("/api/shortlocate/accept").at("raw_path"),
            "/api/shortlocate/accept?accountId=PAPER1&shortLocateOrderId=" + id);
  ASSERT_TRUE(handle->decline_short_locate(id).has_value());
  EXPECT_EQ(last_request("/api/shortlocate/decline").at("raw_path"),
            "/api/shortlocate/decline?accountId=PAPER1&locateId=" + id);
}

TEST_F(ShortLocateTest, QueryValues) {
  // A missing account still yields an empty accountId= parameter. A space becomes %20, not a plus
  // sign, and & and # are escaped because they would otherwise end the value early: "A&B" turns
  // into A%26B.
  struct Row {
    std::optional<std::string> account;
    std::string symbol;
    std::int64_t quantity;
    std::string raw;
  } rows[] = {
      {std::nullopt, "AAPL", 10, "accountId=&symbol=AAPL&quantity=10"},
      {"PAPER1", "BRK B", -5, "accountId=PAPER1&symbol=BRK%20B&quantity=-5"},
      {"A&B", "X#Y", 0, "accountId=A%26B&symbol=X%23Y&quantity=0"},
  };
  for (const auto& row : rows) {
    (void)make(row.account)->request_short_locate(row.symbol, row.quantity, "D");
    // The call's result is ignored, as the query string is what counts; quantities 0 and -5 go out
    // as given.
    EXPECT_EQ(last_request("/api/shortlocate/issue").at("raw_path"), "/api/shortlocate/issue?" + row.raw);
  }
  auto none = make(std::nullopt);
  (void)none->accept_short_locate("L 1");
  EXPECT_EQ(last_request("/api/shortlocate/accept").at("raw_path"),
            "/api/shortlocate/accept?accountId=&shortLocateOrderId=L%201");
  (void)none->decline_short_locate("L&1");
  EXPECT_EQ(last_request("/api/shortlocate/decline").at("raw_path"), "/api/shortlocate/decline?accountId=&locateId=L%261");
}

TEST_F(ShortLocateTest, FailuresNameTheOperation) {
  auto handle = make();
  std::string b = base();
  // The lambdas hold the handle by reference, so it has to outlive the rows.
  struct Row {
    const char* path;
    std::function<Result<void>()> call;
    std::string text;
  } rows[] = {
      {"/api/shortlocate/issue", [&] { return handle->request_short_locate("AAPL", 1, "D"); },
       "HTTP error: Short locate issue failed: " + b + "/api/shortlocate/issue?accountId=PAPER1&symbol=AAPL&quantity=1: status code 500"},
      {"/api/shortlocate/accept", [&] { return handle->accept_short_locate("7"); },
       "HTTP error: Short locate accept failed: " + b + "/api/shortlocate/accept?accountId=PAPER1&shortLocateOrderId=7: status code 404"},
      {"/api/shortlocate/decline", [&] { return handle->decline_short_locate("7"); },
       "HTTP error: Short locate decline failed: " + b + "/api/shortlocate/decline?accountId=PAPER1&locateId=7: status code 404"},
  };
  // Only issue needs a rule to fail; accept and decline fail because id 7 is unknown. The odd body
  // proves that the response body stays out of the error text.
  fake().rule({{"path", "/api/shortlocate/issue"}, {"status", 500}, {"body", "not in the message"}});
  for (const auto& row : rows) {
    ::testing::internal::CaptureStderr();
    auto r = row.call();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << row.path;  // debug is off
    ASSERT_FALSE(r.has_value()) << row.path;
    EXPECT_EQ(r.error().text(), row.text);
  }
}

}  // namespace
}  // namespace larkspan_core::dxtrade
