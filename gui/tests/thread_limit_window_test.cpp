// The program's window under a low limit of threads, as an ordinary user has one (ulimit -u):
// the web processes share the limit with the back end, so however many broker calls the page
// makes hang on the fake DXtrade server, the page must keep being answered. The test runs
// itself again as a user of its own, with the limit set (limited_user.h), on this display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "hung_dxtrade.h"
#include "limited_user.h"
#include "proc_text.h"
#include "session_fakes.h"
#include "temp_dir.h"
#include "window_fixture.h"

namespace larkspan_gui {
const larkspan_shell::AssetTable& page_assets();
}

namespace larkspan_gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The issue a user meets at `ulimit -u 500`: the program with its web processes stays well
// within it, and two threads for each of 2,000 hung calls would be far past it.
constexpr rlim_t kThreadLimit = 500;
constexpr int kCalls = 2000;  // searches and cancels the page makes, one after the other

// The threads of this process and of every process it started (the web processes, the fake
// server): what counts towards the limit of its user, which has no other process.
std::size_t threads_of_this_run() {
  struct Process {
    pid_t parent = 0;
    std::size_t threads = 0;
  };
  std::map<pid_t, Process> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(larkspan_test::read_proc_text(entry.path() / "status"));
    Process p;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) p.parent = std::stoi(line.substr(5));
      if (line.starts_with("Threads:")) p.threads = std::stoul(line.substr(8));
    }
    all[std::stoi(name)] = p;
  }
  std::set<pid_t> ours = {getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all)
      if (ours.contains(p.parent) && ours.insert(pid).second) grew = true;
  }
  std::size_t total = 0;
  for (pid_t pid : ours) total += all[pid].threads;
  return total;
}

class ThreadLimitWindowTest : public larkspan_test::WindowFixture {
 protected:
  // The display's key, readable by the user the run has (root's copy is not).
  std::vector<std::string> share_display(uid_t uid) {
    const char* key = getenv("XAUTHORITY");
    if (!key || geteuid() != 0) return {};
    shared_.emplace();
    const std::filesystem::path copy = shared_->path() / "Xauthority";
    std::error_code failed;
    std::filesystem::copy_file(key, copy, failed);
    if (failed || chown(shared_->path().c_str(), uid, uid) != 0 || chown(copy.c_str(), uid, uid) != 0) {
      ADD_FAILURE() << "cannot share the display's key";
      return {};
    }
    return {"XAUTHORITY=" + copy.string()};
  }

  std::optional<larkspan_test::TempDir> shared_;
  App app_;  // outlives the shell: the fixture closes it in TearDown
};

TEST_F(ThreadLimitWindowTest, ThePageIsAnsweredWhileHungCallsMeetALowThreadLimit) {
  if (!larkspan_test::in_limited_run())
    return larkspan_test::run_again_as_limited_user(kThreadLimit,
                                                    [this](uid_t uid) { return share_display(uid); });

  larkspan_test::HungDxtrade server;

  // The program's window, page, runtime and limits; only the credentials are kept in memory.
  larkspan_shell::ShellOptions options = window_options(app_, page_assets(), server.config);
  options.setup = [this, program = std::move(options.setup), &server](larkspan_shell::Shell& shell) {
    program(shell);
    app_.state = std::make_shared<GuiState>(server.config, server.store);
    larkspan_shell::ShellHandle window = shell.handle();
    app_.router = std::make_unique<CommandRouter>(
        app_.state, app_.runtime,
        [window](std::string_view event, std::string payload) {
          return window.emit(event, std::move(payload)).has_value();
        },
        server.hooks);
  };
  open(std::move(options));
  if (HasFatalFailure()) return;
  ASSERT_EQ(eval("return await window.larkspan.invoke('connect', {});"), "null");

  server.hang_searches_and_cancels();
  // The page's own calls, not waited for; each counted once it is answered.
  ASSERT_EQ(eval("const calls = " + std::to_string(kCalls) + ";" + R"(
    window.answered = 0;
    for (let i = 0; i < calls; ++i) {
      const [name, args] = i % 2 ? ["cancel_order", {orderChainId: "7"}] : ["search_symbol", {query: "ZZQ"}];
      window.larkspan.invoke(name, args).catch(() => {}).finally(() => ++window.answered);
    }
    return null;)"),
            "null");
  // The searches' places, and the cancels' in the order line beside them.
  const std::size_t in_flight = BrokerCallLimits{}.in_flight + OrderCallLimits{}.in_flight;
  auto asked = Clock::now();
  bool reached = false;
  ASSERT_TRUE(run_loop_until(
      [&] {
        if (reached || Clock::now() - asked < 100ms) return reached;  // the server is asked now and then
        asked = Clock::now();
        return reached = server.at_server() >= in_flight;
      },
      60s));

  // Answered at once, again and again, while the calls hang and those beyond them are answered.
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    for (const char* name : {"get_state", "get_config"}) {
      const auto start = Clock::now();
      EXPECT_EQ(eval(std::string("return typeof (await window.larkspan.invoke('") + name + "', {}));"),
                "\"object\"")
          << name;
      EXPECT_LT(Clock::now() - start, 1s) << name;
    }
    (void)run_loop_until([] { return false; }, 100ms);
  }
  EXPECT_LT(threads_of_this_run(), kThreadLimit);
  EXPECT_EQ(server.at_server(), in_flight);

  EXPECT_EQ(eval("return await window.larkspan.invoke('disconnect', {});"), "null");
  server.fake.reset();  // lets go of the hung calls
  wait_for("window.answered === " + std::to_string(kCalls));
  EXPECT_TRUE(wait_for_order_loggers(10s));
}

}  // namespace
}  // namespace larkspan_gui
