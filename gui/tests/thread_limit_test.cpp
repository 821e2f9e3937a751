// Under a low limit of threads, as an ordinary user has one (ulimit -u): a flood of broker
// calls that hang on the fake DXtrade server leaves the program the threads it needs, so the
// commands that do not reach the broker still answer at once. The limit counts every thread of
// the user, so the test runs itself again as a user nobody else is (root drops to a user id of
// its own; anyone else enters a user namespace of its own), with the limit set.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "credentials.h"
#include "dxtrade/connect.h"
#include "fast_timings.h"
#include "session_fakes.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInside = "LARKSPAN_THREAD_LIMIT_RUN";
// Well above what the limits of broker calls let the program hold (about 300 threads at
// their fullest), far below the two per call it held without them.
constexpr rlim_t kThreadLimit = 400;
constexpr int kCalls = 2000;  // searches and cancels, one after the other

// The flood, in the process that runs under the limit.
void flood() {
  larkspan_testing::FakeDxtrade fake;
  larkspan_test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  auto store = std::make_shared<larkspan_core::MemoryKeyStore>();
  ASSERT_TRUE(larkspan_core::save_credentials(*store, "trader", "secret").has_value());
  auto state = std::make_shared<GuiState>(std::nullopt, store);
  larkspan_core::Config config;
  config.broker.base_url = fake.base_url();
  state->config.set(config);
  auto timings = larkspan_core::dxtrade::fast_connect();
  timings.heartbeat = 100ms;
  timings.http_stall_timeout = 20s;  // hung for the whole test, until the server lets go
  auto hooks = std::make_shared<SessionHooks>();
  hooks->connect = [store, timings](const larkspan_core::Config& c) {
    return larkspan_core::dxtrade::connect(c, *store, timings);
  };
  hooks->pump_wait = 50ms;
  hooks->lines = [](std::string_view) {};
  // The program's own limits, but a shorter wait in line: the threads it holds are the same.
  Runtime runtime(RuntimeOptions{.broker_calls = {.turn_timeout = 1s}});
  CommandRouter router(
      state, runtime, [](std::string_view, std::string) { return true; }, hooks);
  auto call = [&](std::string_view name) { return larkspan_test::call_command(router, name); };
  ASSERT_EQ(call("connect"), CommandResult("null"));

  fake.rule({{"path", "/api/suggest/multiasset"}, {"action", "stall"}});
  fake.rule({{"path", "/api/orders/cancel"}, {"action", "stall"}});
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCalls; ++i) {
    const bool search = i % 2 == 0;
    ASSERT_TRUE(router.dispatch(search ? "search_symbol" : "cancel_order",
                                search ? R"({"query":"ZZQ"})" : R"({"orderChainId":"7"})", {},
                                [answered](CommandResult) { ++*answered; }));
  }
  auto at_server = [&] {
    return fake.requests_to("/api/suggest/multiasset").size() + fake.requests_to("/api/orders/cancel").size();
  };
  ASSERT_TRUE(larkspan_testing::wait_until([&] { return at_server() >= BrokerCallLimits{}.in_flight; }));
  // Answered at once, again and again, while the calls hang and those beyond them are answered.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* name : {"get_state", "get_config"}) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_TRUE(call(name).has_value()) << name;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << name;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(larkspan_test::thread_count(), kThreadLimit);
  EXPECT_EQ(at_server(), BrokerCallLimits{}.in_flight);

  fake.reset();  // lets go of the hung calls
  EXPECT_TRUE(larkspan_testing::wait_until([&] { return answered->load() == kCalls; }, 30s))
      << answered->load();
  EXPECT_EQ(call("disconnect"), CommandResult("null"));
  EXPECT_TRUE(wait_for_order_loggers(10s));
}

TEST(ThreadLimitTest, CommandsAnswerWhileHungCallsMeetALowThreadLimit) {
  if (getenv(kInside)) return flood();

  auto* unit = ::testing::UnitTest::GetInstance();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + unit->current_test_suite()->name() + "." +
                             unit->current_test_info()->name();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::string inside = std::string(kInside) + "=1";
  env.push_back(inside.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  const uid_t uid = static_cast<uid_t>(1'000'000 + getpid());  // no other process runs as it
  const bool root = geteuid() == 0;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork, up to the exec.
    const bool alone = root ? setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0
                            : unshare(CLONE_NEWUSER) == 0;
    const rlimit limit{kThreadLimit, kThreadLimit};
    if (!alone || setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
    execve(self.c_str(), argv, env.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the run under the limit ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP()
        << "cannot run as a user of its own with a thread limit here (no user id to drop to, no user "
           "namespace)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run under the limit failed: see its output above";
}

}  // namespace
}  // namespace larkspan_gui
