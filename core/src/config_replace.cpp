/*
 * Writes the text to a complete sibling file and renames that over the target, so a failure on the
 * way leaves the old contents alone and returns its errno.
 */
#include "config_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace larkspan_core {

namespace fs = std::filesystem;

std::expected<void, OsFailure> replace_file(const fs::path& target, std::string_view text) {
  fs::path real = target;
  // Symbolic links are followed, so the rename replaces the file a link leads to, not the link; a
  // path that does not resolve, such as a new file, stays as given.
  if (char* resolved = ::realpath(target.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  fs::path dir = real.parent_path();
  std::string tmp = (dir.empty() ? fs::path(".") : dir) / ("." + real.filename().native() + ".XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsFailure{errno});

  // Takes the error by value, since close and unlink may overwrite errno.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(OsFailure{err});
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // With 100 bytes left, a write of 60 leaves 40 for the next pass.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  // Not through abandon, which would close the descriptor twice.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(OsFailure{err});
  }
  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(OsFailure{err});
  }
  // Make the rename itself durable; the new file is in place either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace larkspan_core
