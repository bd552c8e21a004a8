// The page agent on a real web view (run under a display: scripts/bench starts the benchmarks
// under xvfb-run when none is set).
//
// BM_ReadLargePage: one "read" of a page of 5,000 elements, the agent's text injected with every
// call as in use; prints the p50 in milliseconds (target: under 150 ms).
//
// BM_ChildViewMemory: the proportional set size (PSS) that one more child view with a web
// context of its own adds once it shows a small page, summed over this program and every process
// it started (WebKit's web and network processes); prints megabytes (target: at most 130 MB).

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/test_window.hpp"
#include "web/page_agent.hpp"

namespace {

using talvoria::testing::PageServer;
using talvoria::testing::run_in_window;
using talvoria::testing::test_window;

bool has_display() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

std::string large_page() {
    std::string page = "<!doctype html><title>Large</title>";
    for (int row = 0; row < 1250; ++row) {
        auto number = std::to_string(row);
        page += "<div>Row " + number + " <a href=\"/item/" + number + "\">item " + number +
                "</a><button>Buy " + number + "</button></div>";
    }
    return page;
}

talvoria::shell::ChildViewPointer open_view(const std::string& label, const std::string& address) {
    talvoria::shell::ChildViewOptions options;
    options.label = label;
    options.data_folder = label;
    options.address = address;
    options.placement = talvoria::shell::ChildPlacement::Offscreen;
    options.bounds = {0, 0, 1280, 900};
    auto made = run_in_window(talvoria::shell::create_child_view(*test_window().shell, options));
    if (!made)
        return nullptr;
    run_in_window(talvoria::browser::settle_quiet(*made));
    return *made;
}

void BM_ReadLargePage(benchmark::State& state) {
    if (!has_display()) {
        state.SkipWithError("needs a display (xvfb-run)");
        return;
    }
    static PageServer server({{"/large", {"text/html", large_page()}}});
    auto view = open_view("bench-read", server.url("/large"));
    if (!view) {
        state.SkipWithError("the view could not be made");
        return;
    }
    std::vector<double> milliseconds;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto answer = run_in_window(talvoria::browser::agent(view, "read", {{"maxChars", 3000}}));
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        if (!answer) {
            state.SkipWithError(answer.error().message.c_str());
            break;
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    if (!milliseconds.empty())
        state.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
    // Closing answers a sentence only for a view that is already gone; nothing is lost then.
    (void)run_in_window(talvoria::shell::close_child_view(view));
}
BENCHMARK(BM_ReadLargePage)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PSS of one process in kilobytes, or 0 when it cannot be read.
long process_pss_kb(const std::string& pid) {
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return 0;
}

std::string parent_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The parent follows the state letter, after the parenthesised program name.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(text.substr(close + 1));
    std::string state_letter, parent;
    rest >> state_letter >> parent;
    return parent;
}

// The PSS of this program and all of its descendants, in megabytes.
double tree_pss_mb() {
    const std::string self = std::to_string(getpid());
    std::vector<std::string> pids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
                pids.emplace_back(entry->d_name);
        }
        closedir(proc);
    }
    long total_kb = 0;
    for (const auto& pid : pids) {
        for (std::string ancestor = pid; !ancestor.empty() && ancestor != "0" && ancestor != "1";
             ancestor = parent_of(ancestor)) {
            if (ancestor == self) {
                total_kb += process_pss_kb(pid);
                break;
            }
        }
    }
    return static_cast<double>(total_kb) / 1024.0;
}

void BM_ChildViewMemory(benchmark::State& state) {
    if (!has_display()) {
        state.SkipWithError("needs a display (xvfb-run)");
        return;
    }
    static PageServer server({{"/small", {"text/html", "<title>Small</title><p>A small page."}}});
    test_window();
    talvoria::testing::turn_main_loop_for(std::chrono::seconds(2));
    double added = 0;
    int round = 0;
    for (auto _ : state) {
        double before = tree_pss_mb();
        auto view = open_view("bench-memory-" + std::to_string(round++), server.url("/small"));
        if (!view) {
            state.SkipWithError("the view could not be made");
            return;
        }
        talvoria::testing::turn_main_loop_for(std::chrono::seconds(2));
        added = tree_pss_mb() - before;
        (void)run_in_window(talvoria::shell::close_child_view(view));
    }
    state.counters["added_MB"] = added;
}
BENCHMARK(BM_ChildViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
