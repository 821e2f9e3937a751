// The settings file is replaced whole: a failed write leaves the old one, its mode and links stay.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <regex>

#include "config.h"
#include "config_test_support.h"

namespace larkspan_core {
namespace {

using namespace config_testing;

// The old text is 34 bytes and fits under the 64-byte limit, while the new record does not.
// SIGXFSZ is ignored because its default action would kill the process; write then fails with
// error 27 instead.
TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old = "[broker]\nbase_url = \"https://old\"\n";
  fs::path p = write("config.toml", old);
  // A file-size limit makes the write fail part-way through the new text.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again. It is restored before the
  // checks, which need to work without it.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = full_record().save(p);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config error: Failed to write " + p.string() + ": File too large (os error 27)");
  EXPECT_EQ(read(p), old);
  // The listing also shows that no partly written file is left beside the old one.
  EXPECT_EQ(listing(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, SaveKeepsPermissionBitsAndSymlinks) {
  // This umask alone would allow 0644, so the 0600 below has to come from save.
  mode_t old_umask = ::umask(022);
  fs::path fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(minimal_record().save(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(fresh.c_str(), 0640), 0);
  ASSERT_TRUE(full_record().save(fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(old_umask);

  fs::path link = dir_ / "link.toml";
  fs::create_symlink(fresh, link);
  // The target held the full record until now, so reading the minimal one back from it proves the
  // save went through the link.
  ASSERT_TRUE(minimal_record().save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Config::load(fresh).value(), minimal_record());
}

}  // namespace
}  // namespace larkspan_core
