#pragma once

// The real window for tests that need web views: one shell with its main window, made on first
// use and shared by every case of the test process (a window and its web processes take seconds
// to start). Tests run their tasks through `run_in_window`, which keeps the GTK main loop turning
// on the test's thread (the process's first thread, GTK's main thread) until the task ends.
//
// Such tests need a display: run them under xvfb-run (their CTest label is "window").

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::testing {

struct TestWindow {
    TempFolder root;
    platform::Runtime runtime{2, 2};
    std::unique_ptr<shell::Shell> shell;

    // The names of the commands that reached the shell, from any page.
    std::vector<std::string> commands() const;

    mutable std::mutex commands_mutex;
    std::vector<std::string> received_commands;
};

// The shared window, made on first use. Fails the calling test when there is no display.
TestWindow& test_window();

// Turns the main loop once without waiting.
void turn_main_loop();

// Runs the task on the window's runtime and turns the main loop until it ends.
template <typename T>
T run_in_window(platform::Task<T> task) {
    auto& window = test_window();
    auto future = boost::asio::co_spawn(
        window.runtime.strand(),
        [](platform::Task<T> inner) -> platform::Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        }(std::move(task)),
        boost::asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        turn_main_loop();
    return std::move(*future.get());
}

// Turns the main loop for `duration`.
void turn_main_loop_for(std::chrono::milliseconds duration);

// A loopback server of fixed pages: path (without the query) to content type and body. A path
// it does not know answers 404.
class PageServer {
public:
    struct Page {
        std::string content_type;
        std::string body;
    };

    explicit PageServer(std::map<std::string, Page> pages);

    std::string url(std::string_view path) const { return m_server.url(path); }

private:
    std::map<std::string, Page> m_pages;
    LoopbackServer m_server;
};

}  // namespace talvoria::testing
