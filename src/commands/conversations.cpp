/*
 * Runs each chat command's work on the SQLite connection through `with` and turns the outcome into
 * JSON. A failure leaves through TRY before an answer is built, and commands that only write
 * answer JSON null. `Db::access` guards the database with one mutex and a flag checked under it.
 */
#include "commands/conversations.hpp"

namespace talvoria::commands::conversations {

using platform::sqlite::Connection;
using platform::sqlite::Transaction;

namespace {

// The parameters are numbered, so the id is passed first and the title second, although the title
// comes first in the statement.
constexpr std::string_view k_rename_sql = "UPDATE conversations SET title = ?2 WHERE id = ?1";
constexpr std::string_view k_delete_sql = "DELETE FROM conversations WHERE id = ?1";

}  // namespace

Result<Db::Access> Db::access() {
    std::unique_lock lock(m_mutex);
    if (m_poisoned)
        return Error(std::string(k_storage_unavailable));
    // The lock moves into the Access, so the mutex stays held past this return; the refusal above
    // releases it.
    return Access(*this, std::move(lock));
}

Error storage_error(const Error& database_error) {
    return fail("storage error: {}", database_error.message);
}

Result<nlohmann::json> conversations_list(Db& db) {
    auto summaries = TRY(with(db, [](Connection& connection) { return store::list(connection); }));
    return nlohmann::json(summaries);
}

Result<nlohmann::json> conversation_messages(Db& db, std::string id) {
    auto messages =
        TRY(with(db, [&](Connection& connection) { return store::messages(connection, id); }));
    return nlohmann::json(messages);
}

Result<nlohmann::json> conversation_save_message(Db& db, std::string id, std::string title,
                                                 store::StoredMessage message,
                                                 std::optional<std::string> project_id) {
    TRY(with(db, [&](Connection& connection) -> Status {
        // One clock reading is handed to both writes, so they cannot disagree about the time.
        std::int64_t now = db.now();
        // Creating the conversation and storing its message share one transaction: a message
        // the database refuses must not leave an empty chat behind in the list.
        auto transaction = TRY(Transaction::begin(connection));
        TRY(store::ensure(connection, id, title, project_id, now));
        TRY(store::put_message(connection, id, message, now));
        return transaction.commit();
    }));
    return nlohmann::json(nullptr);
}

// An id that matches no row changes nothing, which SQL does not count as an error, so the answer
// is still null.
Result<nlohmann::json> conversation_rename(Db& db, std::string id, std::string title) {
    TRY(with(db,
             [&](Connection& connection) { return connection.execute(k_rename_sql, id, title); }));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> conversation_delete(Db& db, std::string id) {
    TRY(with(db, [&](Connection& connection) { return connection.execute(k_delete_sql, id); }));
    return nlohmann::json(nullptr);
}

}  // namespace talvoria::commands::conversations
