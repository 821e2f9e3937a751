// The session's own cookies: name -> value, nothing else (no attributes, no
// removal). Not thread-safe: its owner guards it (the handle keeps it behind
// a lock).
#pragma once

#include <string>
#include <unordered_map>

#include "dxtrade/http.h"

namespace larkspan_core::dxtrade {

class CookieJar {
 public:
  // Every Set-Cookie header of the reply, in order: the name=value before the
  // first ";", both trimmed; a later value replaces an earlier one; a pair
  // without "=" is skipped.
  void merge_from_response(const HeaderList& reply_headers);

  // "name=value" pairs joined by "; "; empty for an empty jar.
  std::string to_header_string() const;

  const std::unordered_map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace larkspan_core::dxtrade
