// The command line of larkspan-gui: -d/--debug and -h/--help, nothing else.
#pragma once

#include <variant>

namespace larkspan_gui {

struct Args {
  bool debug = false;
};

// The parsed arguments, or the exit status to end with at once: 0 after printing the help
// to standard output, 2 after printing a usage error to standard error.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace larkspan_gui
