#include <cstdio>
#include <iostream>
#include "cli.h"
#include "version.h"
#include "shell/shell.h"
namespace larkspan_gui { const larkspan_shell::AssetTable& page_assets(); }
int main(int argc, char** argv) {
  auto parsed = larkspan_gui::parse_command_line(argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  larkspan_shell::ShellOptions o;
  o.app_name = "larkspan"; o.title = "larkspan"; o.width = 1000; o.height = 620; o.min_width = 900; o.min_height = 500;
  o.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
  o.assets = &larkspan_gui::page_assets();
  o.setup = [](larkspan_shell::Shell& s) { (void)s.handle().set_title("larkspan v" + std::string(larkspan_gui::APP_VERSION)); };
  o.handler = [](larkspan_shell::Request r, larkspan_shell::Responder& resp) {
    if (r.command == "get_version") { resp.resolve("\"0.9.137 (f9f35c45)\""); return true; }
    return false;
  };
  auto shell = larkspan_shell::Shell::create(std::move(o));
  if (!shell) { std::cerr << shell.error() << "\n"; return 101; }
  (*shell)->run();
}
