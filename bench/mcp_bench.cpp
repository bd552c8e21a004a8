// What the MCP client over HTTP costs. (a) Reading the largest answer a server may send: a stand-in
// server on 127.0.0.1 streams 16 MiB of server-sent events (64 KiB events, written 16 KiB at a
// time) whose last event is the answer; the counters give MB/s and the extra resident memory at
// its peak, as a multiple of the answer. (b) One tools/call on an open session against a server
// that answers at once: p50 and p99 of the round trip.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "answering_server.hpp"
#include "connectors/mcp.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

namespace talvoria::mcp {
namespace {

using bench::AnsweringServer;
using bench::json_reply;

using Clock = std::chrono::steady_clock;

constexpr std::size_t k_event_size = 64 * 1024;

// The 16 MiB stream: notifications of 64 KiB each, then the answer to request `id`, closing the
// connection.
std::string big_stream(std::uint64_t id) {
    std::string answer =
        fmt::format("data: {{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{{}}}}\n\n", id);
    const std::string prefix =
        R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
    const std::string suffix = "\"}}\n\n";
    std::string events;
    const std::size_t budget = k_answer_limit - answer.size();
    while (events.size() + k_event_size <= budget) {
        events += prefix;
        events.append(k_event_size - prefix.size() - suffix.size(), 'x');
        events += suffix;
    }
    events += answer;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
           events;
}

// Resident memory now and at its peak since the last reset, in bytes.
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(field.size())) * 1024;
    }
    return 0;
}

void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_McpReadLargestStream(benchmark::State& state) {
    platform::Runtime runtime(2, 4);
    // Made once: each iteration's new client asks with the id 1.
    const std::string stream = big_stream(1);
    AnsweringServer server([&stream](const std::string&) { return stream; });
    double seconds = 0;
    std::size_t peak_extra = 0;
    for (auto _ : state) {
        auto client = McpClient::create(server.url(), {}).value();
        reset_peak_memory();
        const std::size_t before = status_bytes("VmRSS:");
        const auto start = Clock::now();
        auto sent = testing::run_task(runtime,
                                      client->send("tools/call", Json::object(), "", std::nullopt));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        peak_extra = std::max(peak_extra, status_bytes("VmHWM:") - before);
        if (!sent.ok())
            state.SkipWithError(sent.error().sentence().c_str());
    }
    const double megabytes = static_cast<double>(k_answer_limit) / 1e6;
    state.counters["MB_per_s"] = megabytes * static_cast<double>(state.iterations()) / seconds;
    state.counters["peak_extra_x_answer"] =
        static_cast<double>(peak_extra) / static_cast<double>(k_answer_limit);
}
BENCHMARK(BM_McpReadLargestStream)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_McpToolCallOnOpenSession(benchmark::State& state) {
    platform::Runtime runtime(2, 4);
    AnsweringServer server([](const std::string& body) {
        return json_reply(body, {{"content", {{{"type", "text"}, {"text", "ok"}}}}});
    });
    auto client = McpClient::create(server.url(), {}).value();
    if (!testing::run_task(runtime, client->session("")).ok())
        state.SkipWithError("no session");
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto called = testing::run_task(runtime, client->call_tool("", "echo", Json::object()));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!called.ok())
            state.SkipWithError(called.error().sentence().c_str());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_McpToolCallOnOpenSession)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvoria::mcp
