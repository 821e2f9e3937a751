// The debug switch of the DXtrade session code (connect, login, push channel
// set-up and the REST operations): LARKSPAN_DEBUG, read once. Thread-safe.
#pragma once

namespace larkspan_core::dxtrade {

bool debug_enabled();

}  // namespace larkspan_core::dxtrade
