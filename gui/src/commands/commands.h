// This folder holds the commands: the table and its dispatch (this header), the bodies
// (command_bodies.h, a file per kind: session, page, order, search and configuration), what
// every body that reaches the broker does alike (broker_call.h), and what only the bodies read
// and write (config_payload.h, the configuration form's record; text_case.h, the upper-casing
// of symbols and queries). The window's command handler includes this header. The bodies use
// the session (session/) and what serves the whole back end; nothing there includes them.
//
// Threads: the folder starts none of its own. get_version is answered on the thread that
// dispatches (the window's main thread); every other body runs as a task on the runtime's
// workers and waits there for its broker calls, which run on the runtime's blocking pool. The
// Runtime is its builder's (App, in the program), and so is the GuiState the bodies share
// slot by slot. connect starts its session's event pump (session/event_pump.h).
//
// The page/back-end contract's command side: the table of the 21 command names, the
// reading of each command's arguments from the page's JSON object, and the dispatch that
// answers get_version at once and runs every other command as a task on the runtime's
// workers. Nothing here needs the window: tests call commands by name with a JSON text.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "gui_state.h"
#include "json.h"
#include "runtime.h"
#include "session/session_hooks.h"

namespace larkspan_gui {

// A command's answer: the JSON text of its result, or the error text the page is given.
using CommandResult = std::expected<std::string, std::string>;

// The JSON text "null", the result of commands that answer nothing.
CommandResult null_result();

// Asks the shell to close the window that sent the request.
using WindowCloser = std::function<std::expected<void, std::string>()>;

// What a command body gets besides its own arguments. Copyable; every member is safe to
// use from the worker the body runs on.
struct CommandContext {
  std::shared_ptr<GuiState> state;
  Runtime* runtime = nullptr;  // broker calls go through runtime->run_broker_call
  Emitter emit;
  WindowCloser close_window;
  std::shared_ptr<const SessionHooks> session;  // null: the defaults
  std::uint64_t sequence = 0;                   // its place in the order the commands arrived
};

// Reads a command's arguments from the page's object by their camelCase keys. The first
// missing or mistyped argument is kept as the error; later reads then give defaults, so a
// body is run only when ok().
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : ArgReader(command, larkspan_core::JsonIn(args)) {}
  // Arguments read from text: record readers can then refuse repeated keys and say where.
  ArgReader(std::string_view command, const larkspan_core::JsonIn& args)
      : command_(command), args_(args.value()), root_(args) {}

  std::string string(std::string_view key);
  double number(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::vector<std::string> strings(std::string_view key);
  // A record, read by `read` from the member; its failure is this argument's error.
  template <class T>
  T record(std::string_view key, larkspan_core::Result<T> (*read)(const larkspan_core::JsonIn&));
  // Null or left out: none.
  std::optional<double> optional_number(std::string_view key);

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  // The member, or null after recording why it cannot be read.
  const nlohmann::json* member(std::string_view key, bool optional);
  void fail(std::string_view key, std::string why);

  std::string_view command_;
  const nlohmann::json& args_;
  larkspan_core::JsonIn root_;  // args_, with where it sits in the text when there is one
  std::optional<std::string> error_;
};

template <class T>
T ArgReader::record(std::string_view key, larkspan_core::Result<T> (*read)(const larkspan_core::JsonIn&)) {
  const nlohmann::json* v = member(key, false);
  if (!v) return T{};
  auto value = read(root_.member(key, *v));
  if (!value) {
    fail(key, value.error().message());
    return T{};
  }
  return std::move(*value);
}

// One entry of the table: reads the arguments, then runs the body.
using CommandFn = CommandResult (*)(CommandContext& context, ArgReader& args);

struct CommandEntry {
  std::string_view name;
  CommandFn run;  // null for get_version, which is answered without a task
};

// The 21 commands, in the order the names are compared.
const std::array<CommandEntry, 21>& command_table();
// The entry of that exact name (no other case, no spaces), or null.
const CommandEntry* find_command(std::string_view name);

// Routes the page's requests. Thread-safe.
class CommandRouter {
 public:
  using Answer = std::move_only_function<void(CommandResult)>;

  // `session` replaces the session commands' defaults (tests); null keeps them.
  CommandRouter(std::shared_ptr<GuiState> state, Runtime& runtime, Emitter emit,
                std::shared_ptr<const SessionHooks> session = nullptr);

  // Answers `answer` exactly once: get_version before this returns, on the calling thread;
  // any other command later, from the worker its task runs on.
  void run(const CommandEntry& command, std::string args_json, WindowCloser close_window, Answer answer);
  // The same by name. Returns false, answering nothing, for a name not in the table; the
  // shell then answers "Command {} not found".
  bool dispatch(std::string_view name, std::string args_json, WindowCloser close_window, Answer answer);

  const std::shared_ptr<GuiState>& state() const { return state_; }

 private:
  std::shared_ptr<GuiState> state_;
  Runtime& runtime_;
  Emitter emit_;
  std::shared_ptr<const SessionHooks> session_;
};

}  // namespace larkspan_gui
