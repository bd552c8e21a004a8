/*
 * Runs the conversation commands against a database file in a temporary folder, with a clock moved
 * by hand so that stored times can be compared exactly. The tests write through the commands and
 * read back through them, or through SQL where a command would not show the row. Those that throw
 * inside db.with open a second connection to the same file, because the handle refuses calls from
 * then on.
 */
#include "store/conversation_commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/command_results.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::conversation {
namespace {

using platform::sqlite::Connection;
using testing::TempFolder;
using Json = talvoria::platform::Json;

using testing::expect_error;
using testing::expect_json;

store::StoredMessage message(std::int64_t seq, std::string text, std::string role = "user") {
    // The one text fills both display and content, which is why the two match in the expected
    // listings.
    return {seq, std::move(role), text, text, "{}"};
}

class ConversationCommands : public ::testing::Test {
protected:
    // The order of these members matters: the database is opened inside the folder and given the
    // clock, so both must exist before it and outlive it. The clock starts at 1000, the time of
    // each save made before the first at().
    TempFolder dir;
    platform::ManualClock clock{1000};
    Db db{store::open(dir / "talvoria.db").value(), clock};

    // Moves the handle's clock to `ms` milliseconds since 1970.
    void at(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms - clock.now_ms())); }
};

TEST_F(ConversationCommands, SavingToANewIdCreatesTheChatWithItsTitleAndProject) {
    EXPECT_EQ(expect_json(
                  conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::string("p1"))),
              Json(nullptr));
    at(2000);
    expect_json(conversation_save_message(db, "c2", "Other", message(1, "yo"), std::nullopt));

    // The chat updated last comes first, and a chat saved without a project has no projectId key
    // at all rather than a null one.
    EXPECT_EQ(expect_json(conversations_list(db)),
              Json::parse(R"([{"id":"c2","title":"Other","updatedAt":2000},
                              {"id":"c1","title":"Trip","updatedAt":1000,"projectId":"p1"}])"));
    // The listing carries only the updated time, so the creation time is read from the table.
    auto created = db.access().value().connection().query_value<std::int64_t>(
        "SELECT created_at FROM conversations WHERE id = 'c1'");
    EXPECT_EQ(created.value(), 1000);
}

TEST_F(ConversationCommands, SavingToAnExistingChatOnlyMovesItsUpdatedTime) {
    expect_json(conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::nullopt));
    at(2000);
    expect_json(conversation_save_message(db, "c2", "Other", message(1, "yo"), std::nullopt));
    at(3000);
    // The title and project of a later save are ignored: c1 stays "Trip" and gains no projectId.
    expect_json(conversation_save_message(db, "c1", "New title", message(2, "ok", "assistant"),
                                          std::string("p9")));
    at(4000);
    // Sequence number 2 is already taken in c1, so this save replaces that message instead of
    // adding a third, and still moves the updated time from 3000 to 4000.
    expect_json(conversation_save_message(db, "c1", "Trip", message(2, "changed", "assistant"),
                                          std::nullopt));

    EXPECT_EQ(expect_json(conversations_list(db)),
              Json::parse(R"([{"id":"c1","title":"Trip","updatedAt":4000},
                              {"id":"c2","title":"Other","updatedAt":2000}])"));
    EXPECT_EQ(expect_json(conversation_messages(db, "c1")),
              Json::parse(R"([{"seq":1,"role":"user","display":"hi","content":"hi","meta":"{}"},
                              {"seq":2,"role":"assistant","display":"changed",
                               "content":"changed","meta":"{}"}])"));
}

TEST_F(ConversationCommands, ARefusedMessageLeavesNoEmptyChatBehind) {
    // The table's CHECK refuses the role "system". As c1 is new, this save would also have created
    // the chat, so the empty listing shows that neither row stays when the message fails.
    auto error = expect_error(
        conversation_save_message(db, "c1", "Trip", message(1, "hi", "system"), std::nullopt));
    EXPECT_EQ(error, "storage error: CHECK constraint failed: role IN ('user', 'assistant')");
    EXPECT_EQ(expect_json(conversations_list(db)), Json::array());
}

TEST_F(ConversationCommands, RenameKeepsThePlaceAndUnknownIdsChangeNothing) {
    expect_json(conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::nullopt));
    at(2000);
    expect_json(conversation_save_message(db, "c2", "Other", message(1, "yo"), std::nullopt));
    at(3000);
    // An empty title is accepted as it is. The rename happens at 3000 but c1 keeps its updated
    // time of 1000, so it stays below c2.
    EXPECT_EQ(expect_json(conversation_rename(db, "c1", "")), Json(nullptr));
    EXPECT_EQ(expect_json(conversation_rename(db, "missing", "x")), Json(nullptr));
    EXPECT_EQ(expect_json(conversations_list(db)),
              Json::parse(R"([{"id":"c2","title":"Other","updatedAt":2000},
                              {"id":"c1","title":"","updatedAt":1000}])"));
}

TEST_F(ConversationCommands, DeleteTakesTheMessagesAndLeavesMemoriesNamingTheChat) {
    expect_json(conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::nullopt));
    expect_json(conversation_save_message(db, "c1", "Trip", message(2, "ho"), std::nullopt));
    // The memory refers to the chat by id only, and is added through db.with because no command
    // here creates one.
    auto memory = db.with([](Connection& connection) {
        return store::add_memory(connection, "likes trains", "model", std::string("c1"), 5);
    });
    ASSERT_TRUE(memory.ok());

    EXPECT_EQ(expect_json(conversation_delete(db, "c1")), Json(nullptr));
    // Deleting an id that is already gone answers null, just as the first delete did.
    EXPECT_EQ(expect_json(conversation_delete(db, "c1")), Json(nullptr));
    EXPECT_EQ(expect_json(conversation_messages(db, "c1")), Json::array());
    EXPECT_EQ(expect_json(conversations_list(db)), Json::array());
    // Counts over the whole table, so messages orphaned by the delete would show even if asking
    // for c1 by id found nothing.
    auto remaining =
        db.access().value().connection().query_value<std::int64_t>("SELECT count(*) FROM messages");
    EXPECT_EQ(remaining.value(), 0);
    auto kept =
        db.with([&](Connection& connection) { return store::memory(connection, memory->id); });
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->conversation_id, "c1");
}

TEST_F(ConversationCommands, WithWordsDatabaseErrorsAndTheMissingRow) {
    // No memory was added, so id 42 matches no row; the lookup reports that as an error and not as
    // an empty value.
    auto missing = db.with([](Connection& connection) { return store::memory(connection, 42); });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "storage error: Query returned no rows");

    auto refused = db.with([](Connection& connection) {
        return connection.execute("INSERT INTO nowhere VALUES (1)");
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "storage error: no such table: nowhere");

    // A returned error leaves the handle usable.
    EXPECT_EQ(expect_json(conversations_list(db)), Json::array());
}

TEST_F(ConversationCommands, AnExceptionInsideTheLockPoisonsEveryLaterCall) {
    expect_json(conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::nullopt));
    // The fault continues outward as the failure of the call during which it happened.
    EXPECT_THROW(
        (void)db.with([](Connection&) -> Status { throw std::runtime_error("unexpected fault"); }),
        std::runtime_error);

    // The refusal comes from access() itself, and its text lacks the "storage error: " prefix that
    // a failed statement gets.
    EXPECT_FALSE(db.access().ok());
    EXPECT_EQ(db.access().error().message, "storage is unavailable");
    for (const auto& error : {
             expect_error(conversations_list(db)),
             expect_error(conversation_messages(db, "c1")),
             expect_error(conversation_save_message(db, "c1", "T", message(2, "x"), std::nullopt)),
             expect_error(conversation_rename(db, "c1", "x")),
             expect_error(conversation_delete(db, "c1")),
         }) {
        EXPECT_EQ(error, "storage is unavailable");
    }

    // A separate connection can still read the file. It finds c1 as first saved, with its title
    // and the time 1000, so the refused save, rename and delete changed nothing.
    auto reader = store::open(dir / "talvoria.db");
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(store::conversations(*reader).value(),
              (std::vector<store::ConversationSummary>{{"c1", "Trip", 1000, std::nullopt}}));
}

TEST_F(ConversationCommands, AFaultInsideATransactionRollsItBack) {
    expect_json(conversation_save_message(db, "c1", "Trip", message(1, "hi"), std::nullopt));
    EXPECT_THROW((void)db.with([](Connection& connection) -> Status {
        // The transaction is local to the callback and never committed, so unwinding destroys it
        // before the exception leaves db.with, and that undoes the delete.
        auto transaction = platform::sqlite::Transaction::begin(connection).value();
        (void)connection.execute("DELETE FROM messages");
        throw std::runtime_error("unexpected fault");
    }),
                 std::runtime_error);
    auto reader = store::open(dir / "talvoria.db");
    ASSERT_TRUE(reader.ok());
    // Another connection sees only committed data: 1 is the message saved at the start, where a
    // committed delete would give 0.
    EXPECT_EQ(reader->query_value<std::int64_t>("SELECT count(*) FROM messages").value(), 1);
}

}  // namespace
}  // namespace talvoria::commands::conversation
