#include "shell/single_instance.hpp"

#include <glib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/flood.hpp"
#include "support/other_user.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::shell {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

TEST(LaunchMessage, TakesTheLinesUpToTheFirstEmptyOne) {
    struct Case {
        std::string message;
        std::optional<Arguments> arguments;
    };
    std::string many;
    Arguments first_64;
    for (int index = 0; index < 70; ++index) {
        many += std::to_string(index) + "\n";
        if (index < 64)
            first_64.push_back(std::to_string(index));
    }
    const Case cases[] = {
        {"talvoria://open\n--flag\n\n", Arguments{"talvoria://open", "--flag"}},
        {"\n", Arguments{}},
        {"one\n\nafter the end\n\n", Arguments{"one"}},
        // Nothing is said until the empty line comes.
        {"one\ntwo\n", std::nullopt},
        {"one\ntwo", std::nullopt},
        {"", std::nullopt},
        {many + "\n", first_64},
    };
    for (const Case& test : cases)
        EXPECT_EQ(launch_arguments(test.message), test.arguments) << test.message;
}

TEST(SingleInstanceListener, HearsASecondLaunchWhileAnotherProgramFloodsItsSocket) {
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    const std::string app_id = "com.talvoria.flood-test";
    auto first = SingleInstance::claim(app_id, folder.path(), {});
    ASSERT_TRUE(first);
    std::vector<Arguments> heard;  // on the main thread only
    first->listen(runtime,
                  [&heard](Arguments arguments) { heard.push_back(std::move(arguments)); });

    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", 200}},
        {"messages cut short", {testing::Hold::Once, "talvoria://forged\n", 200}},
    };
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing::Flood flood(SingleInstance::socket_name(app_id, folder.path()), test.plan);
        flood.wait_until_held();
        const Arguments launch = {"talvoria://open/" + std::to_string(heard.size())};
        EXPECT_EQ(SingleInstance::claim(app_id, folder.path(), launch), nullptr);
        // The arguments reach the main thread, which this test's thread is.
        const std::size_t before = heard.size();
        for (int turn = 0; turn < 60'000 && heard.size() == before; ++turn) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(heard.size(), before + 1);
        EXPECT_EQ(heard.back(), launch);
    }
}

// Launches after a crash all find the socket file that the ended copy left: exactly one of them
// becomes the first copy, and every other hands its arguments to it, however they interleave.
TEST(SingleInstanceClaim, OnlyOneOfTheLaunchesAfterACrashBecomesTheFirstCopy) {
    testing::TempFolder runtime_folder;
    fs::permissions(runtime_folder.path(), fs::perms::owner_all);
    testing::ScopedVariable runtime_variable("XDG_RUNTIME_DIR", runtime_folder.path().string());
    testing::TempFolder data;
    const std::string app_id = "com.talvoria.crash-test";
    const std::string file = SingleInstance::socket_name(app_id, data.path());
    ASSERT_TRUE(file.starts_with('/')) << file;

    for (int round = 0; round < 25; ++round) {
        // The socket file of a copy that ended without removing it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, file.data(), file.size());
        int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(left);

        std::vector<std::unique_ptr<SingleInstance>> claimed(12);
        std::vector<std::thread> launches;
        // All launches are let go at once, so that their claims overlap.
        std::atomic<bool> go{false};
        for (std::size_t index = 0; index < claimed.size(); ++index) {
            launches.emplace_back([&, index] {
                while (!go.load())
                    std::this_thread::yield();
                claimed[index] = SingleInstance::claim(
                    app_id, data.path(), {"talvoria://launch/" + std::to_string(index)});
            });
        }
        go = true;
        for (auto& launch : launches)
            launch.join();
        std::size_t first_copies = 0;
        for (const auto& instance : claimed)
            first_copies += instance ? 1 : 0;
        ASSERT_EQ(first_copies, 1u) << "round " << round;
        EXPECT_TRUE(fs::exists(file));
    }
}

// An abstract or path address for a unix socket, as the listener reads names.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;

    explicit UnixAddress(const std::string& name) {
        address.sun_family = AF_UNIX;
        const std::size_t at = name.starts_with('/') ? 0 : 1;
        std::memcpy(address.sun_path + at, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// What another user's listener was sent, counted in memory shared with its process.
struct Heard {
    std::atomic<int> connections{0};
    std::atomic<int> bytes{0};
};

// Runs the main loop until `done` holds, for `limit` at most; answers whether it did.
bool iterate_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(SingleInstanceListener, AnotherUserCanNeitherTakeTheNameNorHandALaunch) {
    if (!testing::OtherUser::possible())
        GTEST_SKIP() << testing::OtherUser::why_not();
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    const std::string app_id = "com.talvoria.ou";
    const std::string abstract_name = [&] {
        testing::ScopedVariable none("XDG_RUNTIME_DIR", std::nullopt);
        return SingleInstance::socket_name(app_id, folder.path());
    }();
    void* shared =
        ::mmap(nullptr, sizeof(Heard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* heard_by_other = new (shared) Heard;

    // The other user listens on the abstract name first and counts what reaches it (both run in
    // the other user's process, which has its own copy of `listener`).
    int listener = -1;
    auto take_the_name = [&] {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const UnixAddress address(abstract_name);
        return ::bind(listener, address.get(), address.length) == 0 && ::listen(listener, 16) == 0;
    };
    auto count_what_comes = [&] {
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            ++heard_by_other->connections;
            char piece[4096];
            ssize_t read;
            while ((read = ::read(connection, piece, sizeof piece)) > 0)
                heard_by_other->bytes += static_cast<int>(read);
            ::close(connection);
        }
    };

    for (bool private_folder : {true, false}) {
        SCOPED_TRACE(private_folder ? "a private runtime folder" : "a runtime folder others enter");
        heard_by_other->connections = 0;
        heard_by_other->bytes = 0;
        const fs::path run = folder / (private_folder ? "run-private" : "run-shared");
        fs::create_directories(run);
        fs::permissions(run, private_folder ? fs::perms::owner_all : fs::perms::all);
        testing::ScopedVariable runtime_folder("XDG_RUNTIME_DIR", run.string());
        testing::OtherUser squatter(take_the_name, count_what_comes);

        std::vector<Arguments> heard;  // on the main thread only
        auto first = SingleInstance::claim(app_id, folder.path(), {"talvoria://first"});
        // The first launch runs, rather than handing its link to the other user's listener.
        ASSERT_TRUE(first);
        first->listen(runtime,
                      [&heard](Arguments arguments) { heard.push_back(std::move(arguments)); });
        const std::string name = SingleInstance::socket_name(app_id, folder.path());
        if (!private_folder) {
            EXPECT_EQ(name, abstract_name);
            ASSERT_TRUE(iterate_until([&] { return heard_by_other->connections >= 1; }));
            EXPECT_EQ(heard_by_other->bytes, 0);
            continue;
        }
        // In the private folder the name is this user's own: the other user cannot reach it, and
        // a second launch of this user's reaches the first.
        EXPECT_EQ(name, (run / (abstract_name + ".socket")).string());
        testing::OtherUser knocking([&] {
            const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const UnixAddress address(name);
            return ::connect(client, address.get(), address.length) != 0 && errno == EACCES;
        });
        const Arguments launch = {"talvoria://open/second"};
        EXPECT_EQ(SingleInstance::claim(app_id, folder.path(), launch), nullptr);
        ASSERT_TRUE(iterate_until([&] { return !heard.empty(); }));
        EXPECT_EQ(heard, std::vector<Arguments>{launch});
        EXPECT_EQ(heard_by_other->connections, 0);
        // The socket file goes with the copy that made it.
        first.reset();
        EXPECT_FALSE(fs::exists(name));
    }
    ::munmap(shared, sizeof(Heard));
}

TEST(SingleInstanceListener, HearsNoLaunchFromAnotherUser) {
    if (!testing::OtherUser::possible())
        GTEST_SKIP() << testing::OtherUser::why_not();
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    // Without a private runtime folder the name is abstract, which any user can reach.
    testing::ScopedVariable runtime_folder("XDG_RUNTIME_DIR", std::nullopt);
    const std::string app_id = "com.talvoria.other-user-launch";
    auto first = SingleInstance::claim(app_id, folder.path(), {});
    ASSERT_TRUE(first);
    std::vector<Arguments> heard;  // on the main thread only
    first->listen(runtime,
                  [&heard](Arguments arguments) { heard.push_back(std::move(arguments)); });
    const std::string name = SingleInstance::socket_name(app_id, folder.path());
    testing::OtherUser forger([&] {
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const UnixAddress address(name);
        const std::string message = "talvoria://forged\n\n";
        return ::connect(client, address.get(), address.length) == 0 &&
               ::write(client, message.data(), message.size()) ==
                   static_cast<ssize_t>(message.size());
    });
    const Arguments launch = {"talvoria://open/own"};
    EXPECT_EQ(SingleInstance::claim(app_id, folder.path(), launch), nullptr);
    ASSERT_TRUE(iterate_until([&] { return !heard.empty(); }));
    // A moment more for a forged launch that would come late.
    iterate_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(heard, std::vector<Arguments>{launch});
}

}  // namespace
}  // namespace talvoria::shell
