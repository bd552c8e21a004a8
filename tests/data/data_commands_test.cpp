/*
 * Drives the note, model and chat-scope commands by name through a headless application's command
 * table and compares the JSON answers, refusals included, with exact values. The fixture opens a
 * real database file in a temporary folder and seeds it with plain SQL; the tests then send
 * commands through call() and look behind them with count(). Timestamps come from a manual clock
 * shared with the database, so they can be compared exactly. Ids are handed out in ascending order
 * from a fresh file, so many expected numbers depend on the statements that ran earlier in the
 * same test.
 */
#include "data/data_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::data {
namespace {

using platform::sqlite::Connection;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;

// The answer of a command that failed, as answer_json gives it. Tests compare it with the whole
// answer, so an extra member beside "error" would fail them too.
Json refused(const std::string& sentence) {
    return {{"error", sentence}};
}

// Counts pieces, not bytes: repeat("é", 80) is 80 characters but 160 bytes of UTF-8, which lets
// the tests tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

// The knowledge-base commands through the application's own command table, over a real database
// file with two datasets, a table and a document.
class DataCommands : public ::testing::Test {
protected:
    // GoogleTest's fatal assertions can't be used in a constructor, so a failed setup throws
    // instead and the test is reported as failed before its body runs.
    DataCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        auto opened = DataDb::open(folder / "data.sqlite", clock);
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        // The application's state holds the database from here on, where the commands find it; the
        // fixture only keeps a pointer to it.
        db = &app.state().manage<DataDb>(std::move(opened).value());
        // The ids are fixed so that tests can name them. The two versions differ, 4 and 1, so a
        // saved model's dataVersion shows which dataset it was taken from.
        sql(R"(
            INSERT INTO x_datasets (id, name, version, created_at, updated_at) VALUES
                (1, 'Sales', 4, 0, 0), (2, 'Staff', 1, 0, 0);
            INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES
                (10, 1, 'orders', 'Orders', 'orders.csv', 0),
                (11, 1, 'returns', 'Returns', 'returns.csv', 0);
            INSERT INTO x_documents (id, dataset_id, name, kind, created_at) VALUES
                (20, 1, 'report.pdf', 'document', 0);)");
    }

    // Turns success and failure alike into one Json value: the command's own answer, or the object
    // that refused() builds.
    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Goes past the commands to the write connection, for states that no command here produces. It
    // throws on failure so that a test can't go on with half its setup.
    void sql(std::string_view text) {
        auto done =
            db->with([&](Connection& connection) { return connection.execute_batch(text); });
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    }
    // Reads one integer straight from the tables, so a test can check what was stored and not just
    // what was answered.
    std::int64_t count(std::string_view text) {
        return db
            ->with(
                [&](Connection& connection) { return connection.query_value<std::int64_t>(text); })
            .value();
    }
    std::int64_t now() const { return clock.now_ms(); }

    // Members are destroyed in reverse order, so the order here matters: the application, with the
    // database in its state, goes first, then the clock the database was opened with, and last the
    // folder that holds its file.
    TempFolder folder;
    platform::ManualClock clock{1'700'000'000'000};
    shell::HeadlessApp app{folder / "app"};
    DataDb* db = nullptr;
};

TEST(CleanName, CollapsesWhiteSpaceAndKeepsEightyCharacters) {
    struct Case {
        std::string text;
        std::optional<std::string> cleaned;
    };
    // A run of white space becomes one space and the ends are trimmed; U+00A0, U+3000 and U+2003
    // count as white space too. Trimming comes before the cut: 40 times "ab" is exactly 80
    // characters, so if the two leading spaces counted, the last "ab" would be lost. Text with
    // nothing left gives no name at all, not an empty one.
    for (const auto& [text, cleaned] : std::vector<Case>{
             {"  Churn \t\n  model ", "Churn model"},
             {"a\u00a0\u3000b", "a b"},
             {repeat("é", 100), repeat("é", 80)},
             {"  " + repeat("ab", 40) + " tail", repeat("ab", 40)},
             {" \t\n\u2003", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(clean_name(text), cleaned) << text;
    }
}

TEST_F(DataCommands, NotesAreCleanedCheckedAndKeptInOneLine) {
    struct Case {
        std::string text;
        std::string origin;
        std::int64_t dataset;
        Json answer;  // the stored text, or the refusal
    };
    // Exactly at the limit in characters but 1000 bytes long, so a limit counted in bytes would
    // refuse it. One more letter, below, is one too many.
    const std::string five_hundred = repeat("é", 500);
    // The rows share one database. Only the first two store a note, which takes ids 1 and 2 and
    // explains the count of 2 after the loop. "User" is refused because the origin is compared
    // with its case.
    for (const auto& [text, origin, dataset, answer] : std::vector<Case>{
             {"Two\n   words", "user", 1, "Two words"},
             {five_hundred, "model", 1, five_hundred},
             {five_hundred + "e", "user", 1, refused("A note can be at most 500 characters")},
             {"   ", "user", 1, refused("A note can't be empty")},
             {"Fine", "User", 1, refused("origin must be user or model")},
             // The text is checked before the database is touched.
             {"", "robot", 99, refused("A note can't be empty")},
             {"Fine", "user", 99, refused("data storage error: FOREIGN KEY constraint failed")},
         }) {
        SCOPED_TRACE(text.substr(0, 20) + " / " + origin);
        auto added = call(
            "data_note_add",
            {{"datasetId", dataset}, {"text", text}, {"origin", origin}, {"restoreId", nullptr}});
        // A refusal is compared whole; for a stored note only the text matters here, since the
        // other members are checked further down.
        EXPECT_EQ(added.contains("error") ? added : added["text"], answer);
    }
    EXPECT_EQ(count("SELECT count(*) FROM x_notes"), 2);

    // Leaves restoreId out where the loop passed null; both ask for a new id. That id is 3, so the
    // refusals above, the failed foreign key among them, used up none. Comparing the dumped text
    // also pins the order of the keys.
    auto first = call("data_note_add",
                      {{"datasetId", 1}, {"text", "One row is one order."}, {"origin", "model"}});
    EXPECT_EQ(first.dump(), Json({{"id", 3},
                                  {"datasetId", 1},
                                  {"text", "One row is one order."},
                                  {"origin", "model"},
                                  {"createdAt", now()},
                                  {"updatedAt", now()}})
                                .dump());
    // Moves the time on so that updatedAt can be told from createdAt, which an update has to leave
    // alone.
    clock.advance(std::chrono::seconds(5));
    auto updated = call("data_note_update", {{"id", 3}, {"text", " One row,\tone order. "}});
    EXPECT_EQ(updated["text"], "One row, one order.");
    EXPECT_EQ(updated["origin"], "model");
    EXPECT_EQ(updated["createdAt"], first["createdAt"]);
    EXPECT_EQ(updated["updatedAt"], now());
    // The same unknown id gives two refusals: with usable text the lookup fails, with blank text
    // the text check answers before the lookup.
    EXPECT_EQ(call("data_note_update", {{"id", 99}, {"text", "x"}}),
              refused("data storage error: Query returned no rows"));
    EXPECT_EQ(call("data_note_update", {{"id", 99}, {"text", " "}}),
              refused("A note can't be empty"));
}

TEST_F(DataCommands, AnUndoneDeletionBringsTheNoteBackUnderItsIdWhileThatIsFree) {
    // Answers just the id the note got. A null `restore` asks for a new id, a number asks for that
    // old one.
    auto add = [&](const std::string& text, Json restore) {
        return call("data_note_add", {{"datasetId", 2},
                                      {"text", text},
                                      {"origin", "user"},
                                      {"restoreId", std::move(restore)}})["id"];
    };
    EXPECT_EQ(add("first", nullptr), 1);
    EXPECT_EQ(add("second", nullptr), 2);
    EXPECT_EQ(call("data_note_delete", {{"id", 1}}), Json(nullptr));
    EXPECT_EQ(call("data_note_delete", {{"id", 1}}), Json(nullptr)) << "an unknown id is no error";
    // Id 1 was freed by the deletion, so the note gets it back even though id 2 has been given out
    // since.
    EXPECT_EQ(add("first again", 1), 1);
    // Id 2 still belongs to "second". The request is neither refused nor allowed to overwrite it:
    // the note goes in under the next new id, 3.
    EXPECT_EQ(add("taken meanwhile", 2), 3);
    EXPECT_EQ(count("SELECT count(*) FROM x_notes WHERE dataset_id = 2"), 3);
}

TEST_F(DataCommands, AModelIsSavedWithTheDatasetsVersionAndReplacesItsNamesake) {
    // Holds kind, target and metrics fixed, so that the saves below differ only in dataset, name
    // and spec.
    auto save = [&](std::int64_t dataset, const std::string& name, Json spec) {
        return call("data_model_save", {{"datasetId", dataset},
                                        {"name", name},
                                        {"kind", "classifier"},
                                        {"target", "orders.paid"},
                                        {"spec", std::move(spec)},
                                        {"metrics", {{"auc", 0.75}}}});
    };
    // The caller sends no version; the 4 in the answer is the seeded version of dataset 1. The
    // name is cleaned before it is stored, and this decides which earlier model counts as its
    // namesake.
    auto first = save(1, "  Churn \n model ", {{"weights", {1.5, -2}}, {"classes", {"yes", "no"}}});
    EXPECT_EQ(first.dump(), Json({{"id", 1},
                                  {"datasetId", 1},
                                  {"name", "Churn model"},
                                  {"kind", "classifier"},
                                  {"target", "orders.paid"},
                                  {"spec", {{"weights", {1.5, -2}}, {"classes", {"yes", "no"}}}},
                                  {"metrics", {{"auc", 0.75}}},
                                  {"dataVersion", 4},
                                  {"createdAt", now()}})
                                .dump());
    // Looks at the column's raw text: no spaces, keys in the order they were sent, and -2 still
    // written as an integer beside 1.5.
    EXPECT_EQ(count("SELECT count(*) FROM x_models WHERE spec = "
                    "'{\"weights\":[1.5,-2],\"classes\":[\"yes\",\"no\"]}'"),
              1)
        << "stored as compact JSON text";

    clock.advance(std::chrono::seconds(1));
    // This name equals the cleaned form of the first one, so the earlier model gives way. The new
    // one has a new id and creation time, and its null spec stands as sent, with nothing carried
    // over from the old weights.
    auto replaced = save(1, "Churn model", nullptr);
    EXPECT_EQ(replaced["id"], 2);
    EXPECT_EQ(replaced["createdAt"], now());
    EXPECT_EQ(replaced["spec"], nullptr);
    // Names only clash within a dataset, so model 2 stays and the table then holds ids 2 and 3.
    auto elsewhere = save(2, "Churn model", Json::array());
    EXPECT_EQ(elsewhere["id"], 3);
    EXPECT_EQ(elsewhere["dataVersion"], 1);
    EXPECT_EQ(count("SELECT count(*) FROM x_models"), 2) << "one per name and dataset";

    // A later change of the data leaves the saved model on the version it was made from.
    sql("UPDATE x_datasets SET version = version + 1 WHERE id = 1");
    auto listed = db->with([](Connection& connection) { return store::dataset(connection, 1); });
    EXPECT_EQ(listed->version, 5);
    EXPECT_EQ(listed->models.at(0).data_version, 4);

    // One byte over the limit, with the text's two quotes.
    const std::string too_big(k_max_model_spec_bytes - 1, 's');
    EXPECT_EQ(save(1, "Too big", too_big), refused("This model is too big to save"));
    EXPECT_EQ(save(1, " \t ", nullptr), refused("A model needs a name"));
    // A model needs its dataset's version, so an unknown dataset shows up as a query without rows,
    // where a note for dataset 99 failed on its foreign key.
    EXPECT_EQ(save(99, repeat("n", 100), nullptr),
              refused("data storage error: Query returned no rows"));
    EXPECT_EQ(save(1, repeat("n", 100), nullptr)["name"], repeat("n", 80));
    EXPECT_EQ(count("SELECT count(*) FROM x_models WHERE name IN ('Too big', '')"), 0);

    // Deleting twice gives the same answer, as with notes: an id that is already gone is no error.
    EXPECT_EQ(call("data_model_delete", {{"id", 2}}), Json(nullptr));
    EXPECT_EQ(call("data_model_delete", {{"id", 2}}), Json(nullptr));
    EXPECT_EQ(count("SELECT count(*) FROM x_models WHERE id = 2"), 0);
}

TEST_F(DataCommands, AChatsScopeKeepsTheIdsThatExistInAscendingOrder) {
    // A chat whose scope was never set gets the full shape with nothing chosen, so its reader has
    // no missing members to deal with.
    const Json empty = {{"all", false},
                        {"datasets", Json::array()},
                        {"documents", Json::array()},
                        {"tables", Json::array()}};
    EXPECT_EQ(call("data_chat_get", {{"conversationId", "never-set"}}).dump(), empty.dump());

    // Removes a table that did exist, so that the scope below names a stale id as well as 99,
    // which never existed.
    sql("DELETE FROM x_tables WHERE id = 11");
    // Traced through: tables 11 and 10 leave 10, the repeated document 20 is kept once, datasets
    // 2, 1 and 99 come back as 1 and 2, and the unknown member "later" is passed over without an
    // error.
    EXPECT_EQ(call("data_chat_set", {{"conversationId", "chat-a"},
                                     {"sources",
                                      {{"tables", {11, 10}},
                                       {"documents", {20, 20}},
                                       {"datasets", {2, 1, 99}},
                                       {"all", true},
                                       {"later", "ignored"}}}}),
              Json(nullptr));
    EXPECT_EQ(
        call("data_chat_get", {{"conversationId", "chat-a"}}).dump(),
        Json({{"all", true}, {"datasets", {1, 2}}, {"documents", {20}}, {"tables", {10}}}).dump());

    // Every member may be left out, and a set scope replaces the whole earlier one.
    EXPECT_EQ(call("data_chat_set", {{"conversationId", "chat-a"}, {"sources", Json::object()}}),
              Json(nullptr));
    EXPECT_EQ(call("data_chat_get", {{"conversationId", "chat-a"}}).dump(), empty.dump());
    // Unlike an unknown member, a known one of the wrong type is refused, with the argument and
    // the command named in the message.
    EXPECT_EQ(call("data_chat_set", {{"conversationId", "chat-a"}, {"sources", {{"all", "yes"}}}}),
              refused("invalid args `sources` for command `data_chat_set`: invalid type: string "
                      "\"yes\", expected a boolean"));
}

TEST_F(DataCommands, PruningRemovesTheScopeOfEveryChatNotKept) {
    // Each chat takes five rows: one for "all", two datasets, one document and one table. The
    // numbers that pruning answers below build on this.
    for (const char* chat : {"chat-a", "chat-b", "chat-c"}) {
        ASSERT_EQ(
            call("data_chat_set",
                 {{"conversationId", chat},
                  {"sources",
                   {{"all", true}, {"datasets", {1, 2}}, {"documents", {20}}, {"tables", {10}}}}}),
            Json(nullptr));
    }
    // The answer counts removed rows, not chats: 5 for chat-c alone. Naming chat-a twice in the
    // list changes nothing.
    EXPECT_EQ(call("data_chat_prune", {{"keep", {"chat-a", "chat-b", "chat-a"}}}), 5);
    EXPECT_EQ(call("data_chat_get", {{"conversationId", "chat-c"}})["all"], false);
    EXPECT_EQ(call("data_chat_get", {{"conversationId", "chat-b"}})["datasets"], Json({1, 2}));
    EXPECT_EQ(call("data_chat_prune", {{"keep", {"chat-a", "chat-b"}}}), 0);
    // An empty list means that no chat is kept, not that there is nothing to do, so the two
    // remaining chats lose 2 × 5 = 10 rows.
    EXPECT_EQ(call("data_chat_prune", {{"keep", Json::array()}}), 10);
    EXPECT_EQ(count("SELECT (SELECT count(*) FROM x_chat_all) + (SELECT count(*) FROM "
                    "x_chat_datasets) + (SELECT count(*) FROM x_chat_documents) + "
                    "(SELECT count(*) FROM x_chat_tables)"),
              0);
}

TEST_F(DataCommands, AStepThatFailsHalfWayLeavesTheDataUnavailableForTheRestOfTheRun) {
    auto& runtime = *app.state().try_get<platform::Runtime>();
    // The exception comes after a statement that succeeded, so the connection is left in the
    // middle of a piece of work. The call only builds the task; run_task below runs it and passes
    // the exception on.
    auto breaking = with(*db, [](Connection& connection) -> Status {
        auto written = connection.execute_batch("DELETE FROM x_notes");
        if (written.ok())
            throw std::runtime_error("stopped half-way");
        return written;
    });
    EXPECT_THROW((void)testing::run_task(runtime, std::move(breaking)), std::runtime_error);

    const std::string unavailable = "data storage is unavailable";
    struct Case {
        const char* command;
        Json arguments;
    };
    // The arguments are well formed, so storage is the only reason left to refuse. Reading a
    // chat's scope is refused like the writes, and note 1 doesn't need to exist, because the
    // lookup is never reached.
    for (const auto& [command, arguments] : std::vector<Case>{
             {"data_note_add", {{"datasetId", 1}, {"text", "x"}, {"origin", "user"}}},
             {"data_note_update", {{"id", 1}, {"text", "x"}}},
             {"data_note_delete", {{"id", 1}}},
             {"data_model_save",
              {{"datasetId", 1},
               {"name", "m"},
               {"kind", "forecast"},
               {"target", "t"},
               {"spec", nullptr},
               {"metrics", nullptr}}},
             {"data_model_delete", {{"id", 1}}},
             {"data_chat_get", {{"conversationId", "c"}}},
             {"data_chat_set", {{"conversationId", "c"}, {"sources", Json::object()}}},
             {"data_chat_prune", {{"keep", Json::array()}}},
         }) {
        EXPECT_EQ(call(command, arguments), refused(unavailable)) << command;
    }
    // Text checks still come first.
    EXPECT_EQ(call("data_note_add", {{"datasetId", 1}, {"text", ""}, {"origin", "user"}}),
              refused("A note can't be empty"));
}

}  // namespace
}  // namespace talvoria::commands::data
