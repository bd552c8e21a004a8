// Forwarding a request to a running engine server, with a loopback server of ours as the engine
// behind a real entry of the model server table (a `sleep` process stands in for its program).

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "api/local_api.hpp"
#include "api/local_api_support.hpp"
#include "local/runtime.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/loopback_http.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::local_api {
namespace {

using json = platform::Json;
using namespace std::chrono_literals;
using testing::ask_raw;
using testing::dispatch_call;
using testing::PageStandIn;
using testing::RawReply;

constexpr std::string_view k_forward_key = "tv-fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view k_engine_key = "engine-key";

// How the stand-in engine treats a forwarded request.
enum class Engine { Streams, Refuses, HangsUp, Silent };

class LocalApiForward : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        platform::http::ClientOptions options;
        options.connect_timeout = 2s;
        // A silent engine is noticed after this long without a byte.
        options.read_timeout = 300ms;
        auto client = platform::http::Client::create(options).value();
        runtime::Timing timing;
        timing.poll = 10ms;
        timing.stopped_interval = 10ms;
        // The engines get a client with the short read timeout, so the silent engine costs a test
        // 300 ms.
        engines = &app.state().manage(std::make_shared<runtime::Runtime>(
            tasks, folder / "data", timing, platform::system_clock(), std::move(client)));
        // The key is set before the API starts, so that ask() can present a known one.
        auto& api = app.state().emplace<LocalApi>(Timing{5'000ms, 30'000ms, 2'000ms});
        (void)api.key.with([](std::string& key) { key = k_forward_key; });
        // Port 0 lets the system pick a free port, and the command answers with the one it got. An
        // error would not be a number, so the check below shows it.
        json started = testing::answer_json(
            dispatch_call(app, "local_api_start", {{"port", 0}, {"cors", false}}));
        ASSERT_TRUE(started.is_number()) << started;
        port = started.get<std::uint16_t>();
    }

    // Enters a server for `role` whose process holds the listening socket of the stand-in engine,
    // as a real engine holds its own: this test takes a copy of it from the process and answers
    // on it.
    void run_engine(const std::string& role, std::optional<runtime::ServedModel> served = {}) {
        const std::uint16_t engine_port = testing::closed_port();
        const auto descriptor_file = folder / "engine.fd";
        // The order of the writes matters: the process id is written last, so whoever can read it
        // can also rely on the listening socket and on the descriptor's number.
        constexpr std::string_view k_holder =
            "import os, socket, sys, time\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.listen(64)\n"
            "open(sys.argv[2], 'w').write(str(s.fileno()))\n"
            "open(sys.argv[3], 'w').write(str(os.getpid()))\n"
            "time.sleep(600)\n";
        runtime::Launch launch;
        // After -c the script sees the port, the descriptor file and the process id file as
        // sys.argv 1 to 3.
        launch.command.argv = {"/usr/bin/python3",       "-c",
                               std::string(k_holder),    std::to_string(engine_port),
                               descriptor_file.string(), pid_file.string()};
        launch.role = role;
        launch.model_id = "tiny";
        launch.port = engine_port;
        launch.key = std::string(k_engine_key);
        launch.context_size = 4096;
        launch.served = std::move(served);
        launch.generation = engines->begin_start(role);
        // The start has to run on its own thread: it waits for a healthy engine, and the server
        // that answers the health check is created further down. An async future waits in its
        // destructor, so launch outlives the thread even if an assertion returns early.
        auto starting = std::async(std::launch::async, [this, &launch] {
            return testing::run_task(
                engines->tasks(),
                engines->run(std::move(launch), [](const runtime::LoadProgress&) {}));
        });
        ASSERT_TRUE(testing::eventually([&] { return engine_pid() > 0; }));
        int descriptor = -1;
        std::ifstream(descriptor_file) >> descriptor;
        // The number in the file means something only inside the other process. pidfd_getfd makes
        // a descriptor here for the same open socket, so this test can accept the connections the
        // script never takes.
        platform::FileDescriptor pidfd(
            static_cast<int>(::syscall(SYS_pidfd_open, engine_pid(), 0)));
        const int listener =
            static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), descriptor, 0));
        ASSERT_GE(listener, 0) << std::strerror(errno);
        // Listens on the copied descriptor instead of opening a port of its own, so the port
        // belongs to the process in the table and is still answered here.
        engine = std::make_unique<testing::LoopbackServer>(
            [this](testing::ServerConnection& connection) { handle_engine(connection); },
            testing::LoopbackServer::Adopted{listener});
        auto started = starting.get();
        ASSERT_TRUE(started.ok()) << started.error().message;
    }

    void handle_engine(testing::ServerConnection& connection) {
        // Goes on reading, since one connection may carry a health check and then a forwarded
        // request.
        while (auto request = connection.read_request()) {
            if (request->target == "/health") {
                // Ready once its process has said who it is.
                connection.write(testing::http_reply(engine_pid() > 0 ? 200 : 503, "{}"));
                continue;
            }
            {
                std::lock_guard lock(mutex);
                // Health checks are left out, so this list holds forwarded requests only and an
                // empty one means that nothing was forwarded.
                received.push_back(*request);
            }
            switch (behaviour) {
                case Engine::Streams:
                    connection.write(
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
                    for (const char* piece : {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}) {
                        // A chunk starts with its length in hex: the first piece has 15 bytes and
                        // is announced as f, the second has 14 and is announced as e.
                        connection.write(fmt::format("{:x}\r\n{}\r\n", std::strlen(piece), piece));
                    }
                    // The empty chunk ends the body; without it the client would go on waiting for
                    // more.
                    connection.write("0\r\n\r\n");
                    break;
                case Engine::Refuses:
                    connection.write(
                        testing::http_reply(418, R"({"error":"teapot"})",
                                            {{"Content-Type", "application/problem+json"}}));
                    break;
                case Engine::HangsUp:
                    // Leaves the handler without an answer, which ends the connection in the
                    // middle of the exchange.
                    return;
                case Engine::Silent:
                    // Keeps the connection open without a byte, so that the client's own timeout
                    // ends it and not a hang-up.
                    connection.wait_until_closed();
                    return;
            }
        }
    }

    // The page forwards every request to `role` at `path` and ends it.
    std::unique_ptr<PageStandIn> forwarding_page(std::string role, std::string path) {
        // The role and the path are copied into the handler, which runs after this call has
        // returned. The caller must keep the page for as long as requests are expected.
        return std::make_unique<PageStandIn>(
            app, [role, path](const json& request, PageStandIn& page) {
                std::string id = request["id"];
                json body = request["body"];
                page.send(id, json{{"forward", {{"path", path}, {"body", body}, {"role", role}}}});
                page.end(id);
            });
    }

    RawReply ask(std::string_view path, std::string_view body) {
        // The request carries the API's own key, not the engine's, and asks for the connection to
        // be closed after the answer.
        return ask_raw(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "Authorization: Bearer {}\r\nContent-Length: {}\r\n"
                                         "Connection: close\r\n\r\n{}",
                                         path, port, k_forward_key, body.size(), body));
    }

    // Gives 0 while the file is missing or empty, which callers take as not started yet.
    pid_t engine_pid() const {
        std::ifstream file(pid_file);
        pid_t pid = 0;
        file >> pid;
        return pid;
    }

    testing::TempFolder folder;
    std::filesystem::path pid_file = folder / "engine.pid";
    shell::HeadlessApp app{folder.path()};
    runtime::Runtime* engines = nullptr;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<testing::ReceivedRequest> received;
    // Set by the test while the engine's handler reads it on another thread.
    std::atomic<Engine> behaviour = Engine::Streams;
    // Declared last and so destroyed first, before the mutex, the list and the behaviour its
    // handler uses.
    std::unique_ptr<testing::LoopbackServer> engine;
};

json model_stopped(const std::string& message) {
    json inner = json::object();
    inner["code"] = "MODEL_STOPPED";
    inner["message"] = message;
    inner["type"] = "api_error";
    return json{{"error", inner}};
}

TEST_F(LocalApiForward, PassesTheEnginesAnswerThrough) {
    run_engine("chat-tiny");
    auto page = forwarding_page("chat-tiny", "/v1/chat/completions");

    RawReply streamed = ask("/v1/chat/completions", R"({"model":"tiny","stream":true})");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    // The engine did not send this header, so the API added it to the stream.
    EXPECT_EQ(streamed.header("cache-control"), "no-cache");
    // The chunk lengths are gone and the two pieces are joined: the events arrive as the engine
    // wrote them.
    EXPECT_EQ(streamed.body, "data: {\"a\":1}\n\ndata: [DONE]\n\n");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, "POST");
        EXPECT_EQ(received[0].target, "/v1/chat/completions");
        // The client's key is replaced by the engine's on the way, so the engine never sees the
        // one the client used.
        EXPECT_EQ(received[0].header("authorization"), fmt::format("Bearer {}", k_engine_key));
        EXPECT_EQ(json::parse(received[0].body), json({{"model", "tiny"}, {"stream", true}}));
    }

    behaviour = Engine::Refuses;
    RawReply refused = ask("/v1/chat/completions", "{}");
    // An engine's refusal is an answer too: status, type and body come through and are not turned
    // into a 503.
    EXPECT_EQ(refused.status, 418);
    EXPECT_EQ(refused.header("content-type"), "application/problem+json");
    EXPECT_EQ(refused.body, R"({"error":"teapot"})");

    json log = std::get<json>(dispatch_call(app, "local_api_log", json::object()));
    ASSERT_EQ(log.size(), 2u);
    // The log lists the older request first.
    EXPECT_EQ(log[0]["status"], 200);
    EXPECT_EQ(log[0]["model"], "tiny");
    EXPECT_EQ(log[1]["status"], 418);
}

TEST_F(LocalApiForward, RefusesWhenTheModelIsNotThere) {
    runtime::ServedModel served;
    served.name = "/models/mlx-model";
    run_engine("chat-mlx", served);
    struct Case {
        std::string role;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"chat-none", "/v1/chat/completions", "That model isn't running."},
        {"chat-mlx", "/v1/messages",
         "This model runs on MLX, which answers only /v1/chat/completions."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.role);
        auto page = forwarding_page(test.role, test.path);
        // The client posts to the same path in both cases; the page's role and path decide where
        // the request would go, and so which refusal it gets.
        RawReply reply = ask("/v1/chat/completions", "{}");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.json(), model_stopped(test.message));
    }
    std::lock_guard lock(mutex);
    // Both refusals were decided before any connection carried a request to the engine.
    EXPECT_TRUE(received.empty());
}

TEST_F(LocalApiForward, TellsAStoppedEngineFromASilentOne) {
    run_engine("chat-tiny");
    auto page = forwarding_page("chat-tiny", "/v1/chat/completions");

    behaviour = Engine::Silent;
    RawReply silent = ask("/v1/chat/completions", "{}");
    EXPECT_EQ(silent.status, 503);
    // The process is still alive, so the client is told to try again and not to load the model
    // again.
    EXPECT_EQ(silent.json(), model_stopped("The model isn't responding. Try again."));

    // The copied socket keeps listening after the process is gone, so the next request still
    // connects and is then hung up on, as if the engine had died while answering.
    behaviour = Engine::HangsUp;
    // The engine's process dies the way the system ends it when memory runs out.
    pid_t pid = engine_pid();
    // Process id 0 would send the signal to the test's whole process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    RawReply stopped = ask("/v1/chat/completions", "{}");
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.json(),
              model_stopped("The model server stopped while answering (the system stopped it, most "
                            "likely because the computer ran out of memory: close other apps, or "
                            "pick a smaller model or context size). Load the model again to "
                            "continue."));
    // The dead server must also be gone from the table, so that it is no longer listed as running.
    EXPECT_TRUE(testing::run_task(engines->tasks(), engines->list()).empty());
}

}  // namespace
}  // namespace talvoria::local_api
