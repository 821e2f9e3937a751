/*
 * Sorts the client's error codes into the adapter's categories and wraps a code and its text as an
 * Error. tws_failure takes its category from category_of in both branches, so the label and the
 * category are chosen separately.
 */
#include "ibkr/failure.h"

namespace larkspan_core::ibkr {

ErrorCategory category_of(tws::TwsErrorCode code) {
  using tws::TwsErrorCode;
  switch (code) {
    case TwsErrorCode::InvalidAddress:
      return ErrorCategory::Configuration;
    case TwsErrorCode::ConnectionRefused:
    case TwsErrorCode::ConnectTimedOut:
    case TwsErrorCode::ClosedByPeer:
    case TwsErrorCode::ConnectionReset:
    case TwsErrorCode::NetworkError:
    case TwsErrorCode::TimedOut:
    case TwsErrorCode::Closed:
      return ErrorCategory::Network;
    case TwsErrorCode::ApiError:
    case TwsErrorCode::Unsupported:
      return ErrorCategory::Refused;
    case TwsErrorCode::HandshakeFailed:
    case TwsErrorCode::ProtocolError:
    case TwsErrorCode::InvalidArgument:
      return ErrorCategory::BadInput;
  }
  // Reached only by a code outside the cases above; with no default label, the compiler can warn
  // when a new enumerator is left out.
  return ErrorCategory::Network;
}

Error tws_failure(tws::TwsErrorCode code, std::string text) {
  const ErrorCategory category = category_of(code);
  // Our own refusals keep the adapter's usual label; only what TWS or the link did is TWS's.
  if (code == tws::TwsErrorCode::InvalidAddress || code == tws::TwsErrorCode::InvalidArgument)
    return Error::config(std::move(text)).in(category);
  return Error::ibkr(category, std::move(text));
}

}  // namespace larkspan_core::ibkr
