#pragma once

// What every listening socket of the application grants the callers that connect to it.
//
// A caller that connects takes one of the listener's seats. A listener has far fewer seats than
// the process may open descriptors, so that however many connections another program opens, the
// application keeps the descriptors it needs for itself (its files, databases, pipes, web
// processes, and the toolkit's own wake-up pipes, without which it cannot go on). When every seat
// is taken, a newcomer gets the seat of a caller that has not proved itself yet (no credentials
// checked, no complete request), the one that came first; failing that, the seat of the proven
// caller that has waited idle the longest. Only when every seat is held by a proven caller at
// work is a newcomer turned away. So callers without credentials, however many, can keep out
// neither the application's own views nor a caller that has the key.
//
// Every listener also bounds the time a caller may take: to send a request head, to send its next
// request on a connection kept open, and to take each answer written to it, and how long it may
// hold a seat before it proves itself. A `Deadline` cancels what the connection waits for once its
// time is up.
//
// Every listener has one shape, `accept_connections`: it accepts, seats or turns away, and gives
// each caller a `Connection` that owns its socket, its strand and its seat, which the listener's
// own task serves. Whatever completes on that strand later holds the connection, so nothing can
// complete on a strand that is gone or touch a socket that is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/guarded.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {

// ---- descriptors --------------------------------------------------------------------------------

// Raises the process's soft limit of open descriptors to its hard limit, as a program that opens
// many sockets should; answers the limit in force afterwards. The programs it starts get the limit
// it had before (platform/process.hpp).
std::size_t raise_descriptor_limit();

// The soft limit of open descriptors in force now.
std::size_t descriptor_limit();

// How many descriptors the application keeps for itself, out of `limit`, whatever its listeners
// hold: half of a small limit, 512 of a large one.
std::size_t reserved_descriptors(std::size_t limit);

// How one listener's connections use descriptors, and what part of the descriptors that the
// application does not keep for itself they may take.
struct ListenerShare {
    // A relayed connection holds a second descriptor towards the place it leads to.
    std::size_t descriptors_per_connection = 1;
    unsigned percent = 10;
    // However many descriptors there are: every connection also costs memory.
    std::size_t most = 256;
};

// The seats of a listener with `share` under the descriptor limit `limit`; at least one.
std::size_t connection_cap(const ListenerShare& share, std::size_t limit);
// The same under the limit in force now.
std::size_t connection_cap(const ListenerShare& share);

// The shares of the application's listeners. Together they leave a twentieth of the spare
// descriptors unclaimed, besides the application's reserve.
inline constexpr ListenerShare k_gate_share{2, 40, 1024};
inline constexpr ListenerShare k_local_api_share{2, 30, 1024};
inline constexpr ListenerShare k_sign_in_share{1, 10, 64};
inline constexpr ListenerShare k_file_server_share{1, 10, 256};
inline constexpr ListenerShare k_single_instance_share{1, 5, 16};

// ---- time limits --------------------------------------------------------------------------------

// Cancels what a connection's socket waits for once `limit` has passed, unless the deadline is
// dropped first. A connection's task holds one around each wait on its caller (for a head, for the
// next request, for an answer to be taken), so that the wait ends with `operation_aborted`. Made
// and dropped on the connection's strand.
//
// The timer's wait holds the connection itself, not a socket or an executor apart from it: the
// connection and the strand its timer completes on therefore live until that completion has run,
// however the connection's task ended. Nothing passes a function in from outside either, so no
// closure is ever made in the middle of an awaiting expression (g++ 12 destroys such a temporary
// twice, which here would drop the connection's last hold on its strand too early).
class Deadline {
public:
    // `Held` is a `Connection` (below), or a type that has its `strand` and `socket` members.
    template <typename Held>
    Deadline(const std::shared_ptr<Held>& connection, std::chrono::milliseconds limit)
        : Deadline(connection->strand, limit, [connection] {
              boost::system::error_code ignored;
              connection->socket.cancel(ignored);
          }) {}
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    Deadline(const boost::asio::any_io_executor& strand, std::chrono::milliseconds limit,
             std::function<void()> expire);

    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
    boost::asio::steady_timer m_timer;
};

// ---- seats --------------------------------------------------------------------------------------

class Seats;

namespace detail {

struct SeatEntry {
    boost::asio::any_io_executor strand;
    std::function<void()> close;
    bool proven = false;
    // When the caller last began to wait idle, in the order of such moments; none while at work.
    std::optional<std::uint64_t> idle_since;
};

}  // namespace detail

// One caller's seat, held by its connection's task for as long as the connection is open.
class Seat {
public:
    Seat(std::shared_ptr<Seats> seats, std::uint64_t id);
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    ~Seat();

    // The caller proved itself: its key checked, its request complete, or the application's own
    // view presenting the run's credentials.
    void prove();
    // The caller has been answered and may send another request: its seat may go to a newcomer
    // when it has idled longest.
    void idle();
    // A request of the caller is being read or answered.
    void busy();
    // Whether the caller has proved itself.
    bool proven() const;

private:
    void release();

    std::shared_ptr<Seats> m_seats;
    std::uint64_t m_id = 0;
};

class Seats : public std::enable_shared_from_this<Seats> {
public:
    static std::shared_ptr<Seats> create(std::size_t cap);
    explicit Seats(std::size_t cap) : m_cap(cap) {}

    // A seat for a caller that just connected; `close` is posted to `strand` when the seat is
    // given to another and must end the connection there. It may run after the connection's task
    // has ended, so it must hold the socket through a weak reference (or own it). Answers none
    // when every seat is held by a proven caller at work: the caller is then turned away.
    std::optional<Seat> take(boost::asio::any_io_executor strand, std::function<void()> close);

    std::size_t cap() const { return m_cap; }
    // The seats held now.
    std::size_t taken();

private:
    friend class Seat;

    struct Held {
        std::map<std::uint64_t, std::shared_ptr<detail::SeatEntry>> seats;
        std::uint64_t next_id = 1;
        std::uint64_t next_moment = 1;
    };

    // The seat to give up for a newcomer, taken out of `held`; none when no seat may be.
    static std::shared_ptr<detail::SeatEntry> give_up_one(Held& held);

    // The lock is held only for a look or a change of the table; nothing inside can fail half-way.
    Guarded<Held, AfterFailure::GoOn> m_held;
    const std::size_t m_cap;
};

// ---- connections --------------------------------------------------------------------------------

// One accepted connection: its socket, the strand that the socket and everything done with it
// belong to, and its seat. The listener makes each one and hands it to the listener's task as a
// shared pointer. Whatever may still complete for the connection after that task (a deadline's
// timer, the posted close of a seat given up to a newcomer) holds it or reaches it through a weak
// pointer, never through a socket, a strand or a reference taken apart from it: so the strand
// lives as long as anything may still run on it, and the socket as long as anything may touch it.
template <typename Protocol>
struct Connection {
    using Socket = typename Protocol::socket;

    Connection(Socket accepted, boost::asio::any_io_executor connection_strand)
        : strand(std::move(connection_strand)), socket(std::move(accepted)) {}
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const boost::asio::any_io_executor strand;
    Socket socket;
    // Set by the listener before the connection's task starts; given back when the connection
    // goes, or earlier by the task.
    std::optional<Seat> seat;
    // Ends the connection if it has not proved itself in time; dropped with it.
    boost::asio::steady_timer proving{strand};
};

// ---- accepting ----------------------------------------------------------------------------------

// Whether an accept failed for want of descriptors or memory, which passes once connections close.
bool out_of_resources(const boost::system::error_code& error);

// Marks an accepted connection close-on-exec, so that no program the app starts holds it open.
void keep_from_children(int descriptor);

// The pause after a failed accept.
inline constexpr std::chrono::milliseconds k_accept_pause{100};
Task<void> pause_after_failed_accept();

// How long a caller may hold a seat without proving itself, on every listener unless it says
// otherwise: far longer than any rightful caller takes to send its request or credentials.
inline constexpr std::chrono::milliseconds k_unproven_limit{30'000};

// What a listener does with the connections it accepts. `Held` is `Connection<Protocol>` or a type
// derived from it that is made from the same two arguments.
template <typename Held>
struct Listening {
    std::shared_ptr<Seats> seats;
    // Starts serving a seated connection: called on the listener's strand, and the task it answers
    // runs on the connection's strand.
    std::function<Task<void>(std::shared_ptr<Held>)> serve;
    // What a newcomer is told before it is closed, when proven callers at work hold every seat;
    // none: it is closed unanswered.
    std::function<void(Held&)> turn_away;
    // How long a caller may hold a seat without proving itself, whatever it does meanwhile
    // (sending a head a byte at a time, each within its read's limit, or asking again and again
    // what needs no credentials): it is then closed.
    std::chrono::milliseconds unproven_limit = k_unproven_limit;
};

namespace detail {

// The close a seat given up to a newcomer posts to the connection's strand. The connection may
// have ended by then: the seat's table holds it only weakly.
template <typename Held>
std::function<void()> closer(const std::shared_ptr<Held>& connection) {
    return [weak = std::weak_ptr<Held>(connection)] {
        if (auto open = weak.lock()) {
            boost::system::error_code ignored;
            open->socket.close(ignored);
        }
    };
}

// Closes `connection` once `limit` has passed unless it has proved itself by then. The wait holds
// the connection only weakly, and the timer goes with the connection.
template <typename Held>
void limit_unproven(const std::shared_ptr<Held>& connection, std::chrono::milliseconds limit) {
    connection->proving.expires_after(limit);
    connection->proving.async_wait(
        [weak = std::weak_ptr<Held>(connection)](boost::system::error_code error) {
            auto open = weak.lock();
            if (error || !open || !open->seat || open->seat->proven())
                return;
            boost::system::error_code ignored;
            open->socket.close(ignored);
        });
}

}  // namespace detail

// Every listener of the application accepts through this one loop, on the acceptor's strand,
// until the acceptor is closed (which its owner does on that strand). Each connection gets a
// strand of its own and a seat (see `Seats`), or is turned away; it may hold its seat unproven for
// a bounded time only. A failed accept (out of descriptors or memory, most likely, which pass as
// connections close; or a connection that went before it was taken) waits a moment and accepts
// again, rather than spinning or giving the listener up while its callers still need it.
template <typename Held, typename Acceptor>
Task<void> accept_connections(Acceptor& acceptor,
                              std::shared_ptr<const Listening<Held>> listening) {
    Runtime& runtime = Runtime::of(acceptor.get_executor());
    for (;;) {
        boost::asio::any_io_executor strand = runtime.strand();
        boost::system::error_code error;
        typename Held::Socket socket = co_await acceptor.async_accept(
            strand, boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error == boost::asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (error) {
            co_await pause_after_failed_accept();
            continue;
        }
        keep_from_children(socket.native_handle());
        auto connection = std::make_shared<Held>(std::move(socket), strand);
        connection->seat = listening->seats->take(strand, detail::closer(connection));
        if (!connection->seat) {
            if (listening->turn_away)
                listening->turn_away(*connection);
            boost::system::error_code ignored;
            connection->socket.close(ignored);
            continue;
        }
        detail::limit_unproven(connection, listening->unproven_limit);
        auto serving = listening->serve(std::move(connection));
        boost::asio::co_spawn(strand, std::move(serving), boost::asio::detached);
    }
}

}  // namespace talvoria::platform
