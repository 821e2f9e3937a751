/*
 * Routes a connect to one broker adapter and passes its result, session or error, back unchanged.
 */
#include "session/connect_adapter.h"

#include "dxtrade/connect.h"
#include "ibkr/connect.h"

namespace larkspan_gui {

using larkspan_core::BrokerType;

larkspan_core::Result<larkspan_core::BrokerSession> connect_adapter(const larkspan_core::Config& config,
                                                                    larkspan_core::KeyStore& credentials,
                                                                    const larkspan_core::dxtrade::ConnectTimings& dxtrade) {
  switch (config.broker.broker_type) {
    case BrokerType::ibkr:
      // Neither the key store nor the timings are used on this path.
      return larkspan_core::ibkr::connect(config);
    // Leaves for the return after the switch, which also takes any broker type that has no case
    // here.
    case BrokerType::dxtrade:
      break;
  }
  return larkspan_core::dxtrade::connect(config, credentials, dxtrade);
}

}  // namespace larkspan_gui
