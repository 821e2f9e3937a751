// The WebKit web processes that a process started (its children, their children, ...), found
// in /proc, so that a test can end the page's process of its own window the way a crash does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proc_text.h"

namespace larkspan_test {

inline std::vector<pid_t> web_processes_under(pid_t ancestor) {
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_text(entry.path() / "stat");
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    procs[static_cast<pid_t>(std::stol(name))] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [pid, info] : procs) {
    if (!info.second.starts_with("WebKitWebProces")) continue;  // the kernel keeps 15 bytes of it
    for (pid_t up = info.first; up > 1;) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

// How long a process has been running (zero when it cannot be read).
inline std::chrono::milliseconds process_age(pid_t pid) {
  const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream uptime_text(read_proc_text("/proc/uptime"));
  double uptime = 0;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || !(uptime_text >> uptime)) return {};
  // After the name: state is field 3, the start time (in clock ticks since boot) field 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && rest >> field;) ++i;
  unsigned long long start = 0;
  if (!(rest >> start)) return {};
  const double started = static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::chrono::milliseconds(static_cast<long long>((uptime - started) * 1000));
}

// The web processes under `ancestor` once every one of them has run for `settled` at least, else
// none. WebKit aborts the whole program when a web process it is still launching dies (it waits
// for the sandbox to report the child's pid), so a test ends only processes past their launch:
// a spare one WebKit starts beside the page counts too.
inline std::vector<pid_t> settled_web_processes_under(
    pid_t ancestor, std::chrono::milliseconds settled = std::chrono::seconds(2)) {
  std::vector<pid_t> found = web_processes_under(ancestor);
  for (pid_t pid : found)
    if (process_age(pid) < settled) return {};
  return found;
}

}  // namespace larkspan_test
