// A DxTradeHandle on a logged-in session of the fake server, built directly
// (without connect's waits), for the REST operation tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dxtrade/handle.h"
#include "fake_server_test.h"

namespace larkspan_core::dxtrade {

class HandleTest : public LoggedInTest {
 protected:
  std::shared_ptr<DxTradeHandle> make(std::optional<std::string> account = "PAPER1",
                                      std::optional<std::string> route = "ROUTE_A",
                                      std::string tracking = "0f5e1a3c-1111-4a2b-9c3d-aaaaaaaaaaaa") {
    DxTradeHandleFields f;
    f.base_url = base();
    f.csrf = csrf;
    f.tracking_id = std::move(tracking);
    f.default_route = std::move(route);
    f.agent = agent;
    f.cookies = jar;
    f.account_id = std::move(account);
    return std::make_shared<DxTradeHandle>(std::move(f));
  }

  // The one recorded request to `path` (the last when there are several).
  static nlohmann::json last_request(std::string_view path) {
    auto all = fake().requests_to(path);
    EXPECT_FALSE(all.empty()) << path;
    return all.empty() ? nlohmann::json::object() : all.back();
  }
};

}  // namespace larkspan_core::dxtrade
