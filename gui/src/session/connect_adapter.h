// The choice of broker adapter: the configuration's broker type names the adapter whose
// connect opens the session. DXtrade logs in with the credentials in `credentials`, the
// store the configuration form saves them to. Blocks for as long as that adapter's login takes.
#pragma once

#include "broker.h"
#include "config.h"
#include "dxtrade/connect.h"
#include "key_store.h"

namespace larkspan_gui {

larkspan_core::Result<larkspan_core::BrokerSession> connect_adapter(const larkspan_core::Config& config,
                                                                    larkspan_core::KeyStore& credentials,
                                                                    const larkspan_core::dxtrade::ConnectTimings& dxtrade = {});

}  // namespace larkspan_gui
