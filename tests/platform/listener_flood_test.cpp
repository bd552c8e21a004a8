// Every listener of the application under a flood from another program at the process's real
// descriptor limit, raised as the application raises it when it starts: as many idle connections
// as that program can open, each one the listener closes opened again at once. The listener must
// keep serving its rightful caller, keep the descriptors the application needs for itself, and let
// go of every connection once the flood ends.
//
// These tests are also built into a program of their own in the optimised build (scripts/test runs
// it after the package), since the churn of such a flood builds up only at full speed.

#include <dirent.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/local_api.hpp"
#include "connectors/oauth.hpp"
#include "platform/encoding.hpp"
#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "projects/project_apps.hpp"
#include "shell/headless_app.hpp"
#include "shell/single_instance.hpp"
#include "support/flood.hpp"
#include "support/oauth_stand_in.hpp"
#include "support/peak_memory.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "web/gate.hpp"

namespace talvoria {
namespace {

using namespace std::chrono_literals;

// The descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// How many connections the flood holds: far more than any listener's seats under the raised limit,
// and up to the system's queue of connections not yet accepted. A flood of twenty thousand finds
// that queue full, and each connection past it then waits for the system's own retry; it takes
// some fifteen seconds a listener to open, and shows nothing more. Under the sanitizers each
// connection costs the listener ten times as long, and half of that still keeps every listener
// giving seats up all the time.
// (g++ names the sanitizer build by a macro, clang by a feature that g++ cannot even be asked for.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLOOD_UNDER_SANITIZERS
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FLOOD_UNDER_SANITIZERS
#endif
std::size_t flood_size(std::size_t limit) {
#ifdef FLOOD_UNDER_SANITIZERS
    constexpr std::size_t k_most = 2'000;
#else
    constexpr std::size_t k_most = 4'000;
#endif
    return std::min<std::size_t>(limit - 128, k_most);
}

// Runs `flood` against a listener while `served` asks it as its rightful caller would, five times,
// and checks what the process holds meanwhile and afterwards. `served` answers what went wrong, or
// nothing.
template <typename Open, typename Serve>
void hold_against(const std::string& listener, Open flood, Serve served) {
    const std::size_t before = open_descriptors();
    std::size_t held = 0;
    const std::uint64_t grown = testing::peak_memory_growth([&] {
        testing::Flood running = flood();
        running.wait_until_held();
        for (int round = 0; round < 5; ++round) {
            std::optional<std::string> failed = served();
            EXPECT_FALSE(failed) << *failed;
            held = std::max(held, open_descriptors());
        }
        // The application keeps the descriptors it needs for itself.
        EXPECT_TRUE(testing::can_open_descriptors(
            platform::reserved_descriptors(platform::descriptor_limit()) / 2));
    });
    // Once the flood's program has gone, so are its connections: none outlives its peer.
    std::size_t after = open_descriptors();
    for (int wait = 0; wait < 500 && after > before + 8; ++wait) {
        std::this_thread::sleep_for(10ms);
        after = open_descriptors();
    }
    EXPECT_LE(after, before + 8);
    std::cout << fmt::format("[ figures  ] {}: {} descriptors at most, {} MB more memory at peak\n",
                             listener, held, grown / (1024 * 1024));
}

// A sign-in's wait for its code, which answers the browser as sign-ins do.
platform::Task<Result<std::string>> sign_in_code(oauth::Loopback& loopback) {
    auto classify = [](std::string_view target) -> std::optional<std::string> {
        auto pairs = oauth::callback_query(target);
        if (!pairs || pairs->size() != 2 || (*pairs)[0].second != "expected")
            return std::nullopt;
        return (*pairs)[1].second;
    };
    auto waiting = oauth::receive_callback<std::string>(loopback, classify);
    Result<oauth::Callback<std::string>> received = co_await std::move(waiting);
    oauth::Callback<std::string> callback = CO_TRY(std::move(received));
    auto answering = oauth::respond(callback.connection, "204 No Content");
    co_await std::move(answering);
    co_return std::move(callback.reply);
}

class ListenerFlood : public ::testing::Test {
protected:
    void SetUp() override {
        limit = platform::raise_descriptor_limit();
        connections = flood_size(limit);
    }

    std::vector<testing::FloodCase> cases(std::string cut_short) const {
        return {
            {"idle connections", {testing::Hold::Once, "", connections}},
            {"heads cut short", {testing::Hold::Once, std::move(cut_short), connections}},
        };
    }

    std::size_t limit = 0;
    std::size_t connections = 0;
    platform::Runtime runtime{4, 2};
};

TEST_F(ListenerFlood, TheSignInLoopbackServesTheBrowser) {
    for (const testing::FloodCase& test :
         cases("GET /callback?state=expected&code=forged HTTP/1.1\r\n")) {
        SCOPED_TRACE(test.what);
        oauth::Loopback loopback = oauth::bind_loopback(runtime).value();
        // The sign-in waits for its code throughout, and ends with the browser's.
        auto waiting = boost::asio::co_spawn(runtime.strand(),
                                             testing::detail::in_optional(sign_in_code(loopback)),
                                             boost::asio::use_future);
        int round = 0;
        hold_against(
            "sign-in loopback", [&] { return testing::Flood(loopback.port(), test.plan); },
            [&]() -> std::optional<std::string> {
                // Stray requests from the browser are answered while the sign-in waits; the last
                // round brings the code.
                const bool last = ++round == 5;
                std::string answer = testing::raw_exchange(
                    loopback.port(), last ? "GET /callback?state=expected&code=c HTTP/1.1\r\n\r\n"
                                          : "GET /favicon.ico HTTP/1.1\r\n\r\n");
                if (!answer.starts_with(last ? "HTTP/1.1 204 No Content\r\n"
                                             : "HTTP/1.1 404 Not Found\r\n"))
                    return "the browser got " + answer.substr(0, 40);
                if (last) {
                    if (waiting.wait_for(60s) != std::future_status::ready)
                        return "the code never reached the sign-in";
                    auto code = waiting.get();
                    if (!code || !code->ok() || code->value() != "c")
                        return std::string("the sign-in ended without its code");
                }
                return std::nullopt;
            });
    }
}

TEST_F(ListenerFlood, TheGateServesTheViews) {
    const std::string secret = "flood-secret";
    auto started = gate::start(runtime, {secret, gate::k_idle_limit});
    ASSERT_TRUE(started.ok()) << started.error().message;
    const std::uint16_t port = started.value().port();
    // With the run's credentials the gate judges the request: this computer is never relayed to.
    const std::string asked =
        fmt::format("CONNECT 127.0.0.1:9 HTTP/1.1\r\nProxy-Authorization: Basic {}\r\n\r\n",
                    platform::base64_encode(fmt::format("{}:{}", gate::k_proxy_user, secret)));
    for (const testing::FloodCase& test : cases("CONNECT public.test:443 HTTP/1.1\r\nHost: pub")) {
        SCOPED_TRACE(test.what);
        hold_against(
            "gate", [&] { return testing::Flood(port, test.plan); },
            [&]() -> std::optional<std::string> {
                std::string answer = testing::raw_exchange(port, asked);
                if (answer != gate::k_forbidden)
                    return "the view got " + answer.substr(0, 40);
                return std::nullopt;
            });
    }
}

TEST_F(ListenerFlood, TheLocalApiServesTheKeyHolder) {
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    local_api::LocalApi api;
    (void)api.key.with([](std::string& key) { key = "flood-key"; });
    auto started = testing::run_task(runtime, local_api::start(app, api, 0, false));
    ASSERT_TRUE(started.ok()) << started.error().message;
    const std::uint16_t port = started.value();
    // A key holder's request that the server answers itself, once the key has checked.
    const std::string asked = fmt::format(
        "GET /v1/nothing HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer flood-key\r\n"
        "Connection: close\r\n\r\n",
        port);
    for (const testing::FloodCase& test :
         cases(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port))) {
        SCOPED_TRACE(test.what);
        hold_against(
            "local API", [&] { return testing::Flood(port, test.plan); },
            [&]() -> std::optional<std::string> {
                std::string answer = testing::raw_exchange(port, asked);
                if (!answer.starts_with("HTTP/1.1 404 Not Found\r\n") ||
                    answer.find("No such route") == std::string::npos)
                    return "the key holder got " + answer.substr(0, 60);
                return std::nullopt;
            });
    }
    // The server ends before the records it serves go.
    if (auto running = local_api::stop(app, api)) {
        running->shutdown();
        EXPECT_TRUE(testing::run_task(runtime, running->wait_ended(10s)));
    }
}

TEST_F(ListenerFlood, TheFileServerServesThePageCheck) {
    testing::TempFolder folder;
    std::ofstream(folder.path() / "index.html") << "<p>home</p>";
    auto opened =
        project_apps::FileServer::open(runtime, std::filesystem::canonical(folder.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    project_apps::FileServer server = std::move(opened).value();
    // Only the page check's view knows the folder the files are served under.
    const std::string folder_served = server.base().substr(server.base().find('/', 7));
    for (const testing::FloodCase& test : cases("GET /index.html HTTP/1.1\r\nHost: x\r\n")) {
        SCOPED_TRACE(test.what);
        hold_against(
            "file server", [&] { return testing::Flood(server.port(), test.plan); },
            [&]() -> std::optional<std::string> {
                std::string answer = testing::raw_exchange(
                    server.port(), "GET " + folder_served + " HTTP/1.1\r\nHost: x\r\n\r\n");
                if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || !answer.ends_with("<p>home</p>"))
                    return "the page check got " + answer.substr(0, 60);
                return std::nullopt;
            });
    }
}

TEST_F(ListenerFlood, TheSingleInstanceSocketHearsTheSecondLaunch) {
    testing::TempFolder folder;
    const std::string app_id = "com.talvoria.listener-flood";
    auto first = shell::SingleInstance::claim(app_id, folder.path(), {});
    ASSERT_TRUE(first);
    std::vector<std::vector<std::string>> heard;  // on the main thread only, which this one is
    first->listen(runtime, [&heard](std::vector<std::string> arguments) {
        heard.push_back(std::move(arguments));
    });
    const std::string name = shell::SingleInstance::socket_name(app_id, folder.path());
    for (const testing::FloodCase& test : cases("talvoria://forged\n")) {
        SCOPED_TRACE(test.what);
        hold_against(
            "single-instance socket", [&] { return testing::Flood(name, test.plan); },
            [&]() -> std::optional<std::string> {
                const std::vector<std::string> launch = {"talvoria://open/" +
                                                         std::to_string(heard.size())};
                if (shell::SingleInstance::claim(app_id, folder.path(), launch) != nullptr)
                    return std::string("the second launch found nobody to hand over to");
                const std::size_t before = heard.size();
                for (int turn = 0; turn < 60'000 && heard.size() == before; ++turn) {
                    if (!g_main_context_iteration(nullptr, FALSE))
                        std::this_thread::sleep_for(1ms);
                }
                if (heard.size() != before + 1 || heard.back() != launch)
                    return std::string("the running copy did not hear the second launch");
                return std::nullopt;
            });
    }
    // Let the copy go while the runtime still runs, as the application does.
    first.reset();
}

}  // namespace
}  // namespace talvoria
