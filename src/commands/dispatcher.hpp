#pragma once

// The one entry point of the page's commands. The shell hands every call of the main window's
// page to `dispatch`, whatever transport brought it; tests call it directly.

#include "commands/registry.hpp"
#include "shell/app_handle.hpp"
#include "shell/call.hpp"

namespace talvoria::commands {

// Serves `call` from the application's command table. Answers false, leaving the call and its
// responder untouched, when no command has exactly that name; the shell then answers "Command {}
// not found". Otherwise takes the call's payload, headers and responder and answers exactly once:
// a synchronous command on the calling thread (the event-loop thread) before returning, an
// asynchronous one later from a task on the shared platform::Runtime, found in the application's
// state registry.
bool dispatch(shell::AppHandle& app, shell::Call& call);

// The same over another table (tests register their own commands).
bool dispatch(const CommandTable& table, shell::AppHandle& app, shell::Call& call);

// The application's commands: built on first use from every command module's registration, and
// read-only afterwards.
const CommandTable& command_table();

}  // namespace talvoria::commands
