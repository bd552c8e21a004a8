/*
 * Carries the page's chat requests to the store, one database lock per command. Four of the
 * commands are a single store call; saving a message makes two writes and therefore opens a
 * transaction of its own. register_commands ties the functions to the names and argument keys
 * under which the page calls them.
 */
#include "store/conversation_commands.hpp"

#include "commands/registry.hpp"

namespace talvoria::commands::conversation {

using platform::sqlite::Connection;
using platform::sqlite::Transaction;

Result<std::vector<store::ConversationSummary>> conversations_list(Db& db) {
    return db.with([](Connection& connection) { return store::conversations(connection); });
}

Result<std::vector<store::StoredMessage>> conversation_messages(Db& db, std::string id) {
    // Capturing by reference is sound because the operation has finished, and its result is in
    // hand, before `id` goes out of scope.
    return db.with([&](Connection& connection) { return store::messages(connection, id); });
}

Status conversation_save_message(Db& db, std::string id, std::string title,
                                 store::StoredMessage message,
                                 std::optional<std::string> project_id) {
    return db.with([&](Connection& connection) -> Status {
        // Read once, so that a new conversation and its first message carry the same time.
        std::int64_t now = db.now();
        // Creating the conversation and storing its message share one transaction: a message
        // the database refuses must not leave an empty chat behind in the list.
        auto transaction = TRY(Transaction::begin(connection));
        TRY(store::ensure_conversation(connection, id, title, project_id, now));
        TRY(store::put_message(connection, id, message, now));
        // Reached when both writes succeeded; a failed TRY above leaves the lambda with the
        // transaction uncommitted. A failing commit is itself the command's answer.
        return transaction.commit();
    });
}

Status conversation_rename(Db& db, std::string id, std::string title) {
    return db.with(
        [&](Connection& connection) { return store::rename_conversation(connection, id, title); });
}

Status conversation_delete(Db& db, std::string id) {
    return db.with(
        [&](Connection& connection) { return store::delete_conversation(connection, id); });
}

void register_commands(CommandTable& table) {
    table.add("conversations_list", conversations_list, state<Db>());
    table.add("conversation_messages", conversation_messages, state<Db>(), arg<std::string>("id"));
    // The argument entries follow the order of the function's parameters after `db`; the page's
    // key is "projectId" where the parameter is `project_id`.
    table.add("conversation_save_message", conversation_save_message, state<Db>(),
              arg<std::string>("id"), arg<std::string>("title"),
              arg<store::StoredMessage>("message"), arg<std::optional<std::string>>("projectId"));
    table.add("conversation_rename", conversation_rename, state<Db>(), arg<std::string>("id"),
              arg<std::string>("title"));
    table.add("conversation_delete", conversation_delete, state<Db>(), arg<std::string>("id"));
}

}  // namespace talvoria::commands::conversation
