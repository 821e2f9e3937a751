/*
 * Builds the core's error values and renders them, and writes the diagnostic lines. Each factory
 * fixes a kind and a usual category and stores only the bare payload; text() adds the label when
 * the error is shown, so callers pass messages without a prefix. The debug switch and the line
 * writer share no state with the errors.
 */
#include "error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core {

Error Error::config(std::string message) {
  return Error(ErrorKind::ConfigError, ErrorCategory::Configuration, std::move(message));
}
Error Error::login_failed(std::string message) {
  return Error(ErrorKind::LoginFailed, ErrorCategory::Refused, std::move(message));
}
Error Error::http(std::string message) { return Error(ErrorKind::HttpError, ErrorCategory::Network, std::move(message)); }
Error Error::websocket(std::string message) {
  return Error(ErrorKind::WebSocketError, ErrorCategory::Network, std::move(message));
}
Error Error::json(std::string description) {
  return Error(ErrorKind::JsonError, ErrorCategory::BadInput, std::move(description));
}
Error Error::io(std::string description) {
  return Error(ErrorKind::IoError, ErrorCategory::Internal, std::move(description));
}

// The number is kept beside the wording: on Linux, 2 gives "No such file or directory (os error
// 2)", which text() prefixes with "IO error: ".
Error Error::io_errno(int err) {
  return Error(ErrorKind::IoError, ErrorCategory::Internal, strfmt("{} (os error {})", std::strerror(err), err));
}

// The payload is the account alone; text() builds the whole sentence from it and the flag.
Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
  return Error(ErrorKind::LiveAccountGuard, ErrorCategory::Guard, std::move(account), paper_money);
}

Error Error::ibkr(ErrorCategory category, std::string message) {
  return Error(ErrorKind::IbkrError, category, std::move(message));
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::ConfigError: return "config error: " + message_;
    case ErrorKind::LoginFailed: return "login failed: " + message_;
    case ErrorKind::HttpError: return "HTTP error: " + message_;
    case ErrorKind::WebSocketError: return "WebSocket error: " + message_;
    case ErrorKind::JsonError: return "JSON error: " + message_;
    case ErrorKind::IoError: return "IO error: " + message_;
    case ErrorKind::IbkrError: return "IBKR error: " + message_;
    case ErrorKind::LiveAccountGuard: {
      // An unknown flag prints as None, distinct from a known false.
      std::string flag = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
      return strfmt(
          "live account guard: account {} is not a paper account (paperMoney={}). "
          "Set allow_live = true to trade on live accounts.",
          message_, flag);
    }
  }
  return message_;
}

bool debug_switch_from(std::optional<std::string_view> value) {
  return value.has_value() && is_valid_utf8(*value);
}

bool read_debug_switch() {
  const char* v = std::getenv("LARKSPAN_DEBUG");
  // A null pointer must not reach the string_view constructor, so an absent variable travels as
  // nullopt.
  return v ? debug_switch_from(std::string_view(v)) : debug_switch_from(std::nullopt);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\n' && text[i] != '\r') {
      out.push_back(text[i++]);
      continue;
    }
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r' || text[i] == ' ' || text[i] == '\t')) ++i;
    // A break at the very end adds no trailing space: "a\r\n  b\n" becomes "a b".
    if (i < text.size()) out.push_back(' ');
  }
  return out;
}

void diag_line(std::string_view line) {
  static std::mutex stderr_lock;
  // The line is assembled before the lock is taken, so the lock covers only the writing.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(stderr_lock);
  const char* p = buf.data();
  size_t left = buf.size();
  // write may accept only part of the buffer; the loop sends the rest under the same lock.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted call is repeated; after another error the remainder is dropped.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace larkspan_core
