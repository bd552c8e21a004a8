/*
 * Exercises the memory commands against a real SQLite file in a temporary folder, with time held
 * by a hand-moved clock so that timestamps can be compared exactly. The fixture opens the store
 * for each test and passes the same handle to the commands, whose answers are unwrapped by
 * expect_json or expect_error. A few tests step past the commands, planting or counting settings
 * rows or opening the file a second time, because the answers alone don't show what was stored.
 */
#include "store/memory_commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/command_results.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::memory {
namespace {

using platform::sqlite::Connection;
using testing::TempFolder;
using Json = talvoria::platform::Json;

using testing::expect_error;
using testing::expect_json;

// `times` counts pieces and not bytes: repeat("😀", 500) is 2,000 bytes long. Zero or a negative
// count gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int index = 0; index < times; ++index)
        text += piece;
    return text;
}

class MemoryCommands : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the folder exists before the database
    // is opened in it and the clock before the handle that is given it. Destruction runs in
    // reverse, which lets go of the handle before the folder.
    TempFolder dir;
    platform::ManualClock clock{1000};
    Db db{store::open(dir / "talvoria.db").value(), clock};

    // Moves the handle's clock to `ms` milliseconds since 1970.
    void at(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms - clock.now_ms())); }

    // Throws instead of recording a failure, because callers go on to use the id. The row gets the
    // clock's current time, so call at() first when the time matters.
    std::int64_t add(std::string text) {
        auto added = memory_add(db, std::move(text), "user", std::nullopt);
        if (!added.ok())
            throw std::runtime_error(added.error().message);
        return added->id;
    }
    // The switch commands answer only true or false, so the number of rows has to be read from the
    // table. The access is a temporary that ends with the return statement and isn't held when the
    // next command runs.
    std::int64_t count_settings() {
        return db.access()
            .value()
            .connection()
            .query_value<std::int64_t>("SELECT count(*) FROM settings")
            .value();
    }
};

TEST(MemoryClean, CollapsesUnicodeWhitespaceAndCountsScalarValues) {
    struct Case {
        std::string text;
        std::string cleaned;
    };
    // The length limit applies to the cleaned text: 250 times "a " plus 300 spaces is 800
    // characters going in, but 250 letters and 249 single spaces, 499 characters, coming out.
    for (const auto& [text, cleaned] : std::vector<Case>{
             {"  likes   green\ttea\n", "likes green tea"},
             {"a\r\n\f\vb", "a b"},
             // next line, no-break space, em space, line and paragraph separators, ideographic
             {"a\u0085b\u00a0c\u2003d\u2028e\u2029f\u3000g", "a b c d e f g"},
             {"zero\u200bwidth", "zero\u200bwidth"},  // not whitespace
             {repeat("é", 500), repeat("é", 500)},    // 1,000 bytes, 500 characters
             {repeat("a ", 250) + repeat(" ", 300), repeat("a ", 249) + "a"},
             {"x" + repeat(" \t ", 600) + "y", "x y"},
         }) {
        auto result = clean(text);
        ASSERT_TRUE(result.ok()) << text << ": " << result.error().message;
        EXPECT_EQ(*result, cleaned);
    }

    // Text made only of whitespace counts as empty because the check sees what is left after
    // trimming. The three long cases are 501, 1,002 and 2,004 bytes and get the same message.
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"", "A memory can't be empty"},
             {" \t\n\u3000\u00a0", "A memory can't be empty"},
             {repeat("a", 501), "A memory can be at most 500 characters"},
             {repeat("é", 501), "A memory can be at most 500 characters"},
             {repeat("😀", 501), "A memory can be at most 500 characters"},
         }) {
        auto result = clean(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().message, error);
    }
    // The limit is inclusive, so exactly 500 characters pass.
    EXPECT_TRUE(clean(repeat("😀", 500)).ok());
}

TEST_F(MemoryCommands, AddCleansChecksTheOriginAndAnswersTheNewMemory) {
    // Both times are 1000, the value the fixture's clock starts from.
    EXPECT_EQ(expect_json(memory_add(db, "  likes \n tea ", "user", std::nullopt)),
              Json::parse(R"({"id":1,"text":"likes tea","origin":"user","conversationId":null,
                              "pinned":false,"createdAt":1000,"updatedAt":1000,
                              "lastUsedAt":null})"));
    EXPECT_EQ(
        expect_json(memory_add(db, "flies", "model", std::string("chat-7")))["conversationId"],
        "chat-7");

    // The origin is compared exactly: a capital letter or a trailing space is refused, not cleaned
    // away as it would be in the text.
    EXPECT_EQ(expect_error(memory_add(db, "x", "User", std::nullopt)),
              "origin must be user or model");
    EXPECT_EQ(expect_error(memory_add(db, "x", "user ", std::nullopt)),
              "origin must be user or model");
    // Both arguments are bad here, and the message shows that the text is checked before the
    // origin.
    EXPECT_EQ(expect_error(memory_add(db, " ", "nobody", std::nullopt)), "A memory can't be empty");
    EXPECT_EQ(expect_json(memory_list(db)).size(), 2u);
}

TEST_F(MemoryCommands, UpdateCleansTheTextAndPinningAloneKeepsTheTime) {
    auto id = add("likes tea");
    at(2000);
    // The clock already stands at 2000, yet updatedAt stays at 1000 because no new text was given.
    auto pinned = expect_json(memory_update(db, id, std::nullopt, true));
    EXPECT_EQ(pinned["pinned"], true);
    EXPECT_EQ(pinned["updatedAt"], 1000);
    EXPECT_EQ(expect_json(memory_update(db, id, std::nullopt, std::nullopt)), pinned);

    // An explicit false unpins, whereas std::nullopt leaves the pin as it is.
    auto edited = expect_json(memory_update(db, id, std::string(" likes  coffee "), false));
    EXPECT_EQ(edited["text"], "likes coffee");
    EXPECT_EQ(edited["updatedAt"], 2000);
    EXPECT_EQ(edited["pinned"], false);

    // A refused text must hold back the pin sent with it: the list at the end still equals
    // `edited`, which is unpinned.
    EXPECT_EQ(expect_error(memory_update(db, id, std::string("\t"), true)),
              "A memory can't be empty");
    EXPECT_EQ(expect_error(memory_update(db, 999, std::string("x"), true)),
              "storage error: Query returned no rows");
    EXPECT_EQ(expect_json(memory_list(db))[0], edited);
}

TEST_F(MemoryCommands, DeleteMarkUsedAndClearAcceptUnknownIds) {
    auto first = add("likes tea");
    auto second = add("owns a cat");
    EXPECT_EQ(expect_json(memory_delete(db, 999)), Json(nullptr));
    at(5000);
    // The unknown id is passed over and the known one beside it is still stamped with 5000.
    EXPECT_EQ(expect_json(memory_mark_used(db, {second, 999})), Json(nullptr));
    EXPECT_EQ(expect_json(memory_mark_used(db, {})), Json(nullptr));
    auto listed = expect_json(memory_list(db));
    // Both memories were written at 1000 and neither is pinned, so the higher id comes first.
    EXPECT_EQ(listed[0]["id"], second);
    EXPECT_EQ(listed[0]["lastUsedAt"], 5000);
    EXPECT_EQ(listed[1]["lastUsedAt"], nullptr);

    EXPECT_EQ(expect_json(memory_delete(db, first)), Json(nullptr));
    // The deleted memory must be gone from the search index too, not only from the list.
    EXPECT_EQ(expect_json(memory_search(db, {"tea"}, 10)), Json::array());
    // The answer is the number of memories removed, so a second clear answers 0.
    EXPECT_EQ(expect_json(memory_clear(db)), 1);
    EXPECT_EQ(expect_json(memory_clear(db)), 0);
}

TEST_F(MemoryCommands, SearchClampsTheLimitAndKeepsTheFirst32Terms) {
    // 60 matches are more than the upper bound of 50, which makes the cut visible for a limit of
    // 1000. Limits below 1 are raised to 1.
    for (int index = 0; index < 60; ++index)
        add("likes coffee number " + std::to_string(index));
    EXPECT_EQ(expect_json(memory_search(db, {"coffee"}, 0)).size(), 1u);
    EXPECT_EQ(expect_json(memory_search(db, {"coffee"}, -7)).size(), 1u);
    EXPECT_EQ(expect_json(memory_search(db, {"coffee"}, 1000)).size(), 50u);
    EXPECT_EQ(expect_json(memory_search(db, {"coffee"}, 3)).size(), 3u);

    auto late = add("enjoys sailing");
    std::vector<std::string> terms(32, "absent");
    terms.push_back("sailing");  // the 33rd term is dropped
    EXPECT_EQ(expect_json(memory_search(db, terms, 50)), Json::array());
    // Index 31 is the last of the 32 terms kept. One matching term is enough, so the 31 absent
    // ones don't prevent the hit.
    terms[31] = "sailing";
    EXPECT_EQ(expect_json(memory_search(db, terms, 50)), Json::array({late}));

    // Terms without a letter or digit leave nothing to search for, which answers an empty list and
    // not an error.
    EXPECT_EQ(expect_json(memory_search(db, {"!!", "--"}, 5)), Json::array());
}

TEST_F(MemoryCommands, SwitchesKeepARowOnlyWhileOffTheirDefault) {
    EXPECT_EQ(expect_json(memory_enabled(db)), true);
    EXPECT_EQ(expect_json(memory_with_cloud(db)), false);

    for (int round = 0; round < 2; ++round) {  // setting the same state twice changes nothing
        EXPECT_EQ(expect_json(memory_enabled_set(db, false)), Json(nullptr));
        EXPECT_EQ(expect_json(memory_with_cloud_set(db, true)), Json(nullptr));
    }
    EXPECT_EQ(expect_json(memory_enabled(db)), false);
    EXPECT_EQ(expect_json(memory_with_cloud(db)), true);
    // One row for each switch after two rounds: repeating a state neither adds a second row nor
    // fails.
    EXPECT_EQ(count_settings(), 2);

    // Going back to the default removes the row, which is why the count ends at 0.
    expect_json(memory_enabled_set(db, true));
    expect_json(memory_with_cloud_set(db, false));
    EXPECT_EQ(expect_json(memory_enabled(db)), true);
    EXPECT_EQ(expect_json(memory_with_cloud(db)), false);
    EXPECT_EQ(count_settings(), 0);
}

TEST_F(MemoryCommands, OnlyTheRowsExistenceCountsNeverItsValue) {
    for (const char* value : {"0", "", "false"}) {
        SCOPED_TRACE(value);
        {
            // The inner block gives the access back before the commands below ask the handle for
            // their own.
            auto access = db.access().value();
            ASSERT_TRUE(store::put_setting(access.connection(), "memory.off", value).ok());
            ASSERT_TRUE(store::put_setting(access.connection(), "memory.cloud", value).ok());
        }
        EXPECT_EQ(expect_json(memory_enabled(db)), false);
        EXPECT_EQ(expect_json(memory_with_cloud(db)), true);
        // Turning memory on has to delete the planted row whatever its value, since overwriting it
        // would still read as off.
        expect_json(memory_enabled_set(db, true));
        EXPECT_EQ(expect_json(memory_enabled(db)), true);
    }
}

TEST_F(MemoryCommands, APoisonedHandleAnswersEveryMemoryCommandWithoutTouchingTheFile) {
    add("likes tea");
    // An exception that leaves the callback poisons the handle and also reaches the caller.
    EXPECT_THROW(
        (void)db.with([](Connection&) -> Status { throw std::runtime_error("unexpected fault"); }),
        std::runtime_error);

    // The arguments are valid and memory 1 exists, so the state of the handle is the only reason
    // left to fail. The list is filled before the loop starts, so all commands have run by the
    // first comparison.
    for (const auto& error : {
             expect_error(memory_list(db)),
             expect_error(memory_add(db, "text", "user", std::nullopt)),
             expect_error(memory_update(db, 1, std::nullopt, true)),
             expect_error(memory_delete(db, 1)),
             expect_error(memory_search(db, {"tea"}, 5)),
             expect_error(memory_mark_used(db, {1})),
             expect_error(memory_clear(db)),
             expect_error(memory_enabled(db)),
             expect_error(memory_enabled_set(db, false)),
             expect_error(memory_with_cloud(db)),
             expect_error(memory_with_cloud_set(db, true)),
         }) {
        EXPECT_EQ(error, "storage is unavailable");
    }
    // The checks that need no database still come first.
    EXPECT_EQ(expect_error(memory_add(db, " ", "user", std::nullopt)), "A memory can't be empty");

    // The poisoned handle can't be asked, so a second connection reads the file. One memory and no
    // settings show that none of the refused writes got through.
    auto reader = store::open(dir / "talvoria.db");
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->query_value<std::int64_t>("SELECT count(*) FROM memories").value(), 1);
    EXPECT_EQ(reader->query_value<std::int64_t>("SELECT count(*) FROM settings").value(), 0);
}

}  // namespace
}  // namespace talvoria::commands::memory
