/*
 * Tests the store functions directly on a connection: opening and migrating files, conversations
 * and messages, memories with their full-text index, projects, settings and time. The migration
 * tests prepare a file through a connection that doesn't migrate, close it, then call open and
 * inspect the version and schema it leaves. The other database tests start from the fixture's new,
 * fully migrated file. Steps that must succeed go through expect_ok, which throws, while expected
 * failures are held as results and compared by message. Times are passed in as small numbers, so
 * stamps and sort orders can be worked out by hand.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/json.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::store {
namespace {

using platform::sqlite::Statement;
using testing::TempFolder;
using Json = talvoria::platform::Json;

// Throwing ends the test at the failed step with the store's own message, where going on would use
// a value that isn't there. It also works in places an ASSERT can't, such as the fixture's member
// initializer and functions that return a value.
template <typename T>
T expect_ok(Result<T> result) {
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    // The result was taken by value, so its content can be moved out. That lets an open connection
    // be handed on without a copy.
    return std::move(result).value();
}

// For calls that answer only success or failure and have no value to hand back.
void expect_ok(Status status) {
    if (!status.ok())
        throw std::runtime_error(status.error().message);
}

// A connection that does not migrate, for building files as older releases left them.
Connection open_raw(const std::filesystem::path& path) {
    // With a timeout of 0 a locked file is reported at once and not waited for.
    return expect_ok(Connection::open(path, {.busy_timeout = std::chrono::milliseconds(0)}));
}

// Builds a file at `version` the way a release of that version left it.
void build_file_at(const std::filesystem::path& path, std::int64_t version) {
    auto connection = open_raw(path);
    for (std::int64_t number = 1; number <= version; ++number) {
        // Migrations are numbered from 1 but stored from index 0: version 3 runs the batches at 0,
        // 1 and 2. `version` must not exceed the number of batches.
        expect_ok(connection.execute_batch(migration_batches()[number - 1]));
    }
    // open reads this number to decide where to continue. Left at 0, it would start again from the
    // first migration on a file that already has its tables.
    expect_ok(connection.set_pragma("user_version", version));
}

// Leaves out SQLite's own objects and the helper tables FTS5 keeps for memories_fts. The table
// memories_fts itself stays in, because the pattern asks for at least one more character. A set
// makes the comparison independent of creation order.
std::set<std::string> schema_names(Connection& connection) {
    auto names = expect_ok(connection.query_all(
        "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE "
        "'memories_fts_%'",
        [](Statement& row) { return row.get<std::string>(0); }));
    return {names.begin(), names.end()};
}

// The table name is pasted into the SQL because a bound parameter can't stand for one. Pass only
// fixed names.
std::int64_t count_rows(Connection& connection, std::string_view table) {
    return expect_ok(
        connection.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {}", table)));
}

// The default limit is far above the few rows these tests add, so only the tests about the limit
// see a cut.
std::vector<std::int64_t> search(Connection& connection, std::vector<std::string> terms,
                                 std::int64_t limit = 50) {
    return expect_ok(search_memories(connection, terms, limit));
}

class StoreTest : public ::testing::Test {
protected:
    TempFolder dir;
    // Declared after `dir` because the folder has to exist when the file is opened, and so that
    // the connection closes before the folder goes.
    Connection db = expect_ok(open(dir / "talvoria.db"));
};

// ---- Opening and migrations -----------------------------------------------------------------

TEST(StoreOpen, NewFileGetsEveryMigrationAndTheConnectionSettings) {
    TempFolder dir;
    auto connection = expect_ok(open(dir / "talvoria.db"));
    EXPECT_EQ(expect_ok(connection.pragma_int("user_version")), 9);
    // SQLite keeps the journal mode in the file but the foreign key switch only in the connection,
    // so open has to set the latter each time.
    EXPECT_EQ(expect_ok(connection.pragma_int("foreign_keys")), 1);
    EXPECT_EQ(expect_ok(connection.query_value<std::string>("PRAGMA journal_mode")), "wal");
    // chat_instructions is not in this list: migration 8 creates that table, and it is gone again
    // at version 9.
    EXPECT_EQ(schema_names(connection),
              (std::set<std::string>{"conversations", "messages", "conversations_by_update",
                                     "conversations_by_project", "settings", "memories",
                                     "memories_by_update", "memories_fts", "memories_ai",
                                     "memories_ad", "memories_au", "projects"}));
    // The projects table carries the columns added by migrations 6 and 7.
    auto columns = expect_ok(
        connection.query_all("SELECT name FROM pragma_table_info('projects') ORDER BY cid",
                             [](Statement& row) { return row.get<std::string>(0); }));
    // Ordered by position, so columns added to an existing table come last.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "path", "instructions", "created_at",
                                                 "opened_at", "checks", "verify"}));
}

TEST(StoreOpen, FilesAtOrAboveTheCurrentVersionOrBelowZeroAreLeftAsTheyAre) {
    // 9 is the current version, 12 stands for a file written by a newer release, and -1 is below
    // any valid version.
    for (std::int64_t version : {9, 12, -1}) {
        SCOPED_TRACE(version);
        TempFolder dir;
        {
            auto raw = open_raw(dir / "talvoria.db");
            // A single unrelated table makes any migration that ran visible, since its tables
            // would appear beside this one.
            expect_ok(raw.execute_batch("CREATE TABLE later (x INTEGER)"));
            expect_ok(raw.set_pragma("user_version", version));
        }
        auto connection = open(dir / "talvoria.db");
        ASSERT_TRUE(connection.ok()) << connection.error().message;
        EXPECT_EQ(expect_ok(connection->pragma_int("user_version")), version);
        EXPECT_EQ(schema_names(*connection), (std::set<std::string>{"later"}));
    }
}

TEST(StoreOpen, FailedMigrationKeepsTheEarlierOnesAndTheNextOpenResumes) {
    TempFolder dir;
    {
        // A stray table makes migration 8 fail part-way through a start from an empty file.
        auto raw = open_raw(dir / "talvoria.db");
        // The version stays 0, so open starts with migration 1 and meets the stray table only at
        // the eighth.
        expect_ok(raw.execute_batch("CREATE TABLE chat_instructions (x INTEGER)"));
    }
    auto failed = open(dir / "talvoria.db");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "table chat_instructions already exists");
    {
        auto raw = open_raw(dir / "talvoria.db");
        // Migrations are kept one by one together with their version number: the first seven stay,
        // and the failed eighth leaves the number at 7.
        EXPECT_EQ(expect_ok(raw.pragma_int("user_version")), 7);
        EXPECT_TRUE(schema_names(raw).contains("projects"));
        // With the obstacle gone, the next open carries on from version 7 and reaches 9.
        expect_ok(raw.execute_batch("DROP TABLE chat_instructions"));
    }
    auto resumed = open(dir / "talvoria.db");
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(expect_ok(resumed->pragma_int("user_version")), 9);
    EXPECT_FALSE(schema_names(*resumed).contains("chat_instructions"));
}

TEST(StoreOpen, AMigrationFailingPartWayThroughItsBatchLeavesNoneOfIt) {
    TempFolder dir;
    {
        // An index already named as migration 5's last statement names its index: the batch
        // fails after creating the projects table and adding a column to conversations.
        auto raw = open_raw(dir / "talvoria.db");
        // Index names are shared across the whole database, so an index on an unrelated table is
        // enough to collide. Nothing else stands in the way of the statements before it.
        expect_ok(raw.execute_batch(
            "CREATE TABLE stray (x INTEGER); CREATE INDEX conversations_by_project ON stray(x)"));
    }
    auto failed = open(dir / "talvoria.db");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "index conversations_by_project already exists");
    {
        auto raw = open_raw(dir / "talvoria.db");
        EXPECT_EQ(expect_ok(raw.pragma_int("user_version")), 4);
        // SQLite can roll back schema changes, so the new table and the added column disappear
        // together with the failed statement. A leftover of either would make the next attempt
        // fail.
        EXPECT_FALSE(schema_names(raw).contains("projects"));
        auto columns = expect_ok(
            raw.query_all("SELECT name FROM pragma_table_info('conversations') ORDER BY cid",
                          [](Statement& row) { return row.get<std::string>(0); }));
        EXPECT_EQ(columns, (std::vector<std::string>{"id", "title", "created_at", "updated_at"}));
        // Dropping the table drops its index as well, which frees the name for migration 5.
        expect_ok(raw.execute_batch("DROP TABLE stray"));
    }
    auto resumed = open(dir / "talvoria.db");
    ASSERT_TRUE(resumed.ok()) << resumed.error().message;
    EXPECT_EQ(expect_ok(resumed->pragma_int("user_version")), 9);
    EXPECT_TRUE(schema_names(*resumed).contains("conversations_by_project"));
}

TEST(StoreOpen, VersionThreeFileKeepsItsMemoriesAndLosesTheSpacesTable) {
    TempFolder dir;
    build_file_at(dir / "talvoria.db", 3);
    {
        auto raw = open_raw(dir / "talvoria.db");
        // The spaces table is made by hand because the first three batches don't create it. The
        // ids 4 and 9 leave gaps, so renumbering during the upgrade would show.
        expect_ok(raw.execute_batch(
            "CREATE TABLE spaces (id TEXT);"
            "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c1', 'Old', "
            "1, 2);"
            "INSERT INTO memories (id, text, origin, conversation_id, pinned, created_at, "
            "updated_at, last_used_at) VALUES (4, 'likes green tea', 'user', NULL, 1, 10, 11, 12),"
            " (9, 'works on rockets', 'model', 'c1', 0, 20, 21, NULL);"));
    }
    auto connection = expect_ok(open(dir / "talvoria.db"));
    EXPECT_FALSE(schema_names(connection).contains("spaces"));

    auto all = expect_ok(memories(connection));
    ASSERT_EQ(all.size(), 2u);
    // The older memory comes first because it is pinned. Comparing whole values covers each
    // column, including the times and the empty ones.
    EXPECT_EQ(all[0], (Memory{4, "likes green tea", "user", std::nullopt, true, 10, 11, 12}));
    EXPECT_EQ(all[1], (Memory{9, "works on rockets", "model", "c1", false, 20, 21, std::nullopt}));
    // Rows written before the upgrade must be found afterwards, so the index has to cover them
    // too. The query "rocket" reaches "rockets" through stemming.
    EXPECT_EQ(search(connection, {"tea"}), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(search(connection, {"rocket"}), (std::vector<std::int64_t>{9}));

    // The conversation saved before migration 5 has no project.
    EXPECT_EQ(expect_ok(conversations(connection)),
              (std::vector<ConversationSummary>{{"c1", "Old", 2, std::nullopt}}));
}

TEST(StoreOpen, ProjectsAddedBeforeMigrationSixReadDefaultChecksAndVerify) {
    TempFolder dir;
    build_file_at(dir / "talvoria.db", 5);
    {
        auto raw = open_raw(dir / "talvoria.db");
        // Names only columns that exist at version 5, as checks and verify arrive with later
        // migrations. Instructions are left out as well and read back as an empty text.
        expect_ok(
            raw.execute_batch("INSERT INTO projects (id, name, path, created_at, opened_at) VALUES "
                              "('p1', 'Site', '/home/u/site', 1, 2)"));
    }
    auto connection = expect_ok(open(dir / "talvoria.db"));
    auto read = expect_ok(project(connection, "p1"));
    // The added columns need defaults that suit old rows: no checks, and verify switched on.
    EXPECT_TRUE(read.checks.empty());
    EXPECT_TRUE(read.verify);
    EXPECT_EQ(read.instructions, "");
}

// ---- Conversations --------------------------------------------------------------------------

TEST_F(StoreTest, EnsureCreatesOnceAndLeavesAnExistingConversationAlone) {
    expect_ok(ensure_conversation(db, "c1", "First", std::string("p1"), 100));
    // Title, project and time all differ from the first call, and none of them may be taken over.
    expect_ok(ensure_conversation(db, "c1", "Renamed?", std::nullopt, 200));
    expect_ok(ensure_conversation(db, "c2", "Second", std::nullopt, 150));
    // The latest change comes first. Had the second call moved c1 to 200, it would stand above c2
    // at 150.
    EXPECT_EQ(expect_ok(conversations(db)), (std::vector<ConversationSummary>{
                                                {"c2", "Second", 150, std::nullopt},
                                                {"c1", "First", 100, "p1"},
                                            }));
    // The summary doesn't carry the creation time, so it is read from the table.
    EXPECT_EQ(expect_ok(db.query_value<std::int64_t>(
                  "SELECT created_at FROM conversations WHERE id = 'c1'")),
              100);
}

TEST_F(StoreTest, PutMessageReplacesItsSeqAndMovesTheConversationUp) {
    expect_ok(ensure_conversation(db, "c1", "One", std::nullopt, 100));
    expect_ok(ensure_conversation(db, "c2", "Two", std::nullopt, 200));
    // Message 2 is written before message 1 and once more afterwards, so the list below shows both
    // the sorting by seq and the replacement.
    expect_ok(put_message(db, "c1", {2, "assistant", "hi", "hi", "{}"}, 300));
    expect_ok(put_message(db, "c1", {1, "user", "hello", "hello", "{\"a\":1}"}, 301));
    expect_ok(put_message(db, "c1", {2, "assistant", "hey", "hey!", "{\"b\":2}"}, 302));

    EXPECT_EQ(expect_ok(messages(db, "c1")), (std::vector<StoredMessage>{
                                                 {1, "user", "hello", "hello", "{\"a\":1}"},
                                                 {2, "assistant", "hey", "hey!", "{\"b\":2}"},
                                             }));
    auto summaries = expect_ok(conversations(db));
    ASSERT_EQ(summaries.size(), 2u);
    // c1 started at 100, below c2 at 200, and each message moves it to the time passed in, ending
    // at 302.
    EXPECT_EQ(summaries[0].id, "c1");
    EXPECT_EQ(summaries[0].updated_at, 302);
    EXPECT_EQ(summaries[0].title, "One");
    // An unknown conversation reads as an empty list, not as an error.
    EXPECT_TRUE(expect_ok(messages(db, "unknown")).empty());
}

TEST_F(StoreTest, PutMessageIsRefusedByTheSchemaAndLeavesNothing) {
    // The refusal comes from the foreign key, which works only because the connection switched the
    // enforcement on.
    auto orphan = put_message(db, "nobody", {1, "user", "x", "x", "{}"}, 1);
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

    expect_ok(ensure_conversation(db, "c1", "One", std::nullopt, 100));
    auto bad_role = put_message(db, "c1", {1, "system", "x", "x", "{}"}, 200);
    ASSERT_FALSE(bad_role.ok());
    EXPECT_EQ(bad_role.error().message, "CHECK constraint failed: role IN ('user', 'assistant')");
    EXPECT_EQ(count_rows(db, "messages"), 0);
    // A refused message must not move the conversation's time either, so it stays at 100 and not
    // 200.
    EXPECT_EQ(expect_ok(conversations(db))[0].updated_at, 100);
}

TEST(StoreJson, ConversationLeavesOutAMissingProjectAndMemoryWritesNulls) {
    // The key is left out when there is no project, while a memory writes null for its missing
    // values. Readers of the two have to expect different shapes.
    EXPECT_EQ(Json(ConversationSummary{"c1", "T", 5, std::nullopt}),
              (Json{{"id", "c1"}, {"title", "T"}, {"updatedAt", 5}}));
    EXPECT_EQ(Json(ConversationSummary{"c1", "T", 5, "p"}),
              (Json{{"id", "c1"}, {"title", "T"}, {"updatedAt", 5}, {"projectId", "p"}}));
    EXPECT_EQ(Json(Memory{3, "t", "user", std::nullopt, false, 1, 2, std::nullopt}),
              (Json{{"id", 3},
                    {"text", "t"},
                    {"origin", "user"},
                    {"conversationId", nullptr},
                    {"pinned", false},
                    {"createdAt", 1},
                    {"updatedAt", 2},
                    {"lastUsedAt", nullptr}}));
    // Empty instructions are written as an empty text and the checks as a real JSON list, although
    // the database keeps them as text.
    EXPECT_EQ(Json(Project{"ab", "n", "/p", "", 1, 2, {"make test"}, true}),
              (Json{{"id", "ab"},
                    {"name", "n"},
                    {"path", "/p"},
                    {"instructions", ""},
                    {"createdAt", 1},
                    {"openedAt", 2},
                    {"checks", {"make test"}},
                    {"verify", true}}));
    // `meta` stays a string that holds JSON text. It is not unfolded into a nested object.
    EXPECT_EQ(
        Json(StoredMessage{-1, "user", "d", "c", "{}"}),
        (Json{{"seq", -1}, {"role", "user"}, {"display", "d"}, {"content", "c"}, {"meta", "{}"}}));
}

TEST(StoreJson, ReadsAStoredMessageFromAnObjectOrAnArray) {
    StoredMessage expected{-4, "user", "d", "c", "{}"};
    // The extra key "x" is ignored, so an object with more fields than these can still be read.
    auto from_object = stored_message_from_json(
        Json::parse(R"({"seq":-4,"role":"user","display":"d","content":"c","meta":"{}","x":1})"));
    ASSERT_TRUE(from_object.ok()) << from_object.error().message;
    EXPECT_EQ(*from_object, expected);
    // In the array form position decides: seq, role, display, content, meta. A negative seq is
    // valid in both forms.
    auto from_array = stored_message_from_json(Json::parse(R"([-4,"user","d","c","{}"])"));
    ASSERT_TRUE(from_array.ok()) << from_array.error().message;
    EXPECT_EQ(*from_array, expected);

    struct Case {
        const char* json;
        const char* error;
    };
    // 9223372036854775808 is 2 to the power of 63, one more than the largest signed 64-bit
    // integer. It is refused as a bad value, whereas 1.5 and "1" are refused as bad types and not
    // converted.
    for (
        const auto& [text, error] : std::vector<Case>{
            {R"({"role":"user","display":"d","content":"c","meta":"{}"})", "missing field `seq`"},
            {R"({"seq":1,"role":"user","display":"d","content":"c"})", "missing field `meta`"},
            {R"({"seq":1.5,"role":"user","display":"d","content":"c","meta":"{}"})",
             "invalid type: floating point `1.5`, expected i64"},
            {R"({"seq":"1","role":"user","display":"d","content":"c","meta":"{}"})",
             "invalid type: string \"1\", expected i64"},
            {R"({"seq":9223372036854775808,"role":"user","display":"d","content":"c","meta":"{}"})",
             "invalid value: integer `9223372036854775808`, expected i64"},
            {R"({"seq":1,"role":"user","display":"d","content":"c","meta":{}})",
             "invalid type: map, expected a string"},
            {R"("text")", "invalid type: string \"text\", expected struct StoredMessage"},
            {R"(null)", "invalid type: null, expected struct StoredMessage"},
            {R"([1,"user","d"])",
             "invalid length 3, expected struct StoredMessage with 5 elements"},
        }) {
        SCOPED_TRACE(text);
        auto read = stored_message_from_json(Json::parse(text));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, error);
    }
}

// ---- Memories -------------------------------------------------------------------------------

TEST_F(StoreTest, AddedMemoryIsUnpinnedAndUnusedAndReadsBackAsStored) {
    auto added = expect_ok(add_memory(db, "likes tea", "user", std::nullopt, 1000));
    // The id comes from the answer because the database chooses it. A new memory has the same
    // created and updated time.
    EXPECT_EQ(added, (Memory{added.id, "likes tea", "user", std::nullopt, false, 1000, 1000,
                             std::nullopt}));
    // No conversation c9 exists, and the memory is accepted all the same: the link isn't enforced
    // by a foreign key.
    auto from_chat = expect_ok(add_memory(db, "is a pilot", "model", std::string("c9"), 1001));
    EXPECT_EQ(from_chat.conversation_id, "c9");
    EXPECT_EQ(expect_ok(memory(db, from_chat.id)), from_chat);

    // At this level the table's CHECK constraint refuses the origin, so the message is SQLite's
    // own.
    auto refused = add_memory(db, "x", "User", std::nullopt, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "CHECK constraint failed: origin IN ('user', 'model')");
    EXPECT_EQ(count_rows(db, "memories"), 2);

    auto missing = memory(db, 999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(StoreTest, PinningKeepsTheTimeAndIndexWhileANewTextMovesBoth) {
    auto first = expect_ok(add_memory(db, "likes coffee", "user", std::nullopt, 100));
    auto second = expect_ok(add_memory(db, "owns a cat", "user", std::nullopt, 200));

    // 300 is passed in but not stored, because only a new text moves the time.
    auto pinned = expect_ok(update_memory(db, first.id, std::nullopt, true, 300));
    EXPECT_TRUE(pinned.pinned);
    EXPECT_EQ(pinned.updated_at, 100);
    EXPECT_EQ(expect_ok(memories(db))[0].id, first.id);  // pinned first despite being older
    EXPECT_EQ(search(db, {"coffee"}), (std::vector<std::int64_t>{first.id}));

    auto edited =
        expect_ok(update_memory(db, second.id, std::string("owns a dog"), std::nullopt, 400));
    EXPECT_EQ(edited.text, "owns a dog");
    EXPECT_EQ(edited.updated_at, 400);
    EXPECT_EQ(edited.created_at, 200);
    // A changed text has to replace its words in the index: the old word stops matching and the
    // new one starts.
    EXPECT_TRUE(search(db, {"cat"}).empty());
    EXPECT_EQ(search(db, {"dog"}), (std::vector<std::int64_t>{second.id}));

    // With nothing to change, the memory is answered as it stands and 500 is not stored.
    EXPECT_EQ(expect_ok(update_memory(db, second.id, std::nullopt, std::nullopt, 500)), edited);

    auto missing = update_memory(db, 999, std::string("new"), true, 600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Query returned no rows");
    // The failed update must end its transaction. One left open would take in later writes on this
    // connection and make the next BEGIN fail.
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(StoreTest, MemoriesAreListedPinnedThenNewestThenHighestId) {
    // b and c share the time 300, so only the id separates them, which puts c first. d is the
    // oldest but gets pinned, and that alone lifts it to the top.
    auto a = expect_ok(add_memory(db, "a", "user", std::nullopt, 100));
    auto b = expect_ok(add_memory(db, "b", "user", std::nullopt, 300));
    auto c = expect_ok(add_memory(db, "c", "user", std::nullopt, 300));
    auto d = expect_ok(add_memory(db, "d", "user", std::nullopt, 50));
    expect_ok(update_memory(db, d.id, std::nullopt, true, 999));
    std::vector<std::int64_t> order;
    for (const auto& memory : expect_ok(memories(db)))
        order.push_back(memory.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{d.id, c.id, b.id, a.id}));
}

TEST_F(StoreTest, TheHighestIdIsGivenAgainAfterItsMemoryIsDeleted) {
    expect_ok(add_memory(db, "a", "user", std::nullopt, 1));
    auto last = expect_ok(add_memory(db, "b", "user", std::nullopt, 1));
    // SQLite gives a new row one more than the highest id present, so deleting the last row frees
    // its number. An id kept elsewhere after a delete may later mean another memory.
    expect_ok(db.execute("DELETE FROM memories WHERE id = ?1", last.id));
    EXPECT_EQ(expect_ok(add_memory(db, "c", "user", std::nullopt, 1)).id, last.id);
}

TEST_F(StoreTest, MarkUsedStampsListedMemoriesAndPassesOverUnknownIds) {
    auto a = expect_ok(add_memory(db, "a", "user", std::nullopt, 1));
    auto b = expect_ok(add_memory(db, "b", "user", std::nullopt, 1));
    auto c = expect_ok(add_memory(db, "c", "user", std::nullopt, 1));
    // The unknown id stands in the middle, so a.id shows that the work goes on after it.
    std::vector<std::int64_t> ids{c.id, 12345, a.id};
    expect_ok(mark_memories_used(db, ids, 777));
    // An empty list must stamp nothing: 888 appears in none of the reads below.
    expect_ok(mark_memories_used(db, {}, 888));
    EXPECT_EQ(expect_ok(memory(db, a.id)).last_used_at, 777);
    EXPECT_EQ(expect_ok(memory(db, b.id)).last_used_at, std::nullopt);
    EXPECT_EQ(expect_ok(memory(db, c.id)).last_used_at, 777);
    // Being used is not a change, so the memory keeps its time and with it its place in the list.
    EXPECT_EQ(expect_ok(memory(db, a.id)).updated_at, 1);
}

TEST_F(StoreTest, ClearDeletesEveryMemoryWithItsIndexAndCountsThem) {
    // Clearing an empty table succeeds and counts 0.
    EXPECT_EQ(expect_ok(clear_memories(db)), 0u);
    expect_ok(add_memory(db, "likes tea", "user", std::nullopt, 1));
    expect_ok(add_memory(db, "likes coffee", "user", std::nullopt, 1));
    EXPECT_EQ(expect_ok(clear_memories(db)), 2u);
    EXPECT_TRUE(expect_ok(memories(db)).empty());
    // The index is a table of its own, so the list being empty doesn't prove that the words are
    // gone too.
    EXPECT_TRUE(search(db, {"likes"}).empty());
}

TEST_F(StoreTest, AMemoryRowThatCannotBeReadFailsTheWholeList) {
    expect_ok(add_memory(db, "fine", "user", std::nullopt, 1));
    // SQLite stores a text in an integer column when it can't be read as a number, so this row
    // gets in past the store's functions.
    expect_ok(db.execute_batch(
        "INSERT INTO memories (text, origin, created_at, updated_at) VALUES ('odd', 'user', "
        "'yesterday', 2)"));
    auto all = memories(db);
    ASSERT_FALSE(all.ok());
    // The row isn't skipped, and the good one isn't returned alone. The index counts from 0 in the
    // order id, text, origin, conversation_id, pinned, created_at.
    EXPECT_EQ(all.error().message, "column `created_at` (index 5) holds text, expected an integer");
}

TEST(StoreSearchQuery, KeepsLettersAndDigitsQuotesAndJoinsWithOr) {
    struct Case {
        std::vector<std::string> terms;
        std::string query;
    };
    // Everything but letters and digits is removed before quoting, including spaces, so "new york"
    // becomes one word. The term a"b OR c* shrinks to abORc, which can neither close its quotes
    // nor add an operator. Terms left empty are dropped, and when none remain the query is empty.
    for (const auto& [terms, query] : std::vector<Case>{
             {{"coffee", "tea"}, R"("coffee" OR "tea")"},
             {{"don't", "e-mail"}, R"("dont" OR "email")"},
             {{"new york"}, R"("newyork")"},
             {{"café", "東京", "x²", "Ⅻ"}, R"("café" OR "東京" OR "x²" OR "Ⅻ")"},
             {{"\"", "...", "", "a\"b OR c*"}, R"("abORc")"},
             {{"?!", "--", " "}, ""},
             {{}, ""},
         }) {
        EXPECT_EQ(memory_search_query(terms), query);
    }
}

TEST_F(StoreTest, SearchRanksByBm25StemsAndHonoursTheLimit) {
    auto once = expect_ok(add_memory(db, "I like coffee", "user", std::nullopt, 1));
    // The rows share the same time and this one is added later, so only its three mentions of
    // coffee against one make it rank first.
    auto often =
        expect_ok(add_memory(db, "coffee coffee coffee every morning", "user", std::nullopt, 1));
    auto runner = expect_ok(add_memory(db, "runs every weekend", "user", std::nullopt, 1));
    expect_ok(add_memory(db, "plays chess", "user", std::nullopt, 1));

    EXPECT_EQ(search(db, {"coffee"}), (std::vector<std::int64_t>{often.id, once.id}));
    // The limit cuts after ranking, so the best match is the one kept.
    EXPECT_EQ(search(db, {"coffee"}, 1), (std::vector<std::int64_t>{often.id}));
    // "running" and "runs" are both reduced to "run", which is how the query finds the row.
    EXPECT_EQ(search(db, {"running"}), (std::vector<std::int64_t>{runner.id}));
    // Terms are joined with OR: two rows match coffee and a third matches weekend. Case and the
    // exclamation mark make no difference.
    EXPECT_EQ(search(db, {"COFFEE!", "weekend"}).size(), 3u);
    EXPECT_TRUE(search(db, {"tea"}).empty());
    // Cleaning leaves no terms here, and an empty query must give no results, since FTS5 would
    // report it as a syntax error.
    EXPECT_TRUE(search(db, {"...", "'"}).empty());
    // Operators of the query language arrive as plain words.
    EXPECT_TRUE(search(db, {"NOT", "NEAR(", "*"}).empty());
}

// ---- Projects -------------------------------------------------------------------------------

TEST_F(StoreTest, AddingAProjectTwiceRefreshesOnlyItsOpenedTime) {
    auto added = expect_ok(add_project(db, "/home/u/site", "Site", 100));
    EXPECT_EQ(added.id.size(), 24u);
    // The id is 24 lowercase hexadecimal digits and can't be predicted, so later comparisons take
    // it from the answer.
    EXPECT_EQ(added.id.find_first_not_of("0123456789abcdef"), std::string::npos) << added.id;
    EXPECT_EQ(added, (Project{added.id, "Site", "/home/u/site", "", 100, 100, {}, true}));

    // The path identifies a project. The second call finds the existing row, ignores the new name
    // and stores only 200 as the opened time.
    auto again = expect_ok(add_project(db, "/home/u/site", "Other name", 200));
    EXPECT_EQ(again.id, added.id);
    EXPECT_EQ(again.name, "Site");
    EXPECT_EQ(again.created_at, 100);
    EXPECT_EQ(again.opened_at, 200);

    auto other = expect_ok(add_project(db, "/home/u/app", "App", 150));
    EXPECT_NE(other.id, added.id);
    auto all = expect_ok(projects(db));
    ASSERT_EQ(all.size(), 2u);
    // The first project was opened again at 200, which puts it before the one added later at 150.
    EXPECT_EQ(all[0].id, added.id);  // opened most recently
}

TEST_F(StoreTest, UpdateProjectChangesTheGivenValuesOrNothing) {
    auto added = expect_ok(add_project(db, "/p", "P", 1));
    // The path and both times stay as they were, as updating a project doesn't count as opening
    // it.
    auto updated =
        expect_ok(update_project(db, added.id, std::string("New"), std::string("Be brief"),
                                 std::vector<std::string>{"npm test", "a \"b\""}, false));
    EXPECT_EQ(updated,
              (Project{added.id, "New", "/p", "Be brief", 1, 1, {"npm test", "a \"b\""}, false}));
    // The checks are stored as one JSON text, so the quotes inside a command have to be escaped.
    EXPECT_EQ(expect_ok(db.query_value<std::string>("SELECT checks FROM projects")),
              R"(["npm test","a \"b\""])");

    // An unknown id is an error and creates no project.
    auto missing = update_project(db, "nope", std::string("x"), std::nullopt, std::nullopt, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(StoreTest, StoredChecksThatAreNotAListOfTextsReadAsNoChecks) {
    auto added = expect_ok(add_project(db, "/p", "P", 1));
    for (const char* stored : {R"({"a":1})", "[1,2]", "not json", R"(["ok", 3])"}) {
        SCOPED_TRACE(stored);
        // There is only one project, so the statement needs no WHERE. It writes past
        // update_project to plant values that function wouldn't store.
        expect_ok(db.execute("UPDATE projects SET checks = ?1, verify = 5", std::string(stored)));
        auto read = expect_ok(project(db, added.id));
        // A list with one wrong element, such as "ok" beside 3, gives no checks at all and not the
        // part that fits. Reading the project still succeeds.
        EXPECT_TRUE(read.checks.empty());
        // The stored 5 reads as true, so the flag isn't compared with 1.
        EXPECT_TRUE(read.verify);
    }
}

TEST_F(StoreTest, RemovingAProjectKeepsItsConversationsWithoutAProject) {
    auto added = expect_ok(add_project(db, "/p", "P", 1));
    expect_ok(ensure_conversation(db, "c1", "In project", added.id, 5));
    // No project with the id "other" exists, so the link isn't enforced. It also shows that
    // removing one project leaves links to others alone.
    expect_ok(ensure_conversation(db, "c2", "Elsewhere", std::string("other"), 6));
    expect_ok(remove_project(db, added.id));
    // Removing an unknown project succeeds and changes nothing.
    expect_ok(remove_project(db, "never-existed"));
    EXPECT_TRUE(expect_ok(projects(db)).empty());
    // c1 loses its project but keeps the time 5, so the removal doesn't reorder the list.
    EXPECT_EQ(expect_ok(conversations(db)), (std::vector<ConversationSummary>{
                                                {"c2", "Elsewhere", 6, "other"},
                                                {"c1", "In project", 5, std::nullopt},
                                            }));
}

// ---- Settings and time ----------------------------------------------------------------------

TEST_F(StoreTest, SettingsReadNothingWithoutARowAndSwitchesCountOnlyTheRow) {
    // A missing row is a successful read without a value, not an error.
    EXPECT_EQ(expect_ok(get_setting(db, "web.searxng")), std::nullopt);
    EXPECT_TRUE(expect_ok(memory_enabled(db)));
    EXPECT_FALSE(expect_ok(memory_with_cloud(db)));

    expect_ok(put_setting(db, "web.searxng", "{\"url\":1}"));
    // The second write replaces the row, as the key may exist only once.
    expect_ok(put_setting(db, "web.searxng", "{\"url\":2}"));
    EXPECT_EQ(expect_ok(get_setting(db, "web.searxng")), "{\"url\":2}");

    // A row holding a blob still counts: its value is never read.
    expect_ok(db.execute_batch(
        "INSERT INTO settings VALUES ('memory.off', x'00'), ('memory.cloud', '0')"));
    // memory.off turns its switch off by being there, while memory.cloud turns its own on, even
    // though it holds '0'.
    EXPECT_FALSE(expect_ok(memory_enabled(db)));
    EXPECT_TRUE(expect_ok(memory_with_cloud(db)));
}

TEST(StoreTime, MillisecondsAreTruncatedAndTimesBefore1970ReadAsZero) {
    using namespace std::chrono;
    system_clock::time_point epoch{};
    // 3 seconds and 1,999 microseconds are 3001.999 milliseconds, which is cut to 3001 and not
    // rounded to 3002.
    EXPECT_EQ(millis_since_epoch(epoch + seconds(3) + microseconds(1999)), 3001);
    // Five seconds before 1970 would be -5000, which is raised to 0.
    EXPECT_EQ(millis_since_epoch(epoch - seconds(5)), 0);
    // A plausibility check on the unit: this many milliseconds falls in September 2020, while a
    // count in seconds would be about a thousand times smaller. The machine's clock has to be set
    // later than that.
    EXPECT_GT(now_millis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace talvoria::store
