#pragma once

// The page's commands for cloud models. `cloud_chat` relays one answer of a cloud model; its
// cancel command, `cloud_chat_cancel`, lives with the other cancel commands in
// commands/cancel_commands.

#include <optional>
#include <string>

#include <memory>
#include <vector>

#include "cloud/cloud.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "store/db.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::cloud {

// Sends the page's request `body` for `model` to the connection `connection_id` with the
// connection's address and credentials, and relays the streamed reply through `on_chunk` as text
// pieces that never split a character. `ollama` sends an OpenAI-compatible connection's request to
// the Ollama server's own chat address instead. Answers null when the reply ended or the request
// was cancelled (a cancel that came first makes no request at all); otherwise the error sentence.
platform::Task<Status> cloud_chat(talvoria::cloud::Cloud& cloud, platform::ChatCancels& cancels,
                                  std::string request_id, std::string connection_id,
                                  std::string model, shell::Json body, std::optional<bool> ollama,
                                  shell::Channel on_chunk);

// The `Cloud` state from the saved list "cloud.connections". When the row cannot be read, the
// state starts without saved connections and refuses every change, so that the stored list is
// never written over. Fails only when the http client cannot be built.
Result<std::shared_ptr<talvoria::cloud::Cloud>> load(store::Db& db, platform::Runtime& runtime);

// Writes the saved connections and the unreadable entries under "cloud.connections".
Status persist(store::Db& db, const talvoria::cloud::Cloud& cloud);

// The five built-in connections, then the saved ones.
std::vector<talvoria::cloud::ConnectionView> cloud_connections(talvoria::cloud::Cloud& cloud);

// Removes a connection's key and, for a saved connection, the connection.
Status cloud_connection_delete(talvoria::cloud::Cloud& cloud, store::Db& db, std::string id);

// Checks, lists the models with the key, then stores the key and the connection.
platform::Task<Result<talvoria::cloud::Saved>> cloud_connection_save(
    talvoria::cloud::Cloud& cloud, store::Db& db, talvoria::cloud::Connection connection,
    std::optional<std::string> secret);

// The models the saved key of a connection can use.
platform::Task<Result<std::vector<talvoria::cloud::CloudModelInfo>>> cloud_models(
    talvoria::cloud::Cloud& cloud, std::string id);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::cloud
