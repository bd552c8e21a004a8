/*
 * Compares the application's command table with a list of expected rows, then drives some of its
 * commands end to end through dispatch. Each registered command is turned into a row, and both
 * sides are printed as text, so that a mismatch shows up as two readable lines. The end-to-end
 * tests build a HeadlessApp on a temporary folder, put the state that the commands borrow into
 * app.state(), and send a Call whose Responder appends to a vector. That state has to be in place
 * before the dispatch that needs it. The database fixture adds a real database file and a clock
 * moved by hand, which makes stored times exact numbers.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "commands/cancel_commands.hpp"
#include "commands/dispatcher.hpp"
#include "platform/clock.hpp"
#include "shell/headless_app.hpp"
#include "store/conversation_commands.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/command_rows.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands {
namespace {

using test_support::App;
using test_support::command_rows;
using test_support::CommandRow;

// A registered command in the shape of a row, so that a mismatch prints both side by side.
CommandRow row_of(const CommandInfo& info) {
    // Starts with no arguments, no states and App::No; the loop fills these in from the parameters
    // in their own order, so argument order takes part in the comparison.
    CommandRow row{info.name, info.mode, {}, {}, App::No, info.answer};
    for (const auto& param : info.params) {
        // There is no default case: a kind added to ParamKind without a case here would leave no
        // trace in the row.
        switch (param.kind) {
            case ParamKind::Json:
            case ParamKind::Channel:
            case ParamKind::Raw:
                row.arguments.emplace_back(param.key, param.type);
                break;
            // A state contributes only its key, while an argument above keeps its key and its
            // type.
            case ParamKind::State:
                row.states.push_back(param.key);
                break;
            case ParamKind::App:
                row.app = App::Yes;
                break;
        }
    }
    return row;
}

// Builds one line per row. A synchronous `probe` with argument `id` of type `int64`, no states and
// answer `null` gives `probe sync (id: int64, ) states [] -> null`. The trailing separators do no
// harm, because both sides of a comparison are printed by this function.
std::string describe(const CommandRow& row) {
    std::string text = row.name + (row.mode == Mode::Sync ? " sync (" : " async (");
    for (const auto& [key, type] : row.arguments)
        text += key + ": " + type + ", ";
    text += ") states [";
    for (const auto& state : row.states)
        text += state + " ";
    text += row.app == App::Yes ? "] app -> " : "] -> ";
    return text + row.answer;
}

TEST(CommandTable, RowsDescribeTheWholeInterface) {
    const auto& rows = command_rows();
    auto synchronous = std::count_if(rows.begin(), rows.end(),
                                     [](const CommandRow& row) { return row.mode == Mode::Sync; });
    // Adding or removing a row means changing these totals too. With 193 rows and 77 synchronous
    // ones, 116 remain that describe() prints as async.
    EXPECT_EQ(rows.size(), 193u);
    EXPECT_EQ(synchronous, 77);
    // Comparing neighbours with a strict less-than is enough, since order is transitive: two equal
    // names anywhere would break it at some pair. Starting at 1 keeps `index - 1` valid, also for
    // an empty list.
    for (std::size_t index = 1; index < rows.size(); ++index) {
        EXPECT_LT(rows[index - 1].name, rows[index].name) << "rows are unique and ordered";
    }
}

TEST(CommandTable, EveryRegisteredCommandMatchesItsRow) {
    // The map stores pointers into the container behind command_rows(), so that container must
    // outlive the loop that fills the map.
    std::map<std::string, const CommandRow*> rows;
    for (const auto& row : command_rows())
        rows.emplace(row.name, &row);

    const auto registered = command_table().list();
    // The check runs from registered commands to rows. A row without a registered command does not
    // fail here; it only shows in the count printed at the end.
    for (const CommandInfo* info : registered) {
        auto found = rows.find(info->name);
        // Has to be an ASSERT, because the next line dereferences the iterator.
        ASSERT_NE(found, rows.end()) << info->name << " is not a command of the page";
        EXPECT_EQ(describe(row_of(*info)), describe(*found->second));
    }
    std::printf("[ commands ] %zu of %zu commands registered\n", registered.size(), rows.size());
}

// The cancel commands reach the one shared registry through the real table.
TEST(CommandTable, CancelCommandsCancelThroughTheSharedRegistry) {
    testing::TempFolder folder;
    shell::HeadlessApp app(folder.path());
    // The commands find the registry in the application's state. The test keeps a reference to the
    // same object, so it can register requests and see what the commands did to them.
    auto& cancels = app.state().emplace<platform::ChatCancels>();

    for (const char* name : {"cloud_chat_cancel", "local_chat_cancel", "connector_call_cancel",
                             "project_run_cancel"}) {
        SCOPED_TRACE(name);
        // The request id is the same in every round; the flag returned here is the one the cancel
        // command is expected to set.
        auto flag = cancels.register_request("request-1");
        ASSERT_TRUE(flag.ok());

        std::vector<shell::Answer> answers;
        shell::Call call{
            name, Json{{"requestId", "request-1"}}, {}, shell::Responder([&](shell::Answer answer) {
                answers.push_back(answer);
            })};
        ASSERT_TRUE(dispatch(app, call));
        // Stops the test on a count other than one, as the following line reads answers[0].
        ASSERT_EQ(answers.size(), 1u) << "a synchronous command answers before dispatch returns";
        EXPECT_EQ(std::get<Json>(answers[0]), Json(nullptr));
        EXPECT_TRUE(flag->cancelled());
        // Ends this round's request before the next name registers `request-1` again.
        cancels.done("request-1", *flag);

        // The second call of the round has an empty object as payload. Its answer lands in the
        // same vector, hence at(1) below.
        shell::Call missing{name, Json::object(), {}, shell::Responder([&](shell::Answer answer) {
                                answers.push_back(answer);
                            })};
        ASSERT_TRUE(dispatch(app, missing));
        EXPECT_EQ(std::get<shell::ErrorText>(answers.at(1)).text,
                  fmt::format("invalid args `requestId` for command `{0}`: command {0} missing "
                              "required key requestId",
                              name));
    }
}

// The database commands through the real table, over a real database file, as the page calls
// them.
class DatabaseCommands : public ::testing::Test {
protected:
    // Sends one call; a synchronous command has answered when dispatch returns.
    shell::Answer call(const std::string& name, Json payload) {
        // The responder writes to this local vector by reference. The helper therefore suits
        // synchronous commands only: a later answer would reach a vector that no longer exists.
        std::vector<shell::Answer> answers;
        shell::Call call{name, std::move(payload), {}, shell::Responder([&](shell::Answer answer) {
                             answers.push_back(answer);
                         })};
        EXPECT_TRUE(dispatch(app, call)) << name;
        EXPECT_EQ(answers.size(), 1u) << name << " answers exactly once, before dispatch returns";
        // The substitute keeps front() from being called on an empty vector; the expectation above
        // has already recorded the failure.
        return answers.empty() ? shell::Answer(shell::ErrorText{"(no answer)"}) : answers.front();
    }

    // Unwraps a JSON answer. Null is also a normal answer of many commands here, so an error is
    // reported as a test failure and not only through the null returned.
    Json value(const std::string& name, Json payload) {
        auto answer = call(name, std::move(payload));
        if (const auto* error = std::get_if<shell::ErrorText>(&answer)) {
            ADD_FAILURE() << name << " failed: " << error->text;
            return nullptr;
        }
        return std::get<Json>(answer);
    }

    // The counterpart of value(): an answer that is not an error fails the test, and the empty
    // string returned lets it carry on.
    std::string error(const std::string& name, Json payload) {
        auto answer = call(name, std::move(payload));
        if (const auto* error = std::get_if<shell::ErrorText>(&answer))
            return error->text;
        ADD_FAILURE() << name << " did not fail";
        return "";
    }

    // Reads the table directly with SQL, so the result does not depend on the commands under test.
    // The name is pasted into the statement, so pass only literal table names.
    std::int64_t count(std::string_view table) {
        return db.access()
            .value()
            .connection()
            .query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {}", table))
            .value();
    }

    // Members are built in declaration order, and later ones use earlier ones: the application and
    // the database file need the folder, and the store needs the clock.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::ManualClock clock{1000};
    // The application's state owns the store; this is only a reference to it, and the commands
    // work on the same object.
    store::Db& db =
        app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value(), clock);

    // Moves the handle's clock to `ms` milliseconds since 1970.
    void at(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms - clock.now_ms())); }
};

TEST_F(DatabaseCommands, AMissingOrMalformedArgumentStoresNothing) {
    EXPECT_EQ(error("memory_add", Json{{"origin", "user"}}),
              "invalid args `text` for command `memory_add`: command memory_add missing required "
              "key text");
    // A refused argument stops the command before anything is written.
    EXPECT_EQ(count("memories"), 0);

    // The message record keeps the store's own texts inside the argument error.
    struct Case {
        Json message;
        std::string inner;
    };
    // The three cases are an object without `seq`, a value that is no record at all, and the array
    // form with 3 of its 5 elements.
    for (const auto& [message, inner] : std::vector<Case>{
             {Json{{"role", "user"}, {"display", "hi"}, {"content", "hi"}, {"meta", "{}"}},
              "missing field `seq`"},
             {Json("hi"), "invalid type: string \"hi\", expected struct StoredMessage"},
             {Json::array({1, "user", "hi"}),
              "invalid length 3, expected struct StoredMessage with 5 elements"},
         }) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(error("conversation_save_message",
                        Json{{"id", "c1"}, {"title", "Trip"}, {"message", message}}),
                  "invalid args `message` for command `conversation_save_message`: " + inner);
    }
    // Saving a message also creates its conversation, so both tables have to stay empty.
    EXPECT_EQ(count("conversations"), 0);
    EXPECT_EQ(count("messages"), 0);
}

TEST_F(DatabaseCommands, MemoriesAnswerThePagesShapes) {
    // The text is tidied before it is stored: the outer spaces go and the double space inside
    // becomes one, giving `likes tea`.
    auto added = value("memory_add", Json{{"text", " likes  tea "}, {"origin", "user"}});
    EXPECT_EQ(added, Json::parse(R"({"id":1,"text":"likes tea","origin":"user",
                                     "conversationId":null,"pinned":false,"createdAt":1000,
                                     "updatedAt":1000,"lastUsedAt":null})"));

    // Null stands for "not given": the memory comes back unchanged.
    EXPECT_EQ(value("memory_update", Json{{"id", 1}, {"pinned", nullptr}}), added);
    at(2000);
    // Pinning at 2000 leaves updatedAt at 1000, so a changed pin alone does not count as an update
    // of the memory.
    auto pinned = value("memory_update", Json{{"id", 1}, {"text", nullptr}, {"pinned", true}});
    EXPECT_EQ(pinned["pinned"], true);
    EXPECT_EQ(pinned["updatedAt"], 1000);

    EXPECT_EQ(value("memory_list", nullptr), Json::array({pinned}));
    // A search answers ids, not whole memories.
    EXPECT_EQ(value("memory_search", Json{{"terms", {"tea"}}, {"limit", 5}}), Json::array({1}));
    // Id 7 does not exist and is passed over without an error, while memory 1 gets the current
    // time, 2000, as lastUsedAt.
    EXPECT_EQ(value("memory_mark_used", Json{{"ids", {1, 7}}}), Json(nullptr));
    EXPECT_EQ(value("memory_list", nullptr)[0]["lastUsedAt"], 2000);
    EXPECT_EQ(value("memory_enabled", nullptr), Json(true));
    EXPECT_EQ(value("memory_with_cloud_set", Json{{"on", true}}), Json(nullptr));
    EXPECT_EQ(value("memory_with_cloud", nullptr), Json(true));
    EXPECT_EQ(value("memory_delete", Json{{"id", 9}}), Json(nullptr));
    // Answers how many memories were removed. The 1 also shows that deleting the unknown id 9 just
    // before took nothing away.
    EXPECT_EQ(value("memory_clear", nullptr), Json(1));
}

TEST_F(DatabaseCommands, SavedMessagesComeBackThroughListAndMessages) {
    // The unknown key `extra` is accepted and dropped; it is missing from the messages read back
    // below.
    EXPECT_EQ(value("conversation_save_message",
                    Json{{"id", "c1"},
                         {"title", "Trip"},
                         {"message", Json::parse(R"({"seq":1,"role":"user","display":"hi",
                                                     "content":"hi","meta":"{}","extra":true})")},
                         {"projectId", "p1"}}),
              Json(nullptr));
    at(2000);
    // The array form of a message, and a null project (not given).
    EXPECT_EQ(value("conversation_save_message",
                    Json{{"id", "c2"},
                         {"title", "Other"},
                         {"message", Json::array({1, "user", "yo", "yo!", R"({"a":1})"})},
                         {"projectId", nullptr}}),
              Json(nullptr));
    at(3000);
    // Saving to an existing conversation keeps its title and its project, although this call gives
    // another title and no project. Only updatedAt moves, to 3000.
    value("conversation_save_message",
          Json{{"id", "c1"},
               {"title", "ignored"},
               {"message", Json::array({2, "assistant", "ok", "ok", "{}"})}});

    // The latest update comes first, so c1 at 3000 precedes c2 at 2000. A conversation without a
    // project has no projectId key at all, rather than a null one.
    EXPECT_EQ(value("conversations_list", nullptr),
              Json::parse(R"([{"id":"c1","title":"Trip","updatedAt":3000,"projectId":"p1"},
                              {"id":"c2","title":"Other","updatedAt":2000}])"));
    EXPECT_EQ(value("conversation_messages", Json{{"id", "c1"}}),
              Json::parse(R"([{"seq":1,"role":"user","display":"hi","content":"hi","meta":"{}"},
                              {"seq":2,"role":"assistant","display":"ok","content":"ok",
                               "meta":"{}"}])"));
    // The `meta` value stays a string holding JSON and is not parsed. Display `yo` and content
    // `yo!` differ, so swapping the two fields would be noticed.
    EXPECT_EQ(value("conversation_messages", Json{{"id", "c2"}}),
              Json::parse(R"([{"seq":1,"role":"user","display":"yo","content":"yo!",
                               "meta":"{\"a\":1}"}])"));
    EXPECT_EQ(value("conversation_messages", Json{{"id", "nobody"}}), Json::array());

    EXPECT_EQ(value("conversation_rename", Json{{"id", "c2"}, {"title", "Renamed"}}),
              Json(nullptr));
    EXPECT_EQ(value("conversation_delete", Json{{"id", "c1"}}), Json(nullptr));
    // Renaming at 3000 left updatedAt at 2000, so a new title does not move a conversation up the
    // list.
    EXPECT_EQ(value("conversations_list", nullptr),
              Json::parse(R"([{"id":"c2","title":"Renamed","updatedAt":2000}])"));
}

// The notice is the keychain module's own answer, text or null.
TEST(CommandTable, KeychainNoticeAnswersTheModulesSentenceOrNull) {
    testing::TempFolder folder;
    shell::HeadlessApp app(folder.path());
    std::vector<shell::Answer> answers;
    shell::Call call{"keychain_notice", nullptr, {}, shell::Responder([&](shell::Answer answer) {
                         answers.push_back(answer);
                     })};
    ASSERT_TRUE(dispatch(app, call));
    ASSERT_EQ(answers.size(), 1u);
    // The expected value is asked of the module itself, so the test holds whether or not there is
    // a notice.
    auto notice = ::talvoria::secrets::keychain_notice();
    EXPECT_EQ(std::get<Json>(answers[0]), notice ? Json(*notice) : Json(nullptr));
}

}  // namespace
}  // namespace talvoria::commands
