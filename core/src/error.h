// The core's single error type and the diagnostic conventions.
// An Error is a plain value (kind + payload), moved to the caller and safe to
// hand to another thread. Its text rendering is what the trader sees.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan_core {

// The kind names the layer and gives the text its label ("HTTP error: ").
enum class ErrorKind {
  ConfigError,
  LoginFailed,
  HttpError,
  WebSocketError,
  JsonError,
  IoError,
  LiveAccountGuard,
  IbkrError,
};

// What a caller can branch on, whichever layer made the error. Each kind has a usual one;
// where an error is made, its maker sets another when it knows better (an HTTP status is a
// refusal, an HTTP transport failure is not).
enum class ErrorCategory {
  Network,        // the broker could not be reached, or the link failed or timed out
  Refused,        // the broker answered, and said no
  BadInput,       // a value that cannot be used, from the broker, the page or a file
  Configuration,  // the settings, the key store, or the files they live in
  Guard,          // the live-account guard refused to trade
  Internal,       // this machine failed us: no thread, no descriptor
};

class Error {
 public:
  static Error config(std::string message);
  static Error login_failed(std::string message);
  static Error http(std::string message);
  static Error websocket(std::string message);
  // The JSON layer's own description of its failure.
  static Error json(std::string description);
  // An operating-system or reader failure's own description.
  static Error io(std::string description);
  // "{message} (os error {errno})", the system's wording of an errno value.
  static Error io_errno(int err);
  static Error live_account_guard(std::string account, std::optional<bool> paper_money);
  // A failure of the IBKR adapter that TWS caused: "IBKR error: {message}".
  static Error ibkr(ErrorCategory category, std::string message);

  // The same error in another category.
  Error in(ErrorCategory category) && {
    category_ = category;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  ErrorCategory category() const { return category_; }
  // The payload text (for LiveAccountGuard: the account).
  const std::string& message() const { return message_; }
  std::optional<bool> paper_money() const { return paper_money_; }

  // The one rendering the system uses, e.g. "config error: Config file not found".
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, ErrorCategory category, std::string message, std::optional<bool> paper = std::nullopt)
      : kind_(kind), category_(category), message_(std::move(message)), paper_money_(paper) {}

  ErrorKind kind_;
  ErrorCategory category_;
  std::string message_;
  std::optional<bool> paper_money_;
};

template <class T>
using Result = std::expected<T, Error>;

// Unexpected-value shorthand: `return fail(Error::config("..."));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Reads LARKSPAN_DEBUG: on when present and valid UTF-8, whatever its value.
bool read_debug_switch();
// The same rule applied to a given value (nullopt = variable absent).
bool debug_switch_from(std::optional<std::string_view> value);

// Writes one diagnostic line (a newline is added) to standard error as a single
// unit, so lines from different threads never mix. Failures are ignored.
void diag_line(std::string_view line);

// The text on one line: each line break, with the blanks that indent the next line, becomes
// one space (a server's reply body inside an error text may span lines).
std::string one_line(std::string_view text);

}  // namespace larkspan_core

// Declares a module's debug switch: read once at its first call, then cached.
#define LARKSPAN_DEFINE_DEBUG_SWITCH()                         \
  bool debug_enabled() {                                       \
    static const bool on = ::larkspan_core::read_debug_switch(); \
    return on;                                                 \
  }
