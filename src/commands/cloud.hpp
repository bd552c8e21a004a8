#pragma once

// The page's commands for cloud models. `cloud_chat` relays one answer of a cloud model; its
// cancel command, `cloud_chat_cancel`, lives with the other cancel commands in commands/local.

#include <optional>
#include <string>

#include "../cloud.hpp"
#include "commands/local.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::cloud {

// Sends the page's request `body` for `model` to the connection `connection_id` with the
// connection's address and credentials, and relays the streamed reply through `on_chunk` as text
// pieces that never split a character. `ollama` sends an OpenAI-compatible connection's request to
// the Ollama server's own chat address instead. Answers null when the reply ended or the request
// was cancelled (a cancel that came first makes no request at all); otherwise the error sentence.
platform::Task<Status> cloud_chat(talvoria::cloud::Cloud& cloud, local::ChatCancels& cancels,
                                  std::string request_id, std::string connection_id,
                                  std::string model, shell::Json body, std::optional<bool> ollama,
                                  shell::Channel on_chunk);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::cloud
