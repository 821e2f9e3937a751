/*
 * Places the shared debug switch's definition in the dxtrade namespace.
 */
#include "dxtrade/diag.h"

#include "error.h"

namespace larkspan_core::dxtrade {

LARKSPAN_DEFINE_DEBUG_SWITCH()

}  // namespace larkspan_core::dxtrade
