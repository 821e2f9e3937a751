// Page files compiled into the executable, gzip-compressed, with the content security policy
// that admits the page's one inline script by its hash. Tables are generated at build time
// (cmake/embed_web.py) and are immutable, so they are safe to read from any thread.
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
  // The Content-Security-Policy header value, with the inline script's "sha256-<base64>"
  // source in its script-src.
  std::string_view policy;

  const Asset* find(std::string_view path) const {
    for (const Asset& a : files)
      if (a.path == path) return &a;
    return nullptr;
  }
};

}  // namespace larkspan_shell
