#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/fs.hpp"
#include "platform/runtime.hpp"

namespace talvoria::platform {
namespace {

TEST(ListenerCaps, LeaveTheApplicationItsReserveUnderAnyLimit) {
    struct Case {
        ListenerShare share;
        std::size_t limit;
        std::size_t cap;
    };
    const Case cases[] = {
        // Half of a small limit is kept; the gate's connections take two descriptors each.
        {k_gate_share, 1024, 102},
        {k_gate_share, 256, 25},
        {k_local_api_share, 1024, 76},
        {k_sign_in_share, 1024, 51},
        // A large limit is bounded by what each connection costs in memory.
        {k_gate_share, 1'048'576, 1024},
        {k_single_instance_share, 1'048'576, 16},
        // However small the limit, a listener keeps one seat.
        {k_single_instance_share, 16, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.limit);
        EXPECT_EQ(connection_cap(test.share, test.limit), test.cap);
    }

    // All listeners at once, each full, still leave the reserve free.
    for (std::size_t limit : {256u, 1024u, 4096u, 65'536u, 1'048'576u}) {
        std::size_t held = 0;
        for (const ListenerShare& share : {k_gate_share, k_local_api_share, k_sign_in_share,
                                           k_file_server_share, k_single_instance_share})
            held += connection_cap(share, limit) * share.descriptors_per_connection;
        EXPECT_LE(held + reserved_descriptors(limit), limit) << limit;
    }
}

TEST(ListenerCaps, RaisingTheLimitReachesTheHardLimit) {
    std::size_t raised = raise_descriptor_limit();
    EXPECT_EQ(raised, descriptor_limit());
    EXPECT_GE(raised, 64u);
}

// How a seat stands when a newcomer comes.
enum class Stands { Unproven, Working, Idle, BackAtWork };

struct SeatSetup {
    Stands stands;
    // The order in which idle seats began to wait; lower waited longer.
    int idle_order = 0;
};

TEST(ListenerSeats, ANewcomerTakesTheSeatOfTheUnprovenOrTheLongestIdle) {
    struct Case {
        std::string what;
        std::vector<SeatSetup> seats;
        // The seat given up, or none when the newcomer is turned away.
        std::optional<std::size_t> given_up;
    };
    const std::vector<Case> cases = {
        {"the first unproven, before any proven one",
         {{Stands::Idle, 1}, {Stands::Unproven}, {Stands::Unproven}},
         1},
        {"an unproven one even when it came last",
         {{Stands::Working}, {Stands::Idle, 1}, {Stands::Unproven}},
         2},
        {"the proven one idle longest, not the one that came first",
         {{Stands::Idle, 2}, {Stands::Working}, {Stands::Idle, 1}},
         2},
        {"not one that idled first but went back to work",
         {{Stands::BackAtWork, 1}, {Stands::Idle, 2}, {Stands::Working}},
         1},
        {"nobody while all are proven and at work",
         {{Stands::Working}, {Stands::Working}, {Stands::Working}},
         std::nullopt},
    };
    Runtime runtime(2, 1);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        auto seats = Seats::create(test.seats.size());
        auto strand = runtime.strand();
        std::vector<std::size_t> closed;  // on the strand only
        std::vector<Seat> held;
        for (std::size_t index = 0; index < test.seats.size(); ++index) {
            auto seat = seats->take(strand, [&closed, index] { closed.push_back(index); });
            ASSERT_TRUE(seat);
            if (test.seats[index].stands != Stands::Unproven)
                seat->prove();
            held.push_back(std::move(*seat));
        }
        for (int order = 1; order <= static_cast<int>(test.seats.size()); ++order) {
            for (std::size_t index = 0; index < test.seats.size(); ++index) {
                if (test.seats[index].stands != Stands::Unproven &&
                    test.seats[index].idle_order == order)
                    held[index].idle();
            }
        }
        for (std::size_t index = 0; index < test.seats.size(); ++index) {
            if (test.seats[index].stands == Stands::BackAtWork)
                held[index].busy();
        }

        auto newcomer = seats->take(strand, [] {});
        EXPECT_EQ(newcomer.has_value(), test.given_up.has_value());
        // A close is posted before `take` returns: everything posted later runs after it.
        std::promise<std::vector<std::size_t>> seen;
        boost::asio::post(strand, [&] { seen.set_value(closed); });
        std::vector<std::size_t> expected;
        if (test.given_up)
            expected.push_back(*test.given_up);
        EXPECT_EQ(seen.get_future().get(), expected);
        EXPECT_EQ(seats->taken(), test.seats.size());
    }
}

TEST(ListenerSeats, ASeatLetGoMakesRoomWithoutClosingAnyone) {
    Runtime runtime(2, 1);
    auto seats = Seats::create(2);
    auto strand = runtime.strand();
    bool closed = false;
    auto first = seats->take(strand, [&closed] { closed = true; });
    auto second = seats->take(strand, [&closed] { closed = true; });
    ASSERT_TRUE(first && second);
    first->prove();
    second->prove();
    EXPECT_FALSE(seats->take(strand, [] {}));
    first.reset();
    EXPECT_EQ(seats->taken(), 1u);
    auto third = seats->take(strand, [] {});
    EXPECT_TRUE(third);
    std::promise<bool> seen;
    boost::asio::post(strand, [&] { seen.set_value(closed); });
    EXPECT_FALSE(seen.get_future().get());
}

using boost::asio::ip::tcp;
using TcpConnection = Connection<tcp>;

// The task of a listener whose callers prove themselves by sending "p": it then holds the
// connection until the caller goes.
Task<void> hold_until_gone(std::shared_ptr<TcpConnection> connection) {
    std::array<char, 1> byte{};
    for (;;) {
        boost::system::error_code error;
        co_await connection->socket.async_read_some(
            boost::asio::buffer(byte),
            boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error)
            co_return;
        if (byte[0] == 'p')
            connection->seat->prove();
    }
}

// A caller of 127.0.0.1:`port` that sends `bytes` and then waits for the listener to close.
struct Caller {
    Caller(std::uint16_t port, std::string_view bytes) : socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Whether the listener closed the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        timeval wait{limit.count() / 1000, static_cast<long>(limit.count() % 1000) * 1000};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        const ssize_t got = ::recv(socket.get(), &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    FileDescriptor socket;
};

TEST(ListenerShape, ACallerHoldsItsSeatUnprovenForABoundedTimeOnly) {
    Runtime runtime(2, 1);
    auto strand = runtime.strand();
    tcp::acceptor acceptor(strand, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto listening = std::make_shared<Listening<TcpConnection>>();
    listening->seats = Seats::create(8);
    listening->unproven_limit = std::chrono::milliseconds(300);
    listening->serve = [](std::shared_ptr<TcpConnection> connection) {
        return hold_until_gone(std::move(connection));
    };
    auto accepting = boost::asio::co_spawn(
        strand,
        accept_connections<TcpConnection>(
            acceptor, std::shared_ptr<const Listening<TcpConnection>>(listening)),
        boost::asio::use_future);

    // Sending something is not proving oneself; only the credential is.
    Caller silent(port, "");
    Caller talking(port, "GET / HTTP/1.1\r\n");
    Caller proven(port, "p");
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(talking.closed_within(std::chrono::seconds(10)));
    EXPECT_FALSE(proven.closed_within(std::chrono::milliseconds(600)));
    for (int wait = 0; wait < 1'000 && listening->seats->taken() > 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(listening->seats->taken(), 1u);

    // Closing the acceptor on its strand ends the loop, as every listener's owner does.
    boost::asio::post(strand, [&acceptor] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
    EXPECT_EQ(accepting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace talvoria::platform
