// The real llama.cpp server with a tiny random-weight model: it starts with the arguments the app
// gives it, takes the key from its environment, and streams Chat Completions in the wire format
// the local chat relies on. scripts/real-engine builds the pair and prints the folder that holds
// it; scripts/test passes that folder as TALVORIA_REAL_ENGINE. Without it the tests are skipped.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

namespace talvoria {
namespace {

using json = talvoria::platform::Json;
namespace http = platform::http;

constexpr std::string_view k_key = "test-key-0123456789";
constexpr int k_answer_tokens = 12;

struct EngineFolder {
    std::filesystem::path program;
    std::filesystem::path model;
};

std::optional<EngineFolder> engine_folder() {
    const char* folder = std::getenv("TALVORIA_REAL_ENGINE");
    if (folder == nullptr || *folder == '\0')
        return std::nullopt;
    return EngineFolder{std::filesystem::path(folder) / "bin" / "llama-server",
                        std::filesystem::path(folder) / "tiny.gguf"};
}

// A port that was free a moment ago, as the app chooses one for its server.
std::uint16_t free_port() {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(socket);
    return ntohs(address.sin_port);
}

// What the server wrote to its error stream: its log, shown when a test fails.
struct EngineLog {
    std::mutex mutex;
    std::string text;

    std::string tail() {
        std::lock_guard lock(mutex);
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }
};

platform::Task<void> collect_log(platform::PipeReader errors, std::shared_ptr<EngineLog> log) {
    std::array<char, 4096> buffer{};
    while (true) {
        auto count = co_await errors.read_some(buffer);
        if (!count.ok() || count.value() == 0)
            co_return;
        std::lock_guard lock(log->mutex);
        log->text.append(buffer.data(), count.value());
    }
}

// One server process, started as the app starts it, and killed at the end of the test.
class RunningEngine {
public:
    RunningEngine(platform::Runtime& runtime, const EngineFolder& engine,
                  const std::vector<std::string>& extra_arguments)
        : m_runtime(runtime), m_port(free_port()), m_log(std::make_shared<EngineLog>()) {
        platform::Command command{
            .argv = {engine.program.string(), "-m", engine.model.string(), "--host", "127.0.0.1",
                     "--port", std::to_string(m_port), "-c", "2048", "--alias", "tiny",
                     "--no-webui", "--no-slots", "-np", "1"},
            // One thread: with one per core, as the engine takes by default, every step of the
            // tiny model waits for all of them, and on a machine busy with other tests that made
            // each piece take seconds. The engine reads this variable as its --threads argument.
            .environment = {{"LLAMA_API_KEY", std::string(k_key)}, {"LLAMA_ARG_THREADS", "1"}},
            .working_folder = engine.program.parent_path(),
            .input = platform::Stdio::Null,
            .output = platform::Stdio::Null,
            .errors = platform::Stdio::Pipe};
        command.argv.insert(command.argv.end(), extra_arguments.begin(), extra_arguments.end());
        auto started = platform::spawn(command, platform::ProcessGroup::New);
        if (!started.ok()) {
            ADD_FAILURE() << started.error().message;
            return;
        }
        m_process.emplace(std::move(started).value());
        m_runtime.spawn(collect_log(std::move(*m_process->take_errors()), m_log));
    }

    ~RunningEngine() {
        if (m_process) {
            m_process->kill();
            testing::run_task(m_runtime, m_process->wait());
        }
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    std::string log_tail() const { return m_log->tail(); }

    // Waits until GET /health answers 200, as the app does before it reports the server ready.
    // The model loads in well under a second; the limit only keeps a broken build from hanging.
    ::testing::AssertionResult wait_until_healthy(const http::Client& client) {
        if (!m_process)
            return ::testing::AssertionFailure() << "the server did not start";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto status = m_process->try_wait())
                return ::testing::AssertionFailure()
                       << "the server exited (code " << status->code << ", signal "
                       << status->signal << ") before it became ready:\n"
                       << log_tail();
            http::Request health_request;
            health_request.url = url("/health");
            auto health = client.send(health_request);
            if (health.ok() && health.value().status == 200)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionFailure() << "the server did not become ready:\n" << log_tail();
    }

private:
    platform::Runtime& m_runtime;
    std::uint16_t m_port;
    std::shared_ptr<EngineLog> m_log;
    std::optional<platform::Process> m_process;
};

http::Request chat_request(const RunningEngine& engine, std::optional<std::string_view> key) {
    json body = {
        {"model", "tiny"},
        {"messages",
         json::array({{{"role", "system"}, {"content", "You answer briefly."}},
                      {{"role", "user"}, {"content", "Grüße! Wie geht's? ☕ Tell me a story."}}})},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"max_tokens", k_answer_tokens},
        {"seed", 7},
    };
    http::Request request;
    request.method = "POST";
    request.url = engine.url("/v1/chat/completions");
    request.set_header("Content-Type", "application/json");
    if (key)
        request.set_header("Authorization", "Bearer " + std::string(*key), http::Sensitive::Yes);
    request.body = body.dump();
    return request;
}

// A streamed answer split into its events: the JSON chunks in order, and whether the stream
// ended with the closing event.
struct EventStream {
    std::vector<json> chunks;
    bool done = false;
    std::vector<std::string> faults;
};

EventStream read_events(std::string_view body) {
    EventStream stream;
    std::size_t position = 0;
    while (position < body.size()) {
        auto end = body.find("\n\n", position);
        if (end == std::string_view::npos) {
            stream.faults.push_back("an event without its closing blank line: " +
                                    std::string(body.substr(position)));
            break;
        }
        auto event = body.substr(position, end - position);
        position = end + 2;
        if (stream.done) {
            stream.faults.push_back("an event after [DONE]: " + std::string(event));
            continue;
        }
        if (!event.starts_with("data: ")) {
            stream.faults.push_back("an event that is not one data line: " + std::string(event));
            continue;
        }
        auto data = event.substr(6);
        if (data == "[DONE]") {
            stream.done = true;
            continue;
        }
        auto chunk = json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (chunk.is_discarded())
            stream.faults.push_back("data that is not JSON: " + std::string(data));
        else
            stream.chunks.push_back(std::move(chunk));
    }
    return stream;
}

// The engine's arguments beyond the ones every start has, one set per kind of start.
struct StartKind {
    const char* name;
    std::vector<std::string> arguments;
};

// Names the kind in a failure message instead of printing the parameter's bytes.
void PrintTo(const StartKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RealEngine : public ::testing::TestWithParam<StartKind> {
protected:
    void SetUp() override {
        auto folder = engine_folder();
        if (!folder)
            GTEST_SKIP() << "TALVORIA_REAL_ENGINE is not set: run scripts/real-engine, which "
                            "builds the real engine and prints the folder to set it to "
                            "(scripts/test does both).";
        ASSERT_TRUE(std::filesystem::exists(folder->program)) << folder->program;
        ASSERT_TRUE(std::filesystem::exists(folder->model)) << folder->model;
        m_folder = *folder;
    }

    EngineFolder m_folder;
};

TEST_P(RealEngine, StreamsChatCompletionsWithUsageAndTimings) {
    platform::Runtime runtime(2, 2);
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(60);
    auto client = http::Client::create(options);
    ASSERT_TRUE(client.ok()) << client.error().message;
    RunningEngine engine(runtime, m_folder, GetParam().arguments);
    ASSERT_TRUE(engine.wait_until_healthy(client.value()));

    // The key the app puts in the server's environment guards the chat.
    auto refused = client->send(chat_request(engine, std::nullopt));
    ASSERT_TRUE(refused.ok()) << refused.error().describe();
    EXPECT_EQ(refused->status, 401) << refused->body;

    // The second answer to the same conversation reads the prompt from the server's cache, which
    // the measured speeds tell apart from a fresh prompt.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("answer " + std::to_string(round));
        std::string body;
        int pieces_received = 0;
        auto answer = client->stream(chat_request(engine, k_key),
                                     [&](const http::Response&, std::string_view piece) {
                                         body.append(piece);
                                         ++pieces_received;
                                         return http::Flow::Continue;
                                     });
        ASSERT_TRUE(answer.ok()) << answer.error().describe() << "\n" << engine.log_tail();
        ASSERT_EQ(answer->status, 200) << body;
        EXPECT_EQ(answer->header("Content-Type").value_or(""), "text/event-stream");
        EXPECT_GT(pieces_received, 1) << "the answer arrived in one piece, not streamed";

        EventStream stream = read_events(body);
        EXPECT_TRUE(stream.faults.empty()) << ::testing::PrintToString(stream.faults);
        EXPECT_TRUE(stream.done) << "no data: [DONE] at the end:\n" << body;
        ASSERT_GE(stream.chunks.size(), 3u) << body;

        // Content pieces, then one chunk that finishes the choice, then usage and timings.
        std::string text;
        std::size_t finish_index = stream.chunks.size();
        for (std::size_t index = 0; index < stream.chunks.size(); ++index) {
            const json& chunk = stream.chunks[index];
            EXPECT_EQ(chunk.value("object", ""), "chat.completion.chunk") << chunk;
            EXPECT_EQ(chunk.value("id", ""), stream.chunks.front().value("id", "")) << chunk;
            const json& choices = chunk.at("choices");
            if (choices.empty())
                continue;
            const json& choice = choices.at(0);
            const json& delta = choice.at("delta");
            if (delta.contains("content") && delta["content"].is_string()) {
                EXPECT_EQ(finish_index, stream.chunks.size()) << "content after the finish";
                text += delta["content"].get<std::string>();
            }
            if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
                EXPECT_EQ(choice["finish_reason"], "length") << chunk;
                finish_index = index;
            }
        }
        EXPECT_FALSE(text.empty()) << body;
        ASSERT_LT(finish_index, stream.chunks.size()) << "no chunk finished the choice:\n" << body;

        const json& last = stream.chunks.back();
        ASSERT_GT(stream.chunks.size() - 1, finish_index) << "no usage after the finish:\n" << body;
        EXPECT_TRUE(last.at("choices").empty()) << last;
        const json& usage = last.at("usage");
        EXPECT_EQ(usage.at("completion_tokens"), k_answer_tokens) << last;
        EXPECT_GT(usage.at("prompt_tokens").get<int>(), 0) << last;
        EXPECT_EQ(usage.at("total_tokens").get<int>(),
                  usage.at("prompt_tokens").get<int>() + usage.at("completion_tokens").get<int>())
            << last;
        const json& timings = last.at("timings");
        for (const char* field : {"prompt_n", "cache_n", "prompt_ms", "prompt_per_second",
                                  "predicted_n", "predicted_ms"})
            EXPECT_TRUE(timings.contains(field) && timings[field].is_number())
                << field << " in " << timings;
        EXPECT_EQ(timings.at("predicted_n"), k_answer_tokens) << timings;
        int prompt_tokens = usage.at("prompt_tokens").get<int>();
        int cached = timings.at("cache_n").get<int>();
        if (round == 1)
            EXPECT_EQ(cached, 0) << timings;
        else
            EXPECT_GT(cached, prompt_tokens / 2) << timings;
        EXPECT_EQ(timings.at("prompt_n").get<int>() + cached, prompt_tokens) << timings;
    }
}

INSTANTIATE_TEST_SUITE_P(
    StartKinds, RealEngine,
    ::testing::Values(
        StartKind{"Chat", {"--cache-reuse", "256"}},
        StartKind{
            "ChatWithLittleMemoryOnTheProcessor",
            {"--cache-reuse", "256", "--ctx-checkpoints", "4", "--cache-ram", "0", "--no-repack"}},
        StartKind{"Autocomplete", {"-ub", "1024", "-b", "1024", "--cache-reuse", "256"}},
        StartKind{"Speculation", {"--spec-type", "ngram-mod", "--cache-reuse", "256"}}),
    [](const ::testing::TestParamInfo<StartKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvoria
