// The cost the dispatcher adds to one command call: finding the command, reading a small JSON
// argument object and answering, on the calling thread (synchronous) and through a task on the
// shared runtime (asynchronous, measured until the answer arrives).

#include <atomic>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"

namespace talvoria::commands {
namespace {

// For the payload below this gives 41 + 12 characters + 1 = 54; an absent `pinned` adds nothing.
std::int64_t add_sync(std::string text, std::int64_t count, std::optional<bool> pinned) {
    return count + static_cast<std::int64_t>(text.size()) + (pinned.value_or(false) ? 1 : 0);
}

// Takes `text` by value so that the coroutine frame owns it, however long the task outlives its
// caller.
Task<std::int64_t> add_async(std::string text, std::int64_t count, std::optional<bool> pinned) {
    co_return add_sync(std::move(text), count, pinned);
}

// The argument names must match the keys of `small_payload`, in the order of the functions'
// parameters.
CommandTable bench_table() {
    CommandTable table;
    table.add("bench_sync", add_sync, arg<std::string>("text"), arg<std::int64_t>("count"),
              arg<std::optional<bool>>("pinned"));
    table.add("bench_async", add_async, arg<std::string>("text"), arg<std::int64_t>("count"),
              arg<std::optional<bool>>("pinned"));
    return table;
}

// Built once, so the loops time a copy of the JSON per call but not its construction.
const Json& small_payload() {
    static const Json payload = {{"text", "a short line"}, {"count", 41}, {"pinned", true}};
    return payload;
}

void BM_DispatchSync(benchmark::State& run) {
    auto table = bench_table();
    shell::HeadlessApp app(std::filesystem::temp_directory_path() / "talvoria-bench");
    std::int64_t answered = 0;
    for (auto _ : run) {
        shell::Call call{
            "bench_sync", small_payload(), {}, shell::Responder([&](shell::Answer answer) {
                // `std::get` throws if the answer holds anything but JSON, so an error cannot pass
                // as a result.
                answered += std::get<Json>(answer).get<std::int64_t>();
            })};
        dispatch(table, app, call);
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSync);

// Keeps one call in flight: `sent` stays on this thread, while `answered` is atomic because the
// responder may run on another.
void BM_DispatchAsync(benchmark::State& run) {
    auto table = bench_table();
    shell::HeadlessApp app(std::filesystem::temp_directory_path() / "talvoria-bench");
    app.state().emplace<platform::Runtime>(2, 1);
    std::atomic<int> answered = 0;
    int sent = 0;
    for (auto _ : run) {
        shell::Call call{"bench_async", small_payload(), {}, shell::Responder([&](shell::Answer) {
                             answered.fetch_add(1);
                             answered.notify_one();
                         })};
        dispatch(table, app, call);
        ++sent;
        // On the third call `sent` is 3 and `seen` 2. If the answer lands before `wait(2)`, the
        // value already differs and the wait returns at once, so no wake-up is lost.
        for (int seen = answered.load(); seen < sent; seen = answered.load()) {
            answered.wait(seen);
        }
    }
}
// Wall time counts here, since this thread's CPU time leaves out the time it spends blocked.
BENCHMARK(BM_DispatchAsync)->UseRealTime();

}  // namespace
}  // namespace talvoria::commands
