// The real larkspan-gui binary's command line. It runs without a display, so a run that
// got as far as opening a window would end with status 101 instead.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A status of -1 means the binary never started or did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args`, HOME in an empty temporary folder and no display.
Outcome run_gui(const std::vector<std::string>& args) {
  // Lives until this function returns, after waitpid, so the child's HOME exists for its whole
  // run.
  larkspan_test::TempDir home;
  std::vector<std::string> env{"HOME=" + home.path().string()};
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    // The display variables go so that no window can open, and the caller's HOME goes because the
    // temporary one is already in the list.
    if (!var.starts_with("DISPLAY=") && !var.starts_with("WAYLAND_DISPLAY=") && !var.starts_with("HOME=") &&
        !var.starts_with("LARKSPAN_DEBUG="))
      env.emplace_back(var);
  }
  std::vector<std::string> argv{LARKSPAN_GUI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers borrow the strings' own storage, so argv and env must not change until the spawn.
  // The closing null ends the list, as exec requires.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argp = pointers(argv);
  auto envp = pointers(env);

  int out[2], err[2];
  // Close-on-exec drops the child's original pipe ends; the copies dup2 makes on 1 and 2 don't
  // carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  Outcome run;
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open_fds = 2;
  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other.
  while (open_fds > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone can report POLLHUP without POLLIN, and the read that sees end
      // of file must still happen.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other goes on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(CommandLineTest, HelpPrintsTheProgramAndItsOptions) {
  for (const char* flag : {"--help", "-h"}) {
    Outcome run = run_gui({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_THAT(run.out, AllOf(HasSubstr("Mossgrove Trader GUI"), HasSubstr("larkspan-gui"), HasSubstr("--debug"),
                               HasSubstr("Enable debug logging to stderr"), HasSubstr("Print help")));
    EXPECT_THAT(run.err, IsEmpty());
  }
}

TEST(CommandLineTest, AnyOtherArgumentIsAUsageError) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"extra"}, {"-d", "extra"}, {"-x"}, {"--debug=yes"}}) {
    Outcome run = run_gui(args);
    EXPECT_EQ(run.status, 2) << args.front();
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, Not(IsEmpty()));
  }
}

// Status 101 rather than 2 also shows that --debug got through argument parsing.
TEST(CommandLineTest, WithoutADisplayStartUpFailsWithStatus101) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"--debug"}}) {
    Outcome run = run_gui(args);
    EXPECT_EQ(run.status, 101);
    EXPECT_THAT(run.err, HasSubstr("cannot open the display"));
  }
}

}  // namespace
