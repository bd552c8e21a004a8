// Command runs and terminals of a project, through the dispatcher of the headless application.
//
// BM_ProjectRunOutput: a command that prints 200 MB through `project_run`, every piece streamed
// on the output channel (counted, not kept) and the answer bounded at the output cap. Figures:
// throughput (bytes per second) and the program's peak memory during the run above what it held
// before (peak_growth_mb), which stays near the 1 MiB cap however much the command prints.
//
// BM_TerminalEcho: a terminal running `cat` on a raw pseudo-terminal; one byte is typed through
// `project_term_write` and the time until its echo arrives as an output event is taken, many
// times. Counters give p50 and p99 in milliseconds.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/dispatcher.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "projects/project_term.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_run {
namespace {

using Clock = std::chrono::steady_clock;
using shell::Json;

constexpr std::uint64_t k_printed_bytes = 200ull * 1024 * 1024;

// A field of /proc/self/status in kilobytes ("VmHWM", the peak resident size).
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Starts a new peak: the kernel sets the peak resident size back to the current one.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The headless application with a project and the state the run and terminal commands borrow.
class App {
public:
    App() : m_app(m_folder.path() / "app") {
        std::filesystem::create_directories(m_folder / "project");
        m_app.state().emplace<platform::Runtime>(2, 4);
        auto& db = m_app.state().emplace<store::Db>(store::open(m_folder / "talvoria.db").value());
        m_app.state().emplace<platform::ChatCancels>();
        m_app.state().emplace<project_term::Terminals>();
        m_project = db.with([&](platform::sqlite::Connection& connection) {
                          return store::add_project(connection, (m_folder / "project").string(),
                                                    "project", 1);
                      })
                        .value()
                        .id;
    }

    shell::HeadlessApp& handle() { return m_app; }
    const std::string& project() const { return m_project; }

private:
    testing::TempFolder m_folder;
    shell::HeadlessApp m_app;
    std::string m_project;
};

void BM_ProjectRunOutput(benchmark::State& state) {
    App app;
    std::mutex mutex;
    std::uint64_t streamed = 0;
    app.handle().set_channel_listener([&](std::uint64_t, const Json& value) {
        std::lock_guard lock(mutex);
        streamed += value.get_ref<const std::string&>().size();
    });
    const std::string command =
        "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU | "
        "head -c " +
        std::to_string(k_printed_bytes);
    double peak_growth_mb = 0;
    int round = 0;
    for (auto _ : state) {
        reset_peak();
        long before_kb = status_kb("VmRSS");
        Json ran = testing::answer_json(
            testing::dispatch_call(app.handle(), "project_run",
                                   {{"id", app.project()},
                                    {"requestId", "bench-" + std::to_string(++round)},
                                    {"command", command},
                                    {"onOutput", {{"__channel", 1}}}}));
        long peak_kb = status_kb("VmHWM");
        if (ran.contains("error") || ran["cut"] != true) {
            state.SkipWithError(("the run failed: " + ran.dump().substr(0, 200)).c_str());
            return;
        }
        peak_growth_mb = std::max(peak_growth_mb, static_cast<double>(peak_kb - before_kb) / 1024);
    }
    {
        std::lock_guard lock(mutex);
        if (streamed != k_printed_bytes * static_cast<std::uint64_t>(round)) {
            state.SkipWithError("the channel did not carry every byte");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_printed_bytes) * round);
    state.counters["peak_growth_mb"] = peak_growth_mb;
}
BENCHMARK(BM_ProjectRunOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TerminalEcho(benchmark::State& state) {
    testing::ScopedVariable shell_variable{"SHELL", "/bin/sh"};
    App app;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string output;
    app.handle().set_channel_listener([&](std::uint64_t, const Json& value) {
        std::lock_guard lock(mutex);
        if (value["kind"] == "output")
            output += value["text"].get<std::string>();
        arrived.notify_all();
    });
    auto wait_for = [&](const std::string& text) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10),
                                [&] { return output.find(text) != std::string::npos; });
    };
    Json id = testing::answer_json(testing::dispatch_call(
        app.handle(), "project_term_open",
        {{"id", app.project()}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 1}}}}));
    if (!id.is_string()) {
        state.SkipWithError(("the terminal did not open: " + id.dump()).c_str());
        return;
    }
    auto type = [&](const std::string& data) {
        testing::dispatch_call(app.handle(), "project_term_write",
                               {{"termId", id}, {"data", data}});
    };
    // Raw and without echo: every typed byte reaches cat at once and comes back once.
    type("stty raw -echo; echo ca''t-ready; exec cat\n");
    if (!wait_for("cat-ready")) {
        state.SkipWithError("cat did not start");
        return;
    }

    std::vector<double> millis;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            output.clear();
        }
        auto start = Clock::now();
        type("x");
        if (!wait_for("x")) {
            state.SkipWithError("no echo");
            return;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(millis.begin(), millis.end());
    auto at = [&](double share) {
        return millis[static_cast<std::size_t>(share * static_cast<double>(millis.size() - 1))];
    };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_TerminalEcho)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace talvoria::project_run
