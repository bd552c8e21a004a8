#pragma once

// The one place where engine servers are started: the model servers of local chat and the image
// engine. Keeping every such start behind one function leaves a single spot to look at when
// asking which long-lived helper programs the application runs, and how.

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::proc_guard {

// Starts `command` exactly as the caller prepared it (program, arguments, working folder,
// environment, standard streams, what happens when the handle is dropped) in `group`, and answers
// the running child's handle, or the system's reason it could not start. Nothing is added to the
// command and nothing is recorded: keeping the handle, and stopping the child on demand or at
// exit, is the caller's. Does not block. The command is taken by value because the task may
// start after the caller's full expression has ended.
platform::Task<Result<platform::Process>> spawn(platform::Command command,
                                                platform::ProcessGroup group);

}  // namespace talvoria::proc_guard
