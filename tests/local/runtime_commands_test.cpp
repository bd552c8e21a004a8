#include "local/runtime_commands.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/other_user.hpp"
#include "support/process_table.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::runtime {
namespace {

using json = talvoria::platform::Json;
using testing::answer_json;
using testing::dispatch_call;

// The test framework builds a new fixture for each test, so every test begins with its own folder
// and app and with no server running.
class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        // The app's state holds the engine runtime, and `engines` only points to it. It is created
        // after the task runtime because it is given that runtime.
        engines = &app.state().manage(talvoria::runtime::Runtime::create(tasks, data).value());
        testing::install_stand_in_engine(*engines);
        // The size is 2,097,152 bytes, which the loading test expects to see again as
        // "totalBytes".
        testing::write_model_file(dirs, "tiny", "tiny.gguf", 2 * 1024 * 1024);
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // The order of these members matters: `data` and `app` are initialized from `folder`, and
    // destruction runs in reverse, so the app is gone before the temporary folder is.
    testing::TempFolder folder;
    std::filesystem::path data = folder / "data";
    shell::HeadlessApp app{folder.path()};
    talvoria::runtime::Runtime* engines = nullptr;
};

TEST_F(ServerCommands, StartListAndStop) {
    EXPECT_EQ(call("servers_list"), json::array());

    // The extra member shows that a request with a name the command does not know is still
    // accepted.
    json request = {{"role", "chat-tiny"},
                    {"modelId", "tiny"},
                    {"backend", "cpu"},
                    {"contextSize", 2048},
                    {"unknownMember", true}};
    json started = call("server_start", {{"request", request}, {"file", "tiny.gguf"}});
    ASSERT_TRUE(started.contains("port")) << started;
    // The port differs from run to run, so it is copied from the answer itself. Comparing whole
    // objects also fails if the answer gains or loses a member.
    EXPECT_EQ(started, json({{"role", "chat-tiny"},
                             {"modelId", "tiny"},
                             {"port", started["port"]},
                             {"contextSize", 2048},
                             {"vision", false},
                             {"onCpu", false}}));
    EXPECT_EQ(call("servers_list"), json::array({started}));

    EXPECT_EQ(call("server_stop", {{"role", "chat-tiny"}}), nullptr);
    EXPECT_EQ(call("servers_list"), json::array());
    // Stopping a role that has no server is not an error and gives the same null answer as a real
    // stop.
    EXPECT_EQ(call("server_stop", {{"role", "chat-tiny"}}), nullptr);
}

TEST_F(ServerCommands, ReportsLoadingWhileTheModelLoads) {
    // The model file of 2,097,152 bytes divides into four chunks of 524,288.
    testing::ScopedVariable step{"TALVORIA_STAND_IN_STEP_MS", "100"};
    testing::ScopedVariable chunk{"TALVORIA_STAND_IN_CHUNK_BYTES", "524288"};
    json request = {{"role", "autocomplete"},
                    {"modelId", "tiny"},
                    {"backend", "cpu"},
                    {"contextSize", 1'000'000}};
    json started = call("server_start", {{"request", request}, {"file", "tiny.gguf"}});
    // The request asks for 1,000,000 but the server gets 131,072, so callers must take the context
    // size from the answer and not from their request.
    EXPECT_EQ(started["contextSize"], 131072);

    std::vector<json> progress;
    for (const auto& event : app.events()) {
        if (event.name == "server-progress")
            progress.push_back(event.payload);
    }
    // Calling back() on an empty vector is undefined, so the test has to stop here if no progress
    // event was recorded.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["role"], "autocomplete");
    EXPECT_EQ(progress.back()["modelId"], "tiny");
    EXPECT_EQ(progress.back()["totalBytes"], 2 * 1024 * 1024);
}

TEST_F(ServerCommands, RefusesMalformedRequests) {
    json missing_role = {{"modelId", "tiny"}, {"backend", "cpu"}, {"contextSize", 2048}};
    json answer = call("server_start", {{"request", missing_role}, {"file", "tiny.gguf"}});
    // Checked first because reading "error" from an answer without it would give null, and
    // converting that to a string throws.
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_NE(answer["error"].get<std::string>().find("role"), std::string::npos) << answer;

    // Every required member is present here, so only the value of "mlx" can cause the refusal.
    json wrong_kind = {{"role", "chat-tiny"},
                       {"modelId", "tiny"},
                       {"backend", "cpu"},
                       {"contextSize", 2048},
                       {"mlx", "audio"}};
    answer = call("server_start", {{"request", wrong_kind}, {"file", "tiny.gguf"}});
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_NE(answer["error"].get<std::string>().find("unknown variant `audio`"), std::string::npos)
        << answer;
}

}  // namespace
}  // namespace talvoria::commands::runtime

namespace talvoria::commands::runtime {
namespace {

using json = talvoria::platform::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::ScopedVariable;
using namespace std::chrono_literals;

// The number `chat` passes as the channel and `relayed` reads back. Both must use the same one, or
// the streamed text would seem to be missing.
constexpr std::uint64_t k_channel = 7;

// Local chats against the stand-in engine. Each test starts the server after setting the stand-in
// variables it needs, since the engine reads them when it starts.
class LocalChat : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        // Needed in addition to what the server commands use: a cancel and its chat are separate
        // calls, and the cancel may come first, so what it leaves behind has to live in the app's
        // state.
        app.state().emplace<platform::ChatCancels>();
        engines = &app.state().manage(
            talvoria::runtime::Runtime::create(tasks, data, {.stopped_interval = 20ms}).value());
        testing::install_stand_in_engine(*engines);
        testing::write_model_file(dirs, "tiny", "tiny.gguf", 1024);
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Starts a server under the role "chat-" plus the model, so the default gives "chat-tiny", the
    // role `chat` uses unless told otherwise. A failed assertion in here ends only this helper,
    // and the test that called it goes on.
    void start(const std::string& model = "tiny") {
        json request = {{"role", "chat-" + model},
                        {"modelId", model},
                        {"backend", "cpu"},
                        {"contextSize", 512}};
        json started = call("server_start", {{"request", request}, {"file", "tiny.gguf"}});
        ASSERT_TRUE(started.contains("port")) << started;
    }

    // Answers only how the chat ended: an empty string for a normal end or a cancel, or an object
    // with "error". The text of the answer goes to the channel and is read with `relayed`.
    json chat(const std::string& request_id, json body = k_body, std::string role = "chat-tiny") {
        return call("local_chat", {{"requestId", request_id},
                                   {"role", std::move(role)},
                                   {"body", std::move(body)},
                                   {"onChunk", {{"__channel", k_channel}}}});
    }

    // Joins the pieces in the order they arrived, so a test can look for text without caring where
    // the stream was divided.
    std::string relayed() const {
        std::string text;
        for (const auto& piece : app.channel_values(k_channel))
            text += piece.get<std::string>();
        return text;
    }

    // Static because a default argument, as in `chat`, cannot name a non-static member. Tests that
    // need another body change a copy.
    static inline const json k_body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                                       {"stream", true},
                                       {"stream_options", {{"include_usage", true}}}};

    testing::TempFolder folder;
    std::filesystem::path data = folder / "data";
    shell::HeadlessApp app{folder.path()};
    talvoria::runtime::Runtime* engines = nullptr;
};

TEST_F(LocalChat, RelaysTheStreamWithoutSplittingACharacter) {
    start();
    EXPECT_EQ(chat("chat-1"), "");
    const std::string text = relayed();
    EXPECT_NE(text.find(R"("content":"Hel")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("content":"café")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("timings")"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("data: [DONE]\n\n")) << text;
    for (const auto& piece : app.channel_values(k_channel)) {
        const std::string bytes = piece.get<std::string>();
        // These three bytes are U+FFFD in UTF-8. The "é" in "café" takes two bytes, C3 A9, and a
        // relay that decoded them in separate pieces would put this character in place of each
        // half.
        EXPECT_EQ(bytes.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
    }
}

TEST_F(LocalChat, ACancelThatCameFirstAnswersWithoutAServer) {
    // No chat with this id exists yet, so the cancel has to be remembered until one arrives.
    EXPECT_EQ(call("local_chat_cancel", {{"requestId", "early"}}), nullptr);
    EXPECT_EQ(chat("early"), "");
    EXPECT_TRUE(app.channel_values(k_channel).empty());
    // The same call under an id that was not cancelled does look for a server and fails. This
    // shows that the cancel is considered before the server is looked up, and that it counts for
    // its own id alone.
    EXPECT_EQ(chat("late"), json({{"error", "No local model is running for chat"}}));
}

TEST_F(LocalChat, ARoleWithoutItsOwnServerHasNoModel) {
    // A server is running, but under "chat-tiny". A chat for another role must not fall back to
    // it.
    start();
    EXPECT_EQ(chat("chat-1", k_body, "chat-other"),
              json({{"error", "No local model is running for chat"}}));
}

TEST_F(LocalChat, RefusedRequestsNameTheServersError) {
    {
        // The variable is needed only during the start. The engine has read it by then and keeps
        // the fault after the block ends.
        ScopedVariable fault{"TALVORIA_STAND_IN_FAULT", "reject-tools"};
        start();
    }
    json with_tools = k_body;
    with_tools["tools"] = json::array({{{"type", "function"}, {"function", {{"name", "x"}}}}});
    EXPECT_EQ(chat("chat-1", with_tools),
              json({{"error",
                     "Chat request failed (HTTP 400): tools are not supported by this "
                     "model"}}));
    // A refused request leaves the server running and usable for the next one.
    EXPECT_EQ(chat("chat-2"), "") << "the same body without tools streams";
    {
        ScopedVariable fault{"TALVORIA_STAND_IN_FAULT", "status-500"};
        // Starts the same role again while its first server is still up. The next chat gets the
        // new server's fault, so the new start has taken over the role.
        start();
    }
    EXPECT_EQ(chat("chat-3"), json({{"error",
                                     "Chat request failed (HTTP 500): Internal Server Error: the "
                                     "stand-in failed on purpose"}}));
}

TEST_F(LocalChat, AServerThatDiesMidStreamIsNamed) {
    {
        ScopedVariable fault{"TALVORIA_STAND_IN_FAULT", "die"};
        start();
    }
    EXPECT_EQ(chat("chat-1"),
              json({{"error",
                     "The model server stopped while answering (the system stopped it, most "
                     "likely because the computer ran out of memory: close other apps, or pick a "
                     "smaller model or context size). srv  operator(): error: the stand-in was "
                     "told to die Load the model again to continue."}}));
    // A server that died is no longer listed, although nobody called server_stop.
    EXPECT_EQ(call("servers_list"), json::array());
}

// Listens on 127.0.0.1:`port` as another user of this computer, and writes a byte to
// `reached` for every connection that comes in.
std::unique_ptr<testing::OtherUser> listen_as_other_user(std::uint16_t port, int reached) {
    // Both functions below need the same descriptor, and it exists only once the first has run.
    // They therefore share a pointer to it, which also outlives this call.
    auto listener = std::make_shared<int>(-1);
    return std::make_unique<testing::OtherUser>(
        [port, listener] {
            *listener = ::socket(AF_INET, SOCK_STREAM, 0);
            // Connections of the ended server can linger on the port for a while, and without this
            // option bind could fail because the address is still in use.
            const int on = 1;
            ::setsockopt(*listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            // True only if the port was bound and is listening, so a listener that could not be
            // set up is reported as a failure.
            return ::bind(*listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(*listener, 16) == 0;
        },
        [listener, reached] {
            for (;;) {
                if (::accept(*listener, nullptr, nullptr) >= 0)
                    (void)::write(reached, "x", 1);
            }
        });
}

// Once the engine has ended, its port is only a number: another user of this computer, who can
// read it in the engine's command line, may listen there and would receive the next message with
// the engine's key, and answer in the model's place.
TEST_F(LocalChat, SendsNothingToAnotherUserListeningOnAnEndedServersPort) {
    if (!testing::OtherUser::possible())
        GTEST_SKIP() << testing::OtherUser::why_not();
    // Turns each notice of a stopped server into an app event, which `told` searches for below. It
    // is set before the engine is killed so that the notice cannot be missed.
    engines->tell_stops_to([this](const talvoria::runtime::LoadProgress& stopped) {
        app.emit("server-progress", json(stopped));
    });
    const auto record = folder / "starts.jsonl";
    {
        ScopedVariable recording{"TALVORIA_STAND_IN_RECORD", record.string()};
        start();
    }
    const std::uint16_t port = call("servers_list")[0]["port"];
    json started;
    // Reads the first JSON value in the file. Only one server has been started with this variable
    // set, so the process id in it belongs to that server.
    std::ifstream(record) >> started;
    const pid_t pid = started["pid"];

    // The system's memory killer ends the engine.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::string stopped =
        "The model server stopped (the system stopped it, most likely because the computer ran "
        "out of memory: close other apps, or pick a smaller model or context size). Load the "
        "model again to continue.";
    // Gives the first progress event that has a "stopped" member, or null while there is none.
    auto told = [&] {
        for (const auto& event : app.events()) {
            if (event.name == "server-progress" && event.payload.contains("stopped"))
                return event.payload;
        }
        return json();
    };
    // The end of the engine is noticed in the background, some time after the kill, so the test
    // has to wait for the event.
    ASSERT_TRUE(testing::eventually([&] { return !told().is_null(); })) << "the page is told";
    EXPECT_EQ(told(), json({{"role", "chat-tiny"},
                            {"modelId", "tiny"},
                            {"loadedBytes", 0},
                            {"totalBytes", 0},
                            {"stopped", stopped}}));
    // A killed child keeps its /proc entry until its parent collects the exit status, so a missing
    // entry shows that this was done.
    EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << "no zombie is left";

    int reached[2];
    // Non-blocking, so a full pipe could not hold up the loop that accepts connections.
    ASSERT_EQ(::pipe2(reached, O_CLOEXEC | O_NONBLOCK), 0);
    auto other = listen_as_other_user(port, reached[1]);
    // Waits up to 300 ms for a byte but does not read it. Once a connection has been noted this
    // stays true, so the check for no connections has to come before the probe.
    auto connections = [&] {
        pollfd watch{reached[0], POLLIN, 0};
        return ::poll(&watch, 1, 300) > 0;
    };
    EXPECT_EQ(chat("chat-1"),
              json({{"error",
                     "The model server stopped while answering (the system stopped it, most "
                     "likely because the computer ran out of memory: close other apps, or pick a "
                     "smaller model or context size). Load the model again to continue."}}));
    EXPECT_EQ(chat("chat-2"), json({{"error", "No local model is running for chat"}}));
    EXPECT_FALSE(connections()) << "nothing reached the other user";
    EXPECT_TRUE(app.channel_values(k_channel).empty());

    // The other user does receive what is sent to the port.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Without this probe, a listener that never worked would pass the check above just as well.
    // Connecting can succeed before the other side accepts, and the wait in `connections` covers
    // that gap.
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(connections());
    ::close(probe);
    // The listener is ended before the pipe it writes to is closed.
    other.reset();
    ::close(reached[0]);
    ::close(reached[1]);
}

TEST_F(LocalChat, ACutBodyWhileTheServerRunsIsCutOff) {
    {
        ScopedVariable fault{"TALVORIA_STAND_IN_FAULT", "cut"};
        start();
    }
    // The server is still running, so the message speaks of a cut answer and not of a stopped
    // server, and does not ask for the model to be loaded again.
    EXPECT_EQ(chat("chat-1"), json({{"error", "The answer was cut off. Try again."}}));
    // The closing event must not be made up for a stream that broke off, or the page would take
    // the partial answer for a whole one.
    EXPECT_EQ(relayed().find("[DONE]"), std::string::npos);
}

TEST_F(LocalChat, ACancelWhileStreamingClosesTheConnection) {
    const auto closed = folder / "closed";
    {
        ScopedVariable fault{"TALVORIA_STAND_IN_FAULT", "stall"};
        ScopedVariable record{"TALVORIA_STAND_IN_CLOSED_FILE", closed.string()};
        start();
    }
    // The chat command returns only when the chat is over, so it runs on a second thread while
    // this one sends the cancel.
    auto answer = std::async(std::launch::async, [this] { return chat("chat-1"); });
    // The first message proves that the stream is open. A cancel sent sooner could test the case
    // of a cancel that comes before its chat.
    ASSERT_TRUE(app.wait_for_channel_messages(1, std::chrono::seconds(10)));
    EXPECT_EQ(call("local_chat_cancel", {{"requestId", "chat-1"}}), nullptr);
    EXPECT_EQ(answer.get(), "");
    // The engine is a separate process and notices the closed connection in its own time, so the
    // file may appear after the chat has already answered.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(closed); }));
}

}  // namespace
}  // namespace talvoria::commands::runtime
