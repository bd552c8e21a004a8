// What `connector_call` adds to a tool call: the call through the dispatcher of the headless
// application (argument reading, the saved list from a real database, the checks, the token, the
// cancel registration and the race with the stop) against the same call on the transport alone,
// for a server over HTTP (answering at once on 127.0.0.1) and a program on this computer (an echo
// program over its standard streams). Counters give p50 and p99 of both in microseconds and the
// time added; the HTTP side's keychain read (every call asks for the connection's token) is shown
// apart. The HTTP side needs a keychain: run it through tests/support/with-keychain.sh, for
// example `tests/support/with-keychain.sh build/talvoria_bench --benchmark_filter=ConnectorCall`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "answering_server.hpp"
#include "commands/dispatcher.hpp"
#include "connectors/connectors.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::connectors {
namespace {

using Clock = std::chrono::steady_clock;

// The echo program: answers "initialize" and every "tools/call" at once, one JSON line each.
constexpr std::string_view k_echo_program = R"(import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "echo", "version": "1"}}
    else:
        result = {"content": [{"type": "text", "text": "ok"}]}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
)";

struct Figures {
    std::vector<double> micros;

    void add(Clock::time_point start) {
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double at(double share) {
        std::sort(micros.begin(), micros.end());
        return micros.empty() ? 0 : micros[static_cast<std::size_t>(share * (micros.size() - 1))];
    }
};

// The headless application with the shared state `connector_call` borrows.
class App {
public:
    App() : m_app(m_folder.path()) {
        m_runtime = &m_app.state().emplace<platform::Runtime>(2, 4);
        m_db = &m_app.state().emplace<store::Db>(store::open(m_folder / "talvoria.db").value());
        m_connectors = &m_app.state().emplace<Connectors>();
        m_app.state().emplace<platform::ChatCancels>();
    }

    platform::Runtime& runtime() { return *m_runtime; }
    store::Db& db() { return *m_db; }
    Connectors& connectors() { return *m_connectors; }
    const testing::TempFolder& folder() const { return m_folder; }

    // One connector_call through the dispatcher, until its answer.
    bool call(const Json& arguments) {
        std::atomic<int> answered = 0;
        bool failed = false;
        shell::Call call{
            "connector_call", arguments, {}, shell::Responder([&](shell::Answer answer) {
                failed = !std::holds_alternative<shell::Json>(answer);
                answered.store(1);
                answered.notify_one();
            })};
        commands::dispatch(m_app, call);
        answered.wait(0);
        return !failed;
    }

private:
    testing::TempFolder m_folder;
    shell::HeadlessApp m_app;
    platform::Runtime* m_runtime = nullptr;
    store::Db* m_db = nullptr;
    Connectors* m_connectors = nullptr;
};

mcp::Tool echo_tool() {
    return mcp::Tool{"echo", std::nullopt, "", Json{{"type", "object"}}, true, false};
}

Json call_arguments(std::string_view id, std::string_view account, int round) {
    return {{"requestId", "bench-" + std::to_string(round)},
            {"id", id},
            {"account", account},
            {"name", "echo"},
            {"arguments", Json::object()}};
}

void BM_ConnectorCallOverHttp(benchmark::State& state) {
    if (auto notice = secrets::keychain_notice()) {
        state.SkipWithError("no keychain here: run through tests/support/with-keychain.sh");
        return;
    }
    App app;
    bench::AnsweringServer server([](const std::string& body) {
        return bench::json_reply(body, {{"content", {{{"type", "text"}, {"text", "ok"}}}}});
    });
    Connection record;
    record.id = "c-00000000b1";
    record.account = "127.0.0.1";
    record.name = "Bench";
    record.url = server.url();
    (void)save_connections(app.db(), {record});
    app.connectors().cache_tools(record.id, record.account, {echo_tool()});
    auto transport = mcp::McpClient::create(server.url(), {}).value();
    if (!testing::run_task(app.runtime(), transport->session("")).ok() ||
        !app.call(call_arguments(record.id, record.account, 0))) {
        state.SkipWithError("the server did not answer");
        return;
    }

    Figures alone;
    Figures dispatched;
    Figures keychain;
    int round = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto called =
            testing::run_task(app.runtime(), transport->call_tool("", "echo", Json::object()));
        alone.add(start);
        start = Clock::now();
        const bool answered = app.call(call_arguments(record.id, record.account, ++round));
        dispatched.add(start);
        start = Clock::now();
        auto tokens = load_tokens(record.id, record.account);
        keychain.add(start);
        if (!called.ok() || !answered || !tokens.ok())
            state.SkipWithError("a call failed");
    }
    state.counters["transport_p50_us"] = alone.at(0.5);
    state.counters["transport_p99_us"] = alone.at(0.99);
    state.counters["command_p50_us"] = dispatched.at(0.5);
    state.counters["command_p99_us"] = dispatched.at(0.99);
    state.counters["added_p50_us"] = dispatched.at(0.5) - alone.at(0.5);
    state.counters["added_p99_us"] = dispatched.at(0.99) - alone.at(0.99);
    state.counters["keychain_read_p50_us"] = keychain.at(0.5);
}
BENCHMARK(BM_ConnectorCallOverHttp)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConnectorCallToALocalProgram(benchmark::State& state) {
    App app;
    const auto script = app.folder() / "echo.py";
    std::ofstream(script) << k_echo_program;
    Connection record;
    record.id = "c-00000000b2";
    record.account = "this-computer";
    record.name = "Echo";
    record.command = "python3";
    record.args = {script.string()};
    (void)save_connections(app.db(), {record});
    const mcp_stdio::Launch launch{"python3", {script.string()}, {}};
    // The command's own client is installed as a probe leaves it, so no keychain is read.
    auto command_client = mcp_stdio::StdioClient::create(launch);
    app.connectors().adopt(record.id, record.account,
                           std::make_shared<const Client>(command_client), {echo_tool()});
    auto transport = mcp_stdio::StdioClient::create(launch);
    if (!testing::run_task(app.runtime(), transport->call_tool("echo", Json::object())).ok() ||
        !app.call(call_arguments(record.id, record.account, 0))) {
        state.SkipWithError("the program did not answer");
        return;
    }

    Figures alone;
    Figures dispatched;
    int round = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto called =
            testing::run_task(app.runtime(), transport->call_tool("echo", Json::object()));
        alone.add(start);
        start = Clock::now();
        const bool answered = app.call(call_arguments(record.id, record.account, ++round));
        dispatched.add(start);
        if (!called.ok() || !answered)
            state.SkipWithError("a call failed");
    }
    state.counters["transport_p50_us"] = alone.at(0.5);
    state.counters["transport_p99_us"] = alone.at(0.99);
    state.counters["command_p50_us"] = dispatched.at(0.5);
    state.counters["command_p99_us"] = dispatched.at(0.99);
    state.counters["added_p50_us"] = dispatched.at(0.5) - alone.at(0.5);
    state.counters["added_p99_us"] = dispatched.at(0.99) - alone.at(0.99);
    app.connectors().stop_local();
}
BENCHMARK(BM_ConnectorCallToALocalProgram)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvoria::connectors
