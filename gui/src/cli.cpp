/*
 * Fills Args through CLI11, whose parse reports both a help request and a usage error by throwing.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace larkspan_gui {

std::variant<Args, int> parse_command_line(int argc, const char* const* argv) {
  Args args;
  CLI::App app("Mossgrove Trader GUI", "larkspan-gui");
  app.set_help_flag("-h,--help", "Print help");
  // A value (--debug=no) is refused rather than read.
  app.add_flag("-d,--debug", args.debug, "Enable debug logging to stderr")->disable_flag_override();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help carries status 0; CLI11's various error codes all become 2.
    int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : 2;
  }
  return args;
}

}  // namespace larkspan_gui
