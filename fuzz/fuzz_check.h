// What the fuzz targets share: a property check that stops the run with the
// property that failed and the values involved, so that libFuzzer keeps the
// input that broke it, and a few text helpers for the checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace larkspan_fuzz {

[[noreturn]] inline void property_failed(const char* property, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, property, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An error text read from JSON text without its " at line L column C".
inline std::string_view without_position(std::string_view message) {
  const std::size_t at = message.rfind(" at line ");
  return at == std::string_view::npos ? message : message.substr(0, at);
}

}  // namespace larkspan_fuzz

// Checks `property`; the detail (any expression giving a std::string) is built
// only when it fails.
#define FUZZ_CHECK(property, detail)                                                \
  do {                                                                              \
    if (!(property)) ::larkspan_fuzz::property_failed(#property, __FILE__, __LINE__, (detail)); \
  } while (0)
