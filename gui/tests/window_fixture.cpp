#include "window_fixture.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "temp_dir.h"

namespace larkspan_test {

namespace {

// Generous: a loaded machine can take tens of seconds to start the web processes.
constexpr auto kDeadline = std::chrono::seconds(60);

// WebKit and Mesa write caches under the XDG folders: keep them in a temporary folder.
class TempXdg : public ::testing::Environment {
 public:
  void SetUp() override {
    root_.emplace();
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      std::filesystem::path dir = root_->path() / name;
      std::filesystem::create_directories(dir);
      setenv(name, dir.c_str(), 1);
    }
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::optional<larkspan_test::TempDir> root_;
};

[[maybe_unused]] auto* const temp_xdg = ::testing::AddGlobalTestEnvironment(new TempXdg);

// Iterates the main loop until `done()` or the limit; false on the limit.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = kDeadline) {
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

}  // namespace

void WindowFixture::TearDown() {
  shell_.reset();
  // Let the view's teardown finish before the next test builds another.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

larkspan_shell::ShellOptions WindowFixture::test_window(std::string name, const larkspan_shell::AssetTable& pages) {
  larkspan_shell::ShellOptions options;
  options.app_name = name;
  options.title = std::move(name);
  options.assets = &pages;
  return options;
}

void WindowFixture::open(larkspan_shell::ShellOptions options) {
  auto shell = larkspan_shell::Shell::create(std::move(options));
  ASSERT_TRUE(shell.has_value()) << shell.error();
  shell_ = std::move(*shell);
  ASSERT_TRUE(spin_until([&] { return shell_->page_loaded(); })) << "the page did not load";
}

std::string WindowFixture::eval(const std::string& body) {
  std::optional<std::expected<std::string, std::string>> result;
  // Values cross from the page as JSON text of the page's own making, so that key order and
  // every type survive.
  std::string wrapped = "const value = await (async () => {\n" + body +
                        "\n})();\nreturn value === undefined ? 'undefined' : JSON.stringify(value);";
  shell_->call_script(wrapped, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  if (!spin_until([&] { return result.has_value(); })) {
    ADD_FAILURE() << "no result from: " << body;
    return {};
  }
  if (!result->has_value()) {
    ADD_FAILURE() << "script failed: " << result->error() << "\n" << body;
    return {};
  }
  return **result;
}

void WindowFixture::wait_for(const std::string& condition) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (eval("return Boolean(" + condition + ");") == "true") return;
    if (testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "never true: " << condition;
}

bool WindowFixture::run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return spin_until(done, limit);
}

void WindowFixture::run_until_closed() {
  struct Watchdog {
    larkspan_shell::Shell* shell;
    bool fired = false;
  } dog{shell_.get()};
  guint id = g_timeout_add_seconds(
      kDeadline.count(),
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Watchdog*>(data);
        d->fired = true;
        (void)d->shell->handle().close();
        return G_SOURCE_REMOVE;
      },
      &dog);
  shell_->run();
  if (!dog.fired) g_source_remove(id);
  EXPECT_FALSE(dog.fired) << "the window did not close";
}

}  // namespace larkspan_test
