// The choice of broker adapter: the configuration's broker type names the adapter whose
// connect opens the session. Blocks for as long as that adapter's login takes.
#pragma once

#include "broker.h"
#include "config.h"

namespace larkspan_gui {

larkspan_core::Result<larkspan_core::BrokerSession> connect_adapter(const larkspan_core::Config& config);

}  // namespace larkspan_gui
