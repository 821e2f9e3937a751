// A file of /proc read whole, or empty when it cannot be: a process can end between its
// entry being listed and its file being read, and a stream's read then throws.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace larkspan_test {

inline std::string read_proc_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

}  // namespace larkspan_test
