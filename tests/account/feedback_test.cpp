// The log tail over real files, the hardware line, the pending crash and page-error commands, and
// problem reports sent through the real command table to the account service's stand-in.

#include "account/feedback.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "account/account.hpp"
#include "core/account_access.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::feedback {
namespace {

using platform::Json;
using namespace std::chrono_literals;

// Three bytes, so a cut or a join can fall inside the character; the tail and page-error cases
// rely on that.
const std::string k_euro = "\xE2\x82\xAC";
// What the tests expect where bytes don't form valid UTF-8: the encoding of U+FFFD.
const std::string k_replacement = "\xEF\xBF\xBD";

// Binary mode keeps the bytes as given, invalid UTF-8 included. The temporary stream closes at the
// end of the statement, so the file is complete before a caller sets its time or reads it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the log tail -------------------------------------------------------------------------------

struct LogFileSpec {
    std::string name;
    std::string bytes;
    int age_minutes;  // how long ago it was last written
};

TEST(LogTail, TakesTheEndsOfTheNewestLogFiles) {
    // 153,600 bytes are 150 KiB.
    const std::string oldest(153'600, 'a');
    // The first 100 KiB are another letter than the last 50 KiB, so a tail taken from the wrong
    // end or cut at the wrong place shows an 'x'.
    const std::string middle = std::string(102'400, 'x') + std::string(51'200, 'b');
    const std::string newest(153'600, 'c');
    struct Case {
        const char* name;
        std::vector<LogFileSpec> files;
        // Counted in bytes over all the files together, not for each file.
        std::size_t budget;
        std::string expected;
    };
    // In the first case 51,200 + 153,600 = 204,800 bytes fit the budget, so the oldest file adds
    // nothing. In the cut character's case the file is 7 bytes, and its last 4 are 82 AC 63 64.
    // The two continuation bytes are dropped, which leaves "cd". At the join, E2 82 is followed by
    // "c", so the unfinished character becomes one replacement character, not two.
    const Case cases[] = {
        {"three files of 150 KiB: the second-newest's last 50 KiB, then the newest",
         {{"one.log", oldest, 30}, {"two.log", middle, 20}, {"three.log", newest, 10}},
         k_log_tail_budget,
         std::string(51'200, 'b') + newest},
        {"only the extension \"log\" in lower case counts",
         {{"talvoria.log", "kept\n", 50},
          {"upper.LOG", "capitals\n", 10},
          {"rotated.log.1", "rotated\n", 10},
          {"notes.txt", "notes\n", 10}},
         1'000,
         "kept\n"},
        {"files are joined oldest first, whatever their names",
         {{"b.log", "older\n", 20}, {"a.log", "newer\n", 10}},
         1'000,
         "older\nnewer\n"},
        {"equal times are ordered by path",
         {{"b.log", "second\n", 10}, {"a.log", "first\n", 10}},
         1'000,
         "first\nsecond\n"},
        {"a tail that begins inside a character starts at the next one",
         {{"talvoria.log", "ab" + k_euro + "cd", 10}},
         4,
         "\x63\x64"},
        {"a character split at a join becomes a replacement character",
         {{"old.log", "ab\xE2\x82", 20}, {"new.log", "cd", 10}},
         1'000,
         "ab" + k_replacement + "cd"},
        {"invalid bytes inside a file are replaced",
         {{"talvoria.log",
           "a\xFF"
           "b",
           10}},
         1'000,
         "a" + k_replacement + "b"},
        {"a budget within the newest file reads nothing older",
         {{"old.log", "old\n", 20}, {"new.log", "0123456789", 10}},
         4,
         "6789"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh folder for each case, since a file left from an earlier one would count towards
        // the next tail.
        testing::TempFolder folder;
        // Read once for all the files, so that equal ages give exactly equal times. The case
        // ordered by path needs that tie.
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& file : test.files) {
            write_file(folder / file.name, file.bytes);
            // Set after writing, because writing would move the time to the present. The ages
            // alone decide the order, not the order in which the files are made.
            std::filesystem::last_write_time(folder / file.name,
                                             now - std::chrono::minutes(file.age_minutes));
        }
        const std::string tail = log_tail(folder.path(), test.budget);
        // The sizes are compared on their own because a wrong budget shows best as two numbers.
        EXPECT_EQ(tail.size(), test.expected.size());
        // Compared inside EXPECT_TRUE so that a failure prints 200 bytes instead of two texts of
        // up to 200 KiB.
        EXPECT_TRUE(tail == test.expected) << tail.substr(0, 200);
    }
}

// Both a missing path and a path to a plain file must end in an empty text rather than an error,
// so a report can still go out without logs.
TEST(LogTail, AFolderThatCannotBeListedGivesAnEmptyTail) {
    testing::TempFolder folder;
    EXPECT_EQ(log_tail(folder / "missing", k_log_tail_budget), "");
    write_file(folder / "plain-file", "not a folder");
    EXPECT_EQ(log_tail(folder / "plain-file", k_log_tail_budget), "");
}

// ---- the hardware line --------------------------------------------------------------------------

#if defined(__x86_64__)
TEST(Hardware, NamesProcessorMemoryAndArchitecture) {
    // The line is written with "GB", but the number counts units of 2^30 bytes.
    constexpr std::uint64_t gib = 1ULL << 30;
    struct Case {
        // Without a brand the line says "unknown CPU" in its place.
        std::optional<std::string> brand;
        std::uint64_t memory_bytes;
        const char* expected;
    };
    // Memory is rounded to the nearest whole unit, with halves going up: 15.5 gives 16, and one
    // byte less gives 15. The expected texts end in x86_64, which is why the test is compiled for
    // that architecture alone.
    const Case cases[] = {
        {"AMD Ryzen 7 7840U", 16 * gib, "AMD Ryzen 7 7840U, 16 GB, x86_64"},
        {std::nullopt, 8 * gib, "unknown CPU, 8 GB, x86_64"},
        {"CPU", 15 * gib + gib / 2, "CPU, 16 GB, x86_64"},
        {"CPU", 15 * gib + gib / 2 - 1, "CPU, 15 GB, x86_64"},
        {"CPU", 0, "CPU, 0 GB, x86_64"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(hardware_line(test.brand, test.memory_bytes), test.expected);
    }
}
#endif

// ---- the commands -------------------------------------------------------------------------------

class FeedbackCommands : public ::testing::Test {
protected:
    // The commands find the runtime and the feedback files in the app's state, so both have to be
    // there before the first call.
    void SetUp() override {
        app.state().emplace<platform::Runtime>(2, 4);
        // Borrowed from the app's state, which owns the object. The tests use it to reach the same
        // crash file as the commands.
        files = &app.state().emplace<FeedbackFiles>(folder / "logs", folder.path());
        // Made here because write_file creates no parent folders.
        std::filesystem::create_directories(folder / "logs");
    }

    // Runs a command through the real table and returns its answer in one comparable form: null
    // when there is nothing to tell, an object with "error" when it was refused.
    Json call(std::string name, Json arguments = Json::object()) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // A call whose arguments are given as the page's JSON text, which may name a key twice.
    Json call_with_text(std::string name, std::string text) {
        // Shared with the responder, because after a timeout this function returns while the call
        // may still hold the responder and answer later.
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto answered = promise->get_future();
        // The text is parsed leniently and dereferenced unchecked, so a test has to pass text that
        // parses.
        shell::Call call{std::move(name),
                         *platform::parse_lenient(text),
                         {},
                         shell::Responder([promise](shell::Answer answer) {
                             // A promise takes one value; a second answer to the same call would
                             // throw here.
                             promise->set_value(std::move(answer));
                         })};
        // Moved in only after the parse above has read it. A parsed object holds a key once, so
        // the original text is what lets the command notice a key given twice.
        call.text = std::move(text);
        EXPECT_TRUE(commands::dispatch(app, call));
        // The limit turns a call that never answers into a failed comparison instead of a hanging
        // test.
        if (answered.wait_for(60s) != std::future_status::ready)
            return {{"error", "no answer"}};
        return testing::answer_json(answered.get());
    }

    // Declared before the app, which is built on its path, so the folder is also destroyed after
    // the app.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    FeedbackFiles* files = nullptr;
};

TEST_F(FeedbackCommands, PendingCrashIsOfferedUntilForgotten) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Json expected;
    };
    // Has line breaks, an empty line and a final newline, so any trimming or reformatting on the
    // way would fail the last case.
    const std::string crash = "Talvoria/0.3.0 linux\nthread: main\nat: x\nboom\n\n0# main\n";
    const Case cases[] = {
        {"no pending crash", std::nullopt, nullptr},
        {"only white space", std::string(" \n\t \r\n  "), nullptr},
        {"not UTF-8", std::string("crash \xFF\xFE"), nullptr},
        {"a crash text, unchanged", crash, crash},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the file of the case before; without this the case with no file would depend on
        // its place in the list.
        std::filesystem::remove(files->pending_crash());
        if (test.file)
            write_file(files->pending_crash(), *test.file);
        EXPECT_EQ(call("feedback_pending_crash"), test.expected);
    }
    // The last case left its crash text in place, so there is a file to delete here. Reordering
    // the cases could leave this step with a file that was never offered.
    EXPECT_EQ(call("feedback_forget_crash"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(files->pending_crash()));
    EXPECT_EQ(call("feedback_pending_crash"), nullptr);
    // Forgetting twice is no failure.
    EXPECT_EQ(call("feedback_forget_crash"), nullptr);
}

TEST_F(FeedbackCommands, LogsAnswerTheTailOfTheLogFolder) {
    write_file(folder / "logs" / "talvoria.log", "first line\nsecond line\n");
    EXPECT_EQ(call("feedback_logs"), "first line\nsecond line\n");
}

TEST_F(FeedbackCommands, PageErrorsAreLoggedCutAtACharacter) {
    // The logger the command writes to, found by its name, so the test listens on it instead of
    // replacing it.
    auto target = logging::logger("talvoria_lib::feedback");
    auto seen = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    // Name, level and message, so the comparison below also proves which logger and which level
    // were used.
    seen->set_pattern("[%n][%l] %v");
    // Added last, so that the pop_back at the end takes off this sink and leaves the logger's own.
    target->sinks().push_back(seen);

    struct Case {
        const char* name;
        std::string message;
        std::string logged;
    };
    std::string euros;
    // Grows three bytes at a time and stops at 5,001, the first multiple of 3 that reaches 5,000.
    while (euros.size() < 5'000)
        euros += k_euro;
    // In the last case the leading "a" shifts the characters: 1 + 666 × 3 = 1,999 bytes fit within
    // 2,000, and the next euro sign would end at 2,002. So 1,998 bytes of euros are kept and the
    // result is one byte under the limit.
    const Case cases[] = {
        {"a short message", "TypeError: x is undefined", "TypeError: x is undefined"},
        {"5,000 bytes cut to 2,000", std::string(5'000, 'e'), std::string(2'000, 'e')},
        {"the cut would split a character", "a" + euros, "a" + euros.substr(0, 1'998)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(call("feedback_log_error", {{"message", test.message}}), nullptr);
        // Asks for the newest line alone, so lines from earlier cases don't matter.
        auto lines = seen->last_formatted(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0] == "[talvoria_lib::feedback][error] ui: " + test.logged + "\n")
            << lines[0].substr(0, 120);
    }
    // The logger outlives the test, so the sink must come off again or later tests would keep
    // writing into it.
    target->sinks().pop_back();
}

// What a refused report answers, with nothing sent: the reader's text through the shell's
// invalid-argument sentence.
TEST_F(FeedbackCommands, ReportsTheReaderRefusesAreNotSent) {
    // One instance is shared by the tests, so whatever a test sets up on it has to be reset before
    // the next.
    auto& site = testing::AccountStandIn::instance();
    site.serve_feedback();
    struct Case {
        const char* name;
        std::string arguments;
        std::string error;
    };
    const std::string prefix = "invalid args `report` for command `feedback_send`: ";
    // The reader names the first thing it can't accept, and the same prefix stands before each of
    // its messages. An empty image list is fine, but a missing one is refused.
    const Case cases[] = {
        {"no images", R"({"report": {"text": "it froze", "includeLogs": false}})",
         prefix + "missing field `images`"},
        {"includeLogs of the wrong type",
         R"({"report": {"text": "it froze", "includeLogs": "yes", "images": []}})",
         prefix + "invalid type: string \"yes\", expected a boolean"},
        {"an image that is no text",
         R"({"report": {"text": "it froze", "includeLogs": true, "images": [1]}})",
         prefix + "invalid type: integer `1`, expected a string"},
        {"a key given twice",
         R"({"report": {"text": "one", "text": "two", "includeLogs": true, "images": []}})",
         prefix + "duplicate field `text`"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Sent as text because a Json value couldn't carry the repeated key of the last case.
        auto answer = call_with_text("feedback_send", test.arguments);
        EXPECT_EQ(answer, Json({{"error", test.error}}));
    }
    // Checked once after the loop: the desk was opened before it, so a report from any of the
    // cases would show here.
    EXPECT_TRUE(site.feedback_reports().empty());
    site.reset();
}

// Reports sent with the device token from the real keychain.
class FeedbackSend : public FeedbackCommands {
protected:
    void SetUp() override {
        // The skip returns before the base set-up and before a token is written, and the test body
        // then doesn't run.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        FeedbackCommands::SetUp();
        // Asserted, since without a stored token the commands would answer "Not signed in." and
        // the tests would fail for the wrong reason.
        ASSERT_TRUE(account::save_token(k_token).ok());
    }

    void TearDown() override {
        site.reset();
        // Tear-down also runs after a skipped set-up, so the keychain has to be asked for again
        // before touching it. Otherwise the deletion must succeed, which means a test has to leave
        // a token behind.
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(secrets::delete_entry(account::k_token_account).ok());
        }
    }

    // Stored in the keychain at set-up and expected again in the Authorization header.
    static constexpr const char* k_token = "device-token-report-5e1";
    testing::AccountStandIn& site = testing::AccountStandIn::instance();
};

TEST_F(FeedbackSend, BodyCarriesTheReportAndWhatGoesWithIt) {
    write_file(folder / "logs" / "talvoria.log", "a log line\n");
    struct Case {
        const char* name;
        Json report;
        // Null stands for a field the report didn't give; the body is expected to carry it as
        // null.
        Json expected_crash;
        Json expected_logs;
        Json expected_model;
    };
    const Json images = {"data:image/png;base64,iVBORw0KGgo=", "data:image/jpeg;base64,/9j/4A=="};
    const Case cases[] = {
        {"every field, with the logs",
         {{"text", "The chat froze."},
          {"includeLogs", true},
          {"images", images},
          {"model", "llama-3.2-1b"},
          {"crash", "Talvoria/0.3.0 linux\nthread: main\n"}},
         "Talvoria/0.3.0 linux\nthread: main\n",
         "a log line\n",
         "llama-3.2-1b"},
        {"no logs, no model, no crash",
         {{"text", "The chat froze."}, {"includeLogs", false}, {"images", images}},
         nullptr,
         nullptr,
         nullptr},
        {"null model and crash",
         {{"text", "The chat froze."},
          {"includeLogs", false},
          {"images", Json::array()},
          {"model", nullptr},
          {"crash", nullptr}},
         nullptr,
         nullptr,
         nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Opened anew for each case; the count of one below relies on the reports of earlier cases
        // being gone.
        site.serve_feedback();
        EXPECT_EQ(call("feedback_send", {{"report", test.report}}), nullptr);
        auto reports = site.feedback_reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].authorization, std::string("Bearer ") + k_token);
        EXPECT_EQ(reports[0].content_type, "application/json");

        auto body = platform::parse_strict(reports[0].body);
        ASSERT_TRUE(body.ok()) << reports[0].body;
        std::vector<std::string> keys;
        for (const auto& [key, value] : body->items())
            keys.push_back(key);
        // The whole list is compared, so nothing may be added or left out: crash, logs and model
        // are present even when null, and the report's includeLogs flag isn't passed on.
        EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "crash", "hardware", "images",
                                                  "logs", "model", "os", "text"}));
        EXPECT_EQ((*body)["appVersion"], "0.3.0");
        EXPECT_EQ((*body)["crash"], test.expected_crash);
        // Computed on the same machine by the function itself; its format is tested separately
        // above.
        EXPECT_EQ((*body)["hardware"], hardware());
        // The data addresses must arrive as they were given, in the same order.
        EXPECT_EQ((*body)["images"], test.report["images"]);
        EXPECT_EQ((*body)["logs"], test.expected_logs);
        EXPECT_EQ((*body)["model"], test.expected_model);
        EXPECT_EQ((*body)["os"], account::os_label());
        EXPECT_EQ((*body)["text"], "The chat froze.");
    }
}

TEST_F(FeedbackSend, RefusalsAnswerTheServiceOrTheStatus) {
    const Json report = {
        {"text", "It crashed."}, {"includeLogs", false}, {"images", Json::array()}};
    struct Case {
        const char* name;
        testing::FeedbackDesk desk;
        std::string error;
    };
    // The service's message is used when the body is JSON with a text under "message". An HTML
    // page, a number there or an empty body falls back to the sentence with the status.
    const Case cases[] = {
        {"the service's own message",
         {403, R"({"message": "Reports need a verified e-mail address."})", "application/json"},
         "Reports need a verified e-mail address."},
        {"an HTML page",
         {500, "<html><body>Oops</body></html>", "text/html"},
         "The report wasn't sent (500)."},
        {"a message that is no text",
         {400, R"({"message": 42})", "application/json"},
         "The report wasn't sent (400)."},
        {"no body", {503, "", "application/json"}, "The report wasn't sent (503)."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        site.serve_feedback(test.desk);
        EXPECT_EQ(call("feedback_send", {{"report", report}}), Json({{"error", test.error}}));
        // The count covers this case alone, as the desk was opened again for it.
        EXPECT_EQ(site.feedback_reports().size(), 1u) << "sent once, never again";
    }
}

TEST_F(FeedbackSend, ATransportFailureNamesTheProduct) {
    std::atomic<int> connections = 0;
    site.answer_with([&connections](testing::ServerConnection& connection) {
        // The request arrives and the connection closes without an answer.
        if (connection.read_request())
            ++connections;
    });
    const Json report = {
        {"text", "It crashed."}, {"includeLogs", false}, {"images", Json::array()}};
    auto answer = call("feedback_send", {{"report", report}});
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    // Only the beginning is compared; what follows describes the transport's failure and may vary.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Couldn't reach Talvoria: "))
        << answer.dump();
    EXPECT_EQ(connections.load(), 1) << "nothing is retried";
}

TEST_F(FeedbackSend, WithoutATokenNothingIsSent) {
    // Takes away the token that set-up stored, leaving the rest of the fixture as in the other
    // tests.
    ASSERT_TRUE(secrets::delete_entry(account::k_token_account).ok());
    site.serve_feedback();
    const Json report = {{"text", "It crashed."}, {"includeLogs", true}, {"images", Json::array()}};
    EXPECT_EQ(call("feedback_send", {{"report", report}}), Json({{"error", "Not signed in."}}));
    EXPECT_TRUE(site.feedback_reports().empty());
    // Put back for the tear-down, which removes it.
    ASSERT_TRUE(account::save_token(k_token).ok());
}

}  // namespace
}  // namespace talvoria::feedback
