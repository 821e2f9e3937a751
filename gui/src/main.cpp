// larkspan-gui: the command line, the debug switch, then the application.
#include <stdlib.h>

#include <cstdio>
#include <variant>

#include "app.h"
#include "cli.h"

int main(int argc, char** argv) {
  auto parsed = larkspan_gui::parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  // Before any module reads its debug switch.
  if (std::get<larkspan_gui::Args>(parsed).debug) setenv("LARKSPAN_DEBUG", "1", 1);
  int status = larkspan_gui::run();
  // The process ends here, at once: threads still running (a connect, a broker call) are
  // not waited for, and nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
