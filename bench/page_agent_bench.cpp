// The page agent on a real web view (run under a display: scripts/bench starts the benchmarks
// under xvfb-run when none is set).
//
// BM_ReadLargePage: one "read" of a page of 5,000 elements, the agent's text injected with every
// call as in use; prints the p50 in milliseconds (target: under 150 ms).
//
// BM_ChildViewMemory: the proportional set size (PSS) that one more child view with a web
// context of its own adds once it shows a small page, summed over this program and every process
// it started (WebKit's web and network processes); prints megabytes (target: at most 130 MB).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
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
        double before = talvoria::bench::tree_pss_mb();
        auto view = open_view("bench-memory-" + std::to_string(round++), server.url("/small"));
        if (!view) {
            state.SkipWithError("the view could not be made");
            return;
        }
        talvoria::testing::turn_main_loop_for(std::chrono::seconds(2));
        added = talvoria::bench::tree_pss_mb() - before;
        (void)run_in_window(talvoria::shell::close_child_view(view));
    }
    state.counters["added_MB"] = added;
}
BENCHMARK(BM_ChildViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
