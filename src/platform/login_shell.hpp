#pragma once

// The PATH of the user's login shell, under which the programs that projects and local
// connectors name are found.

#include <chrono>
#include <optional>
#include <string>

#include "platform/runtime.hpp"

namespace talvoria::platform {

// The PATH of the user's login shell, or nothing. A program started from the desktop inherits a
// short PATH; the tools that projects name are often found only on the login shell's. Computed
// once per run (nothing is kept too, so a failed lookup is not retried); concurrent first
// callers share one shell run.
Task<std::optional<std::string>> user_path();

// The pieces of user_path, which tests run directly (user_path keeps its first answer).

// The login shell to ask: `shell_variable` (the SHELL variable) when it is valid UTF-8, not
// empty and absolute; otherwise `account_shell` (the user's entry in the password database) by
// the same test; otherwise "/bin/sh". Either may be null.
std::string choose_login_shell(const char* shell_variable, const char* account_shell);
std::string login_shell();

// Runs `shell` as a login, interactive shell that prints its PATH between markers and answers
// that PATH, or nothing when the shell cannot start, prints no PATH or an empty one, or has not
// exited with its output read within `limit` (then its process group is killed).
Task<std::optional<std::string>> read_login_path(std::string shell,
                                                 std::chrono::milliseconds limit);

}  // namespace talvoria::platform
