/*
 * Expands the debug switch macro inside the namespace that declares debug_enabled.
 */
#include "debug.h"

#include "error.h"

namespace larkspan_gui {

LARKSPAN_DEFINE_DEBUG_SWITCH()

}  // namespace larkspan_gui
