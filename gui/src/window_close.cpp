/*
 * Signals the current order logger, if any, and waits even when there is none.
 */
#include "window_close.h"

namespace larkspan_gui {

bool drain_order_log(GuiState& state, std::chrono::milliseconds drain) {
  if (auto logger = state.order_logger.take()) logger->shutdown();
  return wait_for_order_loggers(drain);
}

}  // namespace larkspan_gui
