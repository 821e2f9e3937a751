/*
 * Opens a session for the configured broker type: dxtrade goes on to its connect, ibkr is answered
 * with a configuration error.
 */
#include "connect_adapter.h"

#include "dxtrade/connect.h"

namespace larkspan_gui {

using larkspan_core::BrokerType;
using larkspan_core::Error;

larkspan_core::Result<larkspan_core::BrokerSession> connect_adapter(const larkspan_core::Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::ibkr:
      return larkspan_core::fail(Error::config("The IBKR adapter is not available in this build"));
    // Leaves the switch for the connect below.
    case BrokerType::dxtrade:
      break;
  }
  return larkspan_core::dxtrade::connect(config);
}

}  // namespace larkspan_gui
