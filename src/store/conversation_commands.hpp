#pragma once

// The commands through which the page keeps its chats. Each runs one store operation through the
// database handle's `with`, which takes the lock and words the failure.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::conversation {

using store::Db;

// ---- Commands -------------------------------------------------------------------------------
// Each answers its value, or the error sentence.

// Most recently updated first.
Result<std::vector<store::ConversationSummary>> conversations_list(Db& db);
// The conversation's messages by ascending seq; empty for an unknown id.
Result<std::vector<store::StoredMessage>> conversation_messages(Db& db, std::string id);
// Creates the conversation when it is new (an existing one keeps its title and project) and
// stores the message at its seq.
Status conversation_save_message(Db& db, std::string id, std::string title,
                                 store::StoredMessage message,
                                 std::optional<std::string> project_id);
// Succeeds also for an unknown id.
Status conversation_rename(Db& db, std::string id, std::string title);
// Succeeds also for an unknown id. The messages go with the conversation.
Status conversation_delete(Db& db, std::string id);

// Registers the five commands above.
void register_commands(CommandTable& table);

}  // namespace talvoria::commands::conversation
