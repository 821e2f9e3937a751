// Replacing a file whole, so that a reader (or a crash) sees either the whole old file or the
// whole new one: a temporary file beside it is written, synced and renamed over it, and the
// folder synced after. A symbolic link is followed, so the link stays; the old file's
// permission bits are kept, a new file gets 0600. No state; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace larkspan_core {

// An operating-system failure, by its errno value.
struct OsFailure {
  int err;
};

std::expected<void, OsFailure> replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace larkspan_core
