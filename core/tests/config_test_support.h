// The settings tests' fixture: a fresh folder per test, files written and read there, and two
// records to save.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"

// Named, not anonymous: gtest wants one fixture class per suite across the test files.
namespace larkspan_core::config_testing {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "larkspan-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Result<Config> load_text(std::string_view text) { return Config::load(write("config.toml", text)); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

inline Config minimal_record() {
  Config c;
  c.broker.base_url = "https://x";
  return c;
}

inline Config full_record() {
  Config c;
  c.broker = {BrokerType::ibkr, "https://dx.example.com", "127.0.0.1:7497", 7, "trader", "hunter2"};
  c.account = {"ACC-1", true};
  c.tui = {250, "debug.log"};
  c.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt},
               {"Alt+1", "limit_sell", 2.5, 0.05},
               {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  c.theme = "terminal";
  return c;
}

}  // namespace larkspan_core::config_testing
