// What the thread-limit tests flood: the fake DXtrade server, a HOME of its own, the login's
// credentials in memory and hooks that connect with them; the searches and cancels they send
// are held by the server, past any stall time-out of the test, until it lets go (a reset).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "credentials.h"
#include "dxtrade/connect.h"
#include "fake_dxtrade.h"
#include "fast_timings.h"
#include "session/session_hooks.h"
#include "temp_dir.h"

namespace larkspan_test {

struct HungDxtrade {
  HungDxtrade() {
    using namespace std::chrono_literals;
    setenv("HOME", home.path().c_str(), 1);
    (void)larkspan_core::save_credentials(*store, "trader", "secret");
    config.broker.base_url = fake.base_url();
    auto timings = larkspan_core::dxtrade::fast_connect();
    timings.heartbeat = 100ms;
    timings.http_stall_timeout = 20s;  // hung for the whole test, until the server lets go
    hooks->connect = [store = store, timings](const larkspan_core::Config& c) {
      return larkspan_core::dxtrade::connect(c, *store, timings);
    };
    hooks->pump_wait = 50ms;
    hooks->lines = [](std::string_view) {};
  }

  // From now on the server holds every symbol search and cancel it is sent.
  void hang_searches_and_cancels() const {
    fake.rule({{"path", "/api/suggest/multiasset"}, {"action", "stall"}});
    fake.rule({{"path", "/api/orders/cancel"}, {"action", "stall"}});
  }
  // How many of them reached it.
  std::size_t at_server() const {
    return fake.requests_to("/api/suggest/multiasset").size() + fake.requests_to("/api/orders/cancel").size();
  }

  larkspan_testing::FakeDxtrade fake;
  TempDir home;
  std::shared_ptr<larkspan_core::MemoryKeyStore> store = std::make_shared<larkspan_core::MemoryKeyStore>();
  larkspan_core::Config config;
  std::shared_ptr<larkspan_gui::SessionHooks> hooks = std::make_shared<larkspan_gui::SessionHooks>();
};

}  // namespace larkspan_test
