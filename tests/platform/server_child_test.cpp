#include "platform/server_child.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/other_user.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"

namespace talvoria::platform {
namespace {

using namespace std::chrono_literals;

// A port that nothing listens on right now.
std::uint16_t unused_port() {
    // The port is left at 0 in the bind below, which lets the system pick a free one, and
    // getsockname() reads it back. The socket closes on return, so the caller can bind the number
    // itself.
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Where a listener is bound.
enum class Bound { Loopback, Everywhere, Ipv6Loopback, Ipv6Everywhere, Ipv6OnlyEverywhere, Mapped };

// Opens a listening socket on `port` bound as `bound`; -1 when that failed.
int listen_on(std::uint16_t port, Bound bound) {
    const bool ipv6 = bound != Bound::Loopback && bound != Bound::Everywhere;
    const int socket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
        // The option is set both ways because the system's default can be changed. It must be off
        // for an IPv6 socket to take IPv4 connections as well, and also for the bind to the mapped
        // address.
        const int* only =
            bound == Bound::Ipv6OnlyEverywhere || bound == Bound::Ipv6Loopback ? &on : &off;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, only, sizeof on);
    }
    int result = -1;
    if (ipv6) {
        // A zeroed address means every address, so only the loopback and mapped bounds fill it in.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        if (bound == Bound::Ipv6Loopback)
            address.sin6_addr = in6addr_loopback;
        if (bound == Bound::Mapped)
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
        result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(bound == Bound::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
        result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || ::listen(socket, 4) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

TEST(PortHolder, CountsOnlyTheListenersThatAConnectionTo127001CanReach) {
    if (!testing::OtherUser::possible())
        GTEST_SKIP() << testing::OtherUser::why_not();
    struct Case {
        std::string what;
        std::optional<Bound> own;    // this process's listener
        std::optional<Bound> other;  // another user's
        PortHolder holder;
    };
    const std::vector<Case> cases = {
        {"nothing listens", std::nullopt, std::nullopt, PortHolder::Nobody},
        {"its own listener on 127.0.0.1", Bound::Loopback, std::nullopt, PortHolder::Child},
        {"its own listener on every address", Bound::Everywhere, std::nullopt, PortHolder::Child},
        {"another user on 127.0.0.1", std::nullopt, Bound::Loopback, PortHolder::Another},
        {"another user on every address", std::nullopt, Bound::Everywhere, PortHolder::Another},
        {"another user on every IPv6 and IPv4 address", std::nullopt, Bound::Ipv6Everywhere,
         PortHolder::Another},
        {"another user on 127.0.0.1 through IPv6", std::nullopt, Bound::Mapped,
         PortHolder::Another},
        // These take no connection to 127.0.0.1, so they change nothing.
        {"another user on ::1 only", std::nullopt, Bound::Ipv6Loopback, PortHolder::Nobody},
        {"its own listener beside another user's IPv6-only one", Bound::Loopback,
         Bound::Ipv6OnlyEverywhere, PortHolder::Child},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::uint16_t port = unused_port();
        FileDescriptor own;
        if (test.own) {
            own = FileDescriptor(listen_on(port, *test.own));
            ASSERT_TRUE(own.valid());
        }
        std::unique_ptr<testing::OtherUser> other;
        if (test.other) {
            const Bound bound = *test.other;
            // The descriptor is only compared and not closed, as the listener has to stay open
            // while port_holder() looks.
            other = std::make_unique<testing::OtherUser>(
                [port, bound] { return listen_on(port, bound) >= 0; });
        }
        // This process plays the child, so PortHolder::Child is the answer when its own listener
        // is the one reached.
        auto holder = port_holder(::getpid(), port);
        ASSERT_TRUE(holder.ok()) << holder.error().message;
        EXPECT_EQ(*holder, test.holder);
    }
}

class ServerChildTest : public ::testing::Test {
protected:
    // The stand-in engine, listening on `port` at once (it has no model to load).
    ServerChild start_server(std::uint16_t port) {
        auto process =
            spawn(Command{.argv = {TALVORIA_STAND_IN_ENGINE, "--port", std::to_string(port)},
                          .errors = Stdio::Null},
                  ProcessGroup::New);
        // ASSERT needs a void function, so a failed start is thrown to the test instead.
        if (!process.ok())
            throw std::runtime_error(process.error().message);
        return ServerChild(std::move(process).value());
    }

    // An ended child keeps its /proc entry as a zombie until it is reaped, so a missing entry
    // means both ended and reaped.
    static bool reaped(pid_t pid) { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }

    Runtime runtime{2, 2};
};

TEST_F(ServerChildTest, IsCheckedBeforeEachRequestAndReapedTheMomentItEnds) {
    const std::uint16_t port = unused_port();
    ServerChild child = start_server(port);
    std::promise<ExitStatus> ended;
    child.watch(runtime, [&ended](ExitStatus status) { ended.set_value(status); });

    // The engine needs a moment to start and bind, so the check is repeated until it passes.
    ASSERT_TRUE(testing::eventually([&] { return child.check(port).serving(); }));
    EXPECT_EQ(child.check(unused_port()).outcome, ServerCheck::Outcome::NotListening);

    // The system ends it; nothing of ours asks about it.
    ASSERT_EQ(::kill(child.id(), SIGKILL), 0);
    auto told = ended.get_future();
    // The limit turns a report that does not come into a failure; a bare get() would hang.
    ASSERT_EQ(told.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(told.get().signal, SIGKILL);
    // Looked at without a second try: the child has to be reaped before its end is reported.
    EXPECT_TRUE(reaped(child.id())) << "no zombie is left";

    // The status outlives the child: check() still tells how it ended.
    const ServerCheck after = child.check(port);
    EXPECT_EQ(after.outcome, ServerCheck::Outcome::Ended);
    EXPECT_EQ(after.status.signal, SIGKILL);
}

TEST_F(ServerChildTest, SaysNothingOfAnEndItsOwnerChose) {
    // Atomic because the callbacks would run on the runtime's threads while this one reads the
    // count.
    std::atomic<int> told{0};
    ServerChild stopped = start_server(unused_port());
    stopped.watch(runtime, [&told](ExitStatus) { ++told; });
    stopped.kill();
    // wait() still gives the status to the owner, who asked for the end; only the watcher's
    // callback stays silent.
    EXPECT_EQ(testing::run_task(runtime, stopped.wait()).signal, SIGKILL);

    // A dropped handle ends its child, as a dropped Process does.
    pid_t dropped_pid = 0;
    {
        ServerChild dropped = start_server(unused_port());
        dropped_pid = dropped.id();
        dropped.watch(runtime, [&told](ExitStatus) { ++told; });
    }
    EXPECT_TRUE(testing::eventually([&] { return reaped(dropped_pid); }));
    // The watchers have had their turn: the pidfds were readable the moment the children ended.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace talvoria::platform
