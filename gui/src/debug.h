// The back end's debug switch: LARKSPAN_DEBUG present with a value that is valid text
// (any value, "" and "0" included). Read at the first call from any thread, then kept.
#pragma once

namespace larkspan_gui {

bool debug_enabled();

}  // namespace larkspan_gui
