// The session commands: connect, disconnect, switch_account and refresh, and the event
// pump that connect starts.
#include "command_bodies.h"

namespace larkspan_gui::cmd {

CommandResult connect(CommandContext&) { return not_implemented("connect"); }

CommandResult disconnect(CommandContext&) { return not_implemented("disconnect"); }

CommandResult switch_account(CommandContext&, std::string) { return not_implemented("switch_account"); }

CommandResult refresh(CommandContext&) { return not_implemented("refresh"); }

}  // namespace larkspan_gui::cmd
