// Running the current test again under a low limit of threads (ulimit -u), as an ordinary user
// has one. The limit counts every thread of the user, so the test runs in a process of its own
// as a user nobody else is: root drops to a user id of its own (root itself is never held to
// the limit); anyone else enters a user namespace of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan_test {

inline constexpr const char* kLimitedRun = "LARKSPAN_LIMITED_RUN";

// Whether this process is the run under the limit.
inline bool in_limited_run() { return getenv(kLimitedRun) != nullptr; }

// Runs the current test again in a process of its own with at most `threads` threads for its
// user, and reports how it went (skipped where no user of its own can be had). `prepare` is
// given the user id the run will have, and answers what to add to its environment.
inline void run_again_as_limited_user(rlim_t threads,
                                      const std::function<std::vector<std::string>(uid_t)>& prepare = {}) {
  auto* unit = ::testing::UnitTest::GetInstance();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + unit->current_test_suite()->name() + "." +
                             unit->current_test_info()->name();
  const bool root = geteuid() == 0;
  const uid_t uid =
      root ? static_cast<uid_t>(1'000'000 + getpid()) : geteuid();  // no other process runs as it
  std::vector<std::string> added = {std::string(kLimitedRun) + "=1"};
  if (prepare)
    for (std::string& entry : prepare(uid)) added.push_back(std::move(entry));
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view name(*e, std::string_view(*e).find('='));
    const bool replaced = std::ranges::any_of(
        added, [&](const std::string& a) { return a.starts_with(std::string(name) + "="); });
    if (!replaced) env.push_back(*e);
  }
  for (std::string& entry : added) env.push_back(entry.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};

  int report[2];  // the child's errno, should its exec fail; closed by a good exec
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork, up to the exec.
    const bool alone = root ? setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0
                            : unshare(CLONE_NEWUSER) == 0;
    const rlimit limit{threads, threads};
    if (!alone || setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
    // The run needs the build tree (the binary, the fake server beside it): a build under a
    // directory only root may enter cannot be run as another user.
    if (root && access(self.c_str(), X_OK) != 0) _exit(78);
    execve(self.c_str(), argv, env.data());
    const int failure = errno;
    (void)!write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  close(report[1]);
  int exec_failure = 0;
  const bool exec_failed = read(report[0], &exec_failure, sizeof exec_failure) == sizeof exec_failure;
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(exec_failed) << "cannot run " << self << " as user " << uid << ": "
                            << std::strerror(exec_failure);
  ASSERT_TRUE(WIFEXITED(status)) << "the run under the limit ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "the build tree " << self
                 << " cannot be reached by another user: build under a directory others may enter to run this";
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP()
        << "cannot run as a user of its own with a thread limit here (no user id to drop to, no user "
           "namespace)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run under the limit failed: see its output above";
}

}  // namespace larkspan_test
