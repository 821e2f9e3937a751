/*
 * Builds the error for a message TWS sent and decides which categories mean a lost connection.
 */
#include "ibkr/tws/tws_error.h"

#include "strfmt.h"

namespace larkspan_core::ibkr::tws {

TwsError TwsError::api(int api_code, std::string_view tws_text) {
  return TwsError(TwsErrorCode::ApiError, strfmt("TWS error {}: {}", api_code, tws_text), api_code);
}

bool TwsError::is_connection_lost() const {
  switch (code_) {
    case TwsErrorCode::ClosedByPeer:
    case TwsErrorCode::ConnectionReset:
    case TwsErrorCode::NetworkError:
    case TwsErrorCode::Closed:
      return true;
    // A request's time-out ends up here, so it does not count as a loss.
    default:
      return false;
  }
}

}  // namespace larkspan_core::ibkr::tws
