// Page files compiled into the executable, gzip-compressed, with the hash source of the
// page's one inline script. Tables are generated at build time (cmake/embed_web.py) and
// are immutable, so they are safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace larkspan_shell {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  const unsigned char* gz;
  std::size_t gz_size;
  std::size_t size;  // uncompressed
};

struct AssetTable {
  std::span<const Asset> files;
  std::string_view inline_script_hash;  // "sha256-<base64>"

  const Asset* find(std::string_view path) const {
    for (const Asset& a : files)
      if (a.path == path) return &a;
    return nullptr;
  }
};

}  // namespace larkspan_shell
