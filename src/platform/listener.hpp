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
// request on a connection kept open, and to take each answer written to it. A `Deadline` cancels
// what the connection waits for once its time is up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/guarded.hpp"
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

// Calls `expire` on `strand` once `limit` has passed, unless the deadline is dropped first. A
// connection's task holds one around each wait on its caller (for a head, for the next request,
// for an answer to be taken) with `expire` cancelling the socket's operations, so that the wait
// ends with `operation_aborted`. Made and dropped on `strand`, which runs the connection's task.
class Deadline {
public:
    Deadline(const boost::asio::any_io_executor& strand, std::chrono::milliseconds limit,
             std::function<void()> expire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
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

// ---- accepting ----------------------------------------------------------------------------------

// Whether an accept failed for want of descriptors or memory, which passes once connections
// close: the listener waits a moment (`pause_after_failed_accept`) and accepts again rather than
// spinning or giving up.
bool out_of_resources(const boost::system::error_code& error);

// The pause after such a failure.
inline constexpr std::chrono::milliseconds k_accept_pause{100};
Task<void> pause_after_failed_accept();

}  // namespace talvoria::platform
