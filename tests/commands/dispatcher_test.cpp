/*
 * Checks the path of a call through dispatch: looking up the exact name, reading the parameters in
 * order, running the function on the calling thread or as a task on the runtime, and turning its
 * result into one answer. Most tests register small functions in a table of their own, send calls
 * through the Dispatch fixture and compare answers as text. Answers may arrive on worker threads,
 * so they are collected under a mutex and waited for with a condition variable. Asynchronous
 * commands need a platform::Runtime in the application's state. Where order matters, promises hold
 * tasks back, so no result depends on timing.
 */
#include "commands/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands {
namespace {

using namespace std::chrono_literals;

// Only a broken test waits this long; no test measures time.
constexpr auto k_hang_guard = 60s;

// An answer in a form that compares and prints well.
std::string text_of(const shell::Answer& answer) {
    // Bytes are reduced to their count, so five bytes read `bytes 5` and an answer of many
    // megabytes never floods a failure message.
    if (const auto* json = std::get_if<Json>(&answer))
        return "json " + json->dump();
    if (const auto* bytes = std::get_if<Bytes>(&answer)) {
        return "bytes " + std::to_string(bytes->size());
    }
    return "error " + std::get<shell::ErrorText>(answer).text;
}

// Collects the answers of calls from any thread, in the order they arrive.
class Answers {
public:
    // The label tells apart calls that share one collector: label `served` and JSON answer `hi`
    // are stored as `served: json "hi"`. The responder keeps a pointer to this object, which must
    // therefore outlive every call it was given to.
    shell::Responder responder(std::string label) {
        return shell::Responder([this, label = std::move(label)](shell::Answer answer) {
            // Synchronous commands answer on the test's thread and tasks on a worker, so both the
            // append here and the reads below take the lock.
            std::lock_guard lock(m_mutex);
            m_answers.push_back(label + ": " + text_of(answer));
            m_arrived.notify_all();
        });
    }

    // The condition is tested before sleeping, so answers that came earlier are counted and no
    // wake-up is lost. Returns false only if fewer than `count` answers have arrived when the
    // guard time is over.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, k_hang_guard, [&] { return m_answers.size() >= count; });
    }

    // Returns a copy made under the lock, which the caller can read while more answers arrive.
    std::vector<std::string> all() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    // Guards m_answers, which is written by whichever thread delivers an answer.
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_answers;
};

shell::Call make_call(std::string name, shell::Payload payload, shell::Responder responder,
                      shell::Headers headers = {}) {
    return shell::Call{std::move(name), std::move(payload), std::move(headers),
                       std::move(responder)};
}

// A state type for the tests.
struct Notebook {
    std::vector<std::string> lines;
};

// Gives each test an empty table of its own, with an application and a runtime around it. Tests
// can register whatever names they need without touching the application's table.
class Dispatch : public ::testing::Test {
protected:
    // Sends one call and waits for its answer.
    std::string call(std::string name, shell::Payload payload, shell::Headers headers = {}) {
        // The collector is local, so the wait below also keeps it alive until an asynchronous
        // answer is in. A synchronous one is already there and the wait returns at once.
        Answers answers;
        auto call = make_call(std::move(name), std::move(payload), answers.responder("answer"),
                              std::move(headers));
        EXPECT_TRUE(dispatch(table, app, call));
        EXPECT_TRUE(answers.wait_for(1));
        auto all = answers.all();
        EXPECT_EQ(all.size(), 1u) << "answered exactly once";
        // Cuts off the label, so `answer: json 1` comes back as `json 1`.
        return all.empty() ? "(none)" : all.front().substr(std::string("answer: ").size());
    }

    testing::TempFolder folder;
    // Declared before the application, whose destructor stops the tasks that still use it.
    CommandTable table;
    shell::HeadlessApp app{folder.path()};
    // Dispatch finds the runtime through the application's state. Without this line, asynchronous
    // commands would be answered with an error.
    platform::Runtime& runtime = app.state().emplace<platform::Runtime>(4, 2);
};

TEST_F(Dispatch, OnlyTheExactNameIsHandled) {
    std::atomic<int> runs = 0;
    table.add("memory_probe", [&] {
        ++runs;
        return std::string("ran");
    });

    // Near misses of the registered name: other case, a space at either end, one letter short, one
    // letter more, and the empty name.
    for (const char* name : {"Memory_probe", "MEMORY_PROBE", "memory_probe ", " memory_probe",
                             "memory_prob", "memory_probes", ""}) {
        SCOPED_TRACE(name);
        auto unknown = make_call(name, Json::object(), shell::Responder([](shell::Answer) {}));
        EXPECT_FALSE(dispatch(table, app, unknown));
        // For an unknown name dispatch returns false and leaves the call whole, its responder
        // still unanswered and its name not moved away, so the caller can deal with it.
        EXPECT_TRUE(unknown.responder.pending()) << "the shell answers an unknown name";
        EXPECT_EQ(unknown.name, name);
        // The responder is still pending here, so the test gives it up itself before the call goes
        // out of scope.
        unknown.responder.release();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(call("memory_probe", Json::object()), "json \"ran\"");

    // The application's own table treats names the same way.
    for (const char* name : {"Local_chat_cancel", "local_chat_cancel ", "no_such_command"}) {
        auto unknown = make_call(name, Json::object(), shell::Responder([](shell::Answer) {}));
        EXPECT_FALSE(dispatch(app, unknown));
        EXPECT_TRUE(unknown.responder.pending());
        unknown.responder.release();
    }
}

TEST_F(Dispatch, ArgumentsAreReadInOrderAndTheFirstFailureIsAnswered) {
    std::atomic<int> runs = 0;
    // The descriptors after the function match its parameters by position: the first arg()
    // supplies `text`, the last `terms`. Their order is also the order of reading, and so decides
    // which failure is reported.
    table.add(
        "probe_args",
        [&](std::string text, std::int64_t count, std::optional<bool> pinned,
            std::vector<std::string> terms) {
            ++runs;
            return Json{{"text", text}, {"count", count}, {"pinned", pinned}, {"terms", terms}};
        },
        arg<std::string>("text"), arg<std::int64_t>("count"), arg<std::optional<bool>>("pinned"),
        arg<std::vector<std::string>>("terms"));

    const std::string invalid = "error invalid args ";
    struct Case {
        const char* payload;
        std::string answer;
    };
    // Cases with two failures show the reading order. `{"count": "x"}` lacks `text` and has a bad
    // count, and `text` is named because it is read first; with count `"5"` and terms 3, only
    // `count` is named. An optional argument may be absent or null, both giving null, but a value
    // of the wrong type is still refused. Extra keys are ignored, and a null payload behaves like
    // an object without keys.
    const Case cases[] = {
        {R"({"text": "a", "count": 1, "terms": []})",
         R"(json {"text":"a","count":1,"pinned":null,"terms":[]})"},
        {R"({"text": "a", "count": 1, "pinned": null, "terms": ["x"]})",
         R"(json {"text":"a","count":1,"pinned":null,"terms":["x"]})"},
        {R"({"text": "a", "count": -4, "pinned": true, "terms": [], "extra": {"k": [1]}})",
         R"(json {"text":"a","count":-4,"pinned":true,"terms":[]})"},
        {R"({"count": 1, "terms": []})",
         invalid + "`text` for command `probe_args`: command probe_args missing required key text"},
        {R"({"count": "x"})",
         invalid + "`text` for command `probe_args`: command probe_args missing required key text"},
        {R"({"text": null, "count": 1, "terms": []})",
         invalid + "`text` for command `probe_args`: invalid type: null, expected a string"},
        {R"({"text": "a", "count": "5", "terms": 3})",
         invalid + "`count` for command `probe_args`: invalid type: string \"5\", expected i64"},
        {R"({"text": "a", "count": 1.5, "terms": []})",
         invalid +
             "`count` for command `probe_args`: invalid type: floating point `1.5`, expected i64"},
        {R"({"text": "a", "count": 1, "pinned": "yes", "terms": []})",
         invalid +
             "`pinned` for command `probe_args`: invalid type: string \"yes\", expected a boolean"},
        {R"({"text": "a", "count": 1, "terms": ["a", 2]})",
         invalid +
             "`terms` for command `probe_args`: invalid type: integer `2`, expected a string"},
        {R"({"text": "a", "count": 1})",
         invalid +
             "`terms` for command `probe_args`: command probe_args missing required key terms"},
        {"null",
         invalid + "`text` for command `probe_args`: command probe_args missing required key text"},
    };
    // Counts only the cases whose expected answer is JSON, so the comparison in the loop notices a
    // function that runs despite a refused argument.
    int expected_runs = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.payload);
        EXPECT_EQ(call("probe_args", Json::parse(item.payload)), item.answer);
        if (item.answer.starts_with("json"))
            ++expected_runs;
        EXPECT_EQ(runs, expected_runs) << "a command with a refused argument does not run";
    }

    // A bytes payload has no keys to look up, and the error says so instead of calling the key
    // missing.
    EXPECT_EQ(call("probe_args", Bytes{1, 2, 3}),
              invalid +
                  "`text` for command `probe_args`: command probe_args expected a value for "
                  "key text but the IPC call used a bytes payload");
    EXPECT_EQ(runs, expected_runs);
}

TEST_F(Dispatch, StateAndApplicationHandleAreBorrowed) {
    shell::AppHandle* seen_app = nullptr;
    // Mixes the three sources of a parameter: the state and the handle come from the application,
    // and only `line` comes from the payload.
    table.add(
        "notebook_add",
        [&](Notebook& notebook, shell::AppHandle& handle, std::string line) {
            seen_app = &handle;
            notebook.lines.push_back(line);
            return notebook.lines.size();
        },
        state<Notebook>(), app_handle(), arg<std::string>("line"));

    // Reading stops at the missing state, before the argument.
    EXPECT_EQ(call("notebook_add", Json::object()),
              "error command notebook_add needs the Notebook state, which has not been set up");

    // The state is added after the command was registered and has already failed once. It is
    // looked up for each call, not when add() runs.
    auto& notebook = app.state().emplace<Notebook>();
    EXPECT_EQ(call("notebook_add", Json{{"line", "first"}}), "json 1");
    // The answer 2 shows that both calls wrote to one Notebook, not to copies of it.
    EXPECT_EQ(call("notebook_add", Json{{"line", "second"}}), "json 2");
    EXPECT_EQ(notebook.lines, (std::vector<std::string>{"first", "second"}));
    // Comparing addresses proves that the function received the application itself.
    EXPECT_EQ(seen_app, &app);
}

TEST_F(Dispatch, AnswersTakeTheFormOfTheFunctionsResult) {
    // Together these cover the result types: Result and Status with success or error, void,
    // optional, nested containers, bytes, and the same ideas wrapped in a Task.
    table.add("fails", []() -> Result<std::string> { return fail("The chat {} is gone.", 7); });
    table.add("status_ok", []() -> Status { return ok(); });
    table.add("status_fails", []() -> Status { return Error("Nothing to undo."); });
    table.add("returns_nothing", [] {});
    table.add("absent", [] { return std::optional<std::uint64_t>(); });
    table.add("present", [] { return std::optional<std::uint64_t>(42); });
    table.add("pair_list", [] {
        // A pair becomes an array of two, so the list with one pair reads `[["models",3]]`.
        return std::vector<std::pair<std::string, std::uint64_t>>{{"models", 3}};
    });
    // Parentheses matter here: this makes five bytes of value 0x7f, whereas braces would make two
    // bytes.
    table.add("file_bytes", [] { return Bytes(5, 0x7f); });
    table.add("file_bytes_later", []() -> Task<Result<Bytes>> { co_return Bytes(9, 1); });
    table.add("fails_later", []() -> Task<Result<Json>> { co_return Error("Offline."); });
    table.add("nothing_later", []() -> Task<void> { co_return; });

    const std::pair<const char*, const char*> cases[] = {
        {"fails", "error The chat 7 is gone."},
        {"status_ok", "json null"},
        {"status_fails", "error Nothing to undo."},
        {"returns_nothing", "json null"},
        {"absent", "json null"},
        {"present", "json 42"},
        {"pair_list", R"(json [["models",3]])"},
        {"file_bytes", "bytes 5"},
        {"file_bytes_later", "bytes 9"},
        {"fails_later", "error Offline."},
        {"nothing_later", "json null"},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name, Json::object()), answer);
    }
    // The description of the answer comes from the return type and not from a value: `absent`
    // returned null above, yet is described as `uint64 or null`.
    EXPECT_EQ(table.find("file_bytes")->info.answer, "bytes");
    EXPECT_EQ(table.find("absent")->info.answer, "uint64 or null");
    EXPECT_EQ(table.find("pair_list")->info.answer, "[[text, uint64]]");
}

TEST_F(Dispatch, SynchronousCommandsRunOnTheCallingThreadInOrder) {
    // Needs no lock, because synchronous commands run on this thread; the thread ids recorded here
    // are what confirms it at the end.
    std::vector<std::pair<std::string, std::thread::id>> ran;
    table.add(
        "log_line",
        [&](std::string line) {
            ran.emplace_back(line, std::this_thread::get_id());
            return line;
        },
        arg<std::string>("line"));

    Answers answers;
    for (int index = 0; index < 3; ++index) {
        auto line = "line " + std::to_string(index);
        auto call = make_call("log_line", Json{{"line", line}}, answers.responder(line));
        ASSERT_TRUE(dispatch(table, app, call));
        // Deliberately reads the collector without waiting: after call number index + 1, exactly
        // that many answers must already be in.
        EXPECT_EQ(answers.all().size(), static_cast<std::size_t>(index + 1))
            << "answered before dispatch returned";
    }
    EXPECT_EQ(answers.all(),
              (std::vector<std::string>{"line 0: json \"line 0\"", "line 1: json \"line 1\"",
                                        "line 2: json \"line 2\""}));
    for (const auto& [line, thread] : ran)
        EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(DispatchAsync, ParametersAreReadInTheTaskNotBeforeDispatchReturns) {
    testing::TempFolder folder;
    // Stands before the application for the reason given in the fixture. The captures of a
    // coroutine lambda live in the lambda object that the table holds, not in the running task, so
    // the table has to outlast it.
    CommandTable table;
    // Written on the worker and read by the test, hence atomic.
    std::atomic<std::thread::id> ran_on;
    table.add(
        "slow_echo",
        [&](std::string text) -> Task<std::string> {
            ran_on = std::this_thread::get_id();
            co_return text;
        },
        arg<std::string>("text"));
    shell::HeadlessApp app(folder.path());
    // One worker, held busy, so that nothing of the task can run until the test lets it.
    auto& runtime = app.state().emplace<platform::Runtime>(1, 1);
    std::promise<void> release;
    // The posted job occupies the worker until the promise is fulfilled. share() turns the
    // move-only future into one that can be copied along with the lambda.
    runtime.post([gate = release.get_future().share()] { gate.wait(); });

    Answers answers;
    auto refused = make_call("slow_echo", Json::object(), answers.responder("refused"));
    auto served = make_call("slow_echo", Json{{"text", "hi"}}, answers.responder("served"));
    // Dispatch accepts even the call whose argument is missing, since an asynchronous command
    // finds that out only inside its task.
    ASSERT_TRUE(dispatch(table, app, refused));
    ASSERT_TRUE(dispatch(table, app, served));
    EXPECT_FALSE(refused.responder.pending()) << "the task took the responder";
    EXPECT_TRUE(answers.all().empty()) << "nothing is read or answered before the task runs";

    // Frees the worker. Every check that nothing has happened yet must stand above this line.
    release.set_value();
    ASSERT_TRUE(answers.wait_for(2));
    // The order is fixed because a single worker takes the two tasks in the order they were
    // dispatched.
    EXPECT_EQ(answers.all(),
              (std::vector<std::string>{"refused: error invalid args `text` for command "
                                        "`slow_echo`: command slow_echo missing required key text",
                                        "served: json \"hi\""}));
    // The function's body ran on the worker, not on the thread that called dispatch.
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST_F(Dispatch, ALaterAsynchronousCallCanBeAnsweredFirst) {
    // Fulfilled when `fast` is answered, and `slow` waits for it. That forces the later call to
    // finish first without any sleeping; if tasks ran strictly one after another, the test would
    // hang until the guard time.
    std::promise<void> fast_answered;
    auto gate = fast_answered.get_future().share();
    table.add("slow", [&]() -> Task<std::string> {
        // g++ 12 destroys a lambda made inside a co_await expression twice: make the task first.
        auto wait = runtime.blocking([gate] { gate.wait(); });
        co_await std::move(wait);
        co_return "slow";
    });
    table.add("fast", []() -> Task<std::string> { co_return "fast"; });
    table.add(
        "in_order", [](std::int64_t index) { return index; }, arg<std::int64_t>("index"));

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> order;
    // All four calls share this order list. Each label goes in front of its answer, so the results
    // can be sorted by kind afterwards.
    auto responder = [&](std::string label) {
        return shell::Responder([&, label](shell::Answer answer) {
            std::lock_guard lock(mutex);
            order.push_back(label + " " + text_of(answer));
            // Exactly one call carries this label, which matters because setting a promise twice
            // throws. The answer is already in the list when `slow` is let go, so `slow` can only
            // come after it.
            if (label == "fast")
                fast_answered.set_value();
            arrived.notify_all();
        });
    };

    auto slow = make_call("slow", Json::object(), responder("slow"));
    ASSERT_TRUE(dispatch(table, app, slow));
    auto first = make_call("in_order", Json{{"index", 1}}, responder("sync"));
    ASSERT_TRUE(dispatch(table, app, first));
    auto fast = make_call("fast", Json::object(), responder("fast"));
    ASSERT_TRUE(dispatch(table, app, fast));
    auto second = make_call("in_order", Json{{"index", 2}}, responder("sync"));
    ASSERT_TRUE(dispatch(table, app, second));

    // Waiting for all four answers also keeps the locals that the responders refer to alive until
    // the last one has been delivered.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, k_hang_guard, [&] { return order.size() == 4; }));
    // Of the two tasks, the later one answered first; the synchronous calls kept their order
    // (where the fast task's answer falls between them is up to the runtime).
    std::vector<std::string> tasks, synchronous;
    // Splits the answers into two lists and keeps the order within each. For example `sync 1,
    // fast, sync 2, slow` gives `fast, slow` and `sync 1, sync 2`, and the same lists result if
    // `fast` arrives after `sync 2`.
    for (const auto& answer : order) {
        (answer.starts_with("sync") ? synchronous : tasks).push_back(answer);
    }
    EXPECT_EQ(tasks, (std::vector<std::string>{"fast json \"fast\"", "slow json \"slow\""}));
    EXPECT_EQ(synchronous, (std::vector<std::string>{"sync json 1", "sync json 2"}));
}

TEST_F(Dispatch, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    // The function takes a ready Channel; the descriptor builds it from the reference under
    // `onChunk`.
    table.add(
        "stream_numbers",
        [](std::int64_t count, shell::Channel chunks) -> Task<std::string> {
            for (std::int64_t index = 0; index < count; ++index)
                chunks.send(std::to_string(index));
            co_return "done";
        },
        arg<std::int64_t>("count"), channel<std::string>("onChunk"));

    // Set by the responder on a worker and read by the test after wait_for. The collector's mutex
    // lies between the two, so the read sees the written value.
    std::size_t sent_before_answer = 0;
    Answers answers;
    // Wraps the collector's responder to take a count at the moment of the answer. The inner
    // responder sits behind a shared pointer because the lambda's own captures are const, while
    // the object pointed to can still be used to answer.
    auto call =
        make_call("stream_numbers", Json{{"count", 1000}, {"onChunk", {{shell::k_channel_key, 7}}}},
                  shell::Responder([&, inner = std::make_shared<shell::Responder>(
                                           answers.responder("stream"))](shell::Answer answer) {
                      // Must come before the answer is passed on: counting afterwards would also
                      // accept messages that arrived late.
                      sent_before_answer = app.channel_values(7).size();
                      inner->answer(std::move(answer));
                  }));
    ASSERT_TRUE(dispatch(table, app, call));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.all().front(), "stream: json \"done\"");
    EXPECT_EQ(sent_before_answer, 1000u);

    auto values = app.channel_values(7);
    ASSERT_EQ(values.size(), 1000u);
    // Message number `index` has to carry that same number, so a gap, a repeat or a swap fails at
    // the first wrong place.
    for (std::size_t index = 0; index < values.size(); ++index) {
        ASSERT_EQ(values[index], Json(std::to_string(index))) << "at " << index;
    }
}

TEST_F(Dispatch, AChannelArgumentMustBeAChannelReference) {
    std::atomic<int> runs = 0;
    table.add(
        "needs_channel", [&](shell::Channel) { ++runs; }, channel<std::string>("onOutput"));

    // Refused are a bare number or string, null, the ids 0 and -3, an id given as text, an object
    // with another key, and an array. What is left is an object holding a positive integer, like
    // the 3 accepted at the end.
    for (const char* value : {"5", R"("1")", "null", R"({"__channel": 0})", R"({"__channel": -3})",
                              R"({"__channel": "1"})", R"({"channel": 1})", "[1]"}) {
        SCOPED_TRACE(value);
        auto json = Json::parse(value);
        // A present but unusable value is answered with the channel's own error text alone. Only
        // an absent key, tested below, gets the usual `invalid args` wording.
        EXPECT_EQ(call("needs_channel", Json{{"onOutput", json}}),
                  "error " + shell::channel_error(json));
    }
    EXPECT_EQ(call("needs_channel", Json::object()),
              "error invalid args `onOutput` for command `needs_channel`: command needs_channel "
              "missing required key onOutput");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(call("needs_channel", Json{{"onOutput", {{shell::k_channel_key, 3}}}}), "json null");
    // One run in total: none of the refused calls above reached the function.
    EXPECT_EQ(runs, 1);
}

TEST_F(Dispatch, RawBodiesAreCheckedBeforeTheCommandRuns) {
    // Stand-ins under the three raw-body names, so that the rules are held before the real
    // commands exist.
    auto size_of = [](RawRequest request) -> Task<std::uint64_t> {
        // Echoes the number of bytes received, so a `json` answer proves both that the command ran
        // and that the whole body arrived.
        co_return request.bytes.size();
    };
    table.add("document_store", size_of, raw_request());
    table.add("image_add", size_of, raw_request());
    table.add("image_replace", size_of, raw_request());
    // All three commands are registered with the same raw_request(), yet only `document_store`
    // shows a name header. The rules for a raw body therefore follow from the command's name.
    EXPECT_EQ(table.find("document_store")->info.params.front().type, "bytes; header \"x-name\"");
    EXPECT_EQ(table.find("image_add")->info.params.front().type, "bytes");

    // These are 200 * 1024 * 1024 and 64 * 1024 * 1024 bytes. Both limits are inclusive: exactly
    // the limit is accepted, and one byte more is refused.
    constexpr std::size_t document_limit = 209'715'200;
    constexpr std::size_t picture_limit = 67'108'864;
    struct Case {
        const char* command;
        shell::Headers headers;
        std::optional<std::size_t> bytes;  // none: a JSON object instead
        std::string answer;
    };
    const shell::Headers name = {{"x-name", "report%20final.pdf"}};
    const shell::Headers id = {{"x-id", "picture-1"}};
    // Each row breaks one rule or sits on its edge. `document_store` with neither header nor bytes
    // answers `missing name`, so the header is checked before the body. A header value with bytes
    // outside ASCII or with the control character 1 counts as missing, while a tab is allowed.
    const Case cases[] = {
        {"document_store", name, std::nullopt, "error expected the file's bytes"},
        {"document_store", {}, std::nullopt, "error missing name"},
        {"document_store", {}, 3, "error missing name"},
        {"document_store", {{"x-name", "caf\xc3\xa9.txt"}}, 3, "error missing name"},
        {"document_store", {{"x-name", "a\tb c.txt"}}, 3, "json 3"},
        {"document_store", name, document_limit, "json 209715200"},
        {"document_store", name, document_limit + 1, "error document too large"},
        {"image_add", {}, std::nullopt, "error expected the picture's bytes"},
        {"image_add", {}, picture_limit, "json 67108864"},
        {"image_add", {}, picture_limit + 1, "error picture too large"},
        {"image_replace", {}, 4, "error missing id"},
        {"image_replace", {{"x-id", "\x01"}}, 4, "error missing id"},
        {"image_replace", id, std::nullopt, "error expected the picture's bytes"},
        {"image_replace", id, picture_limit, "json 67108864"},
        {"image_replace", id, picture_limit + 1, "error picture too large"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(std::string(item.command) + " " + item.answer);
        // Starts as a JSON object, which stands for a call without a raw body; it is replaced by
        // that many zero bytes when the case gives a size.
        shell::Payload payload = Json{{"name", "x"}};
        if (item.bytes)
            payload = Bytes(*item.bytes);
        EXPECT_EQ(call(item.command, std::move(payload), item.headers), item.answer);
    }
}

TEST_F(Dispatch, OnlyTheRawBodyCommandsMayTakeARawBody) {
    auto size_of = [](RawRequest request) { return request.bytes.size(); };
    // The name is checked while registering, so a command outside the permitted ones fails at
    // add() and not at its first call.
    EXPECT_THROW(table.add("upload_anything", size_of, raw_request()), std::logic_error);
    table.add("image_add", size_of, raw_request());
    // This name is permitted, as the line above shows; what throws here is adding it a second
    // time.
    EXPECT_THROW(table.add("image_add", size_of, raw_request()), std::logic_error);
}

TEST_F(Dispatch, AnEscapingExceptionStillAnswersTheCall) {
    table.add("throws_now", []() -> std::int64_t { throw std::runtime_error("disk on fire"); });
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the plain call instead of arising inside the task, and the case
    // would test something else.
    table.add("throws_later", []() -> Task<std::int64_t> {
        throw std::runtime_error("disk on fire");
        co_return 1;
    });
    // Both ways give the same wording, with the command's name and the exception's what(), so the
    // caller gets an answer wherever the function fails.
    EXPECT_EQ(call("throws_now", Json::object()),
              "error command throws_now failed unexpectedly: disk on fire");
    EXPECT_EQ(call("throws_later", Json::object()),
              "error command throws_later failed unexpectedly: disk on fire");
}

TEST(DispatchAsync, WithoutARuntimeTheCallIsAnsweredWithAnError) {
    testing::TempFolder folder;
    CommandTable table;
    table.add("later", []() -> Task<bool> { co_return true; });
    // No Runtime is put into the state here, which is why the test does not use the fixture.
    shell::HeadlessApp app(folder.path());
    Answers answers;
    auto call = make_call("later", Json::object(), answers.responder("later"));
    // True even though the command cannot run: the name is known, so dispatch has taken charge of
    // the call and answers it itself.
    EXPECT_TRUE(dispatch(table, app, call));
    // Read without waiting, because with no runtime the error has to be delivered on this thread
    // before dispatch returns.
    EXPECT_EQ(answers.all(),
              (std::vector<std::string>{
                  "later: error command later cannot run: the task runtime has not been set up"}));
}

}  // namespace
}  // namespace talvoria::commands
