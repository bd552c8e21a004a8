#pragma once

// Running the programs that projects and local connectors name: the user's full PATH, and
// stopping a process group.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime.hpp"

namespace talvoria::project_run {

// The PATH of the user's login shell, or nothing. A program started from the desktop inherits a
// short PATH; the tools that projects name are often found only on the login shell's. Computed
// once per run (nothing is kept too, so a failed lookup is not retried); concurrent first
// callers share one shell run.
platform::Task<std::optional<std::string>> user_path();

// Stops every process of group `group`: SIGTERM, then `wait` on the calling thread, then
// SIGKILL, both always sent. Blocks: call it on the blocking pool or a thread of its own, never
// directly in a task. Reports nothing; a group that has already ended is fine.
void kill_group(std::uint32_t group, std::chrono::milliseconds wait);

// The pieces of user_path, which tests run directly (user_path keeps its first answer).

// The login shell to ask: `shell_variable` (the SHELL variable) when it is valid UTF-8, not
// empty and absolute; otherwise `account_shell` (the user's entry in the password database) by
// the same test; otherwise "/bin/sh". Either may be null.
std::string choose_login_shell(const char* shell_variable, const char* account_shell);
std::string login_shell();

// Runs `shell` as a login, interactive shell that prints its PATH between markers and answers
// that PATH, or nothing when the shell cannot start, prints no PATH or an empty one, or has not
// exited with its output read within `limit` (then its process group is killed).
platform::Task<std::optional<std::string>> read_login_path(std::string shell,
                                                           std::chrono::milliseconds limit);

}  // namespace talvoria::project_run
