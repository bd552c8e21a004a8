/*
 * Sizes listeners from the process's descriptor limit, hands out and reclaims their seats, and
 * supplies the timer and accept helpers that connections use. A cap read from the current limit
 * reflects a raise only if `raise_descriptor_limit` ran first. A `Seat` is a handle made of an id
 * and a shared pointer to its `Seats` table; the caller's state lives in the table, behind one
 * lock. A seat can therefore be given to a newcomer while its old handle still exists, and that
 * handle's calls then find no entry and change nothing.
 */
#include "platform/listener.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.hpp"

namespace talvoria::platform {

namespace asio = boost::asio;

// ---- descriptors --------------------------------------------------------------------------------

std::size_t raise_descriptor_limit() {
    rlimit limits{};
    // The soft limit has to be recorded before it is raised below, or child programs would be
    // given the raised one.
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur != RLIM_INFINITY)
        keep_descriptor_limit_for_children(limits.rlim_cur);
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur < limits.rlim_max) {
        rlimit raised = limits;
        raised.rlim_cur = limits.rlim_max;
        // A refusal leaves the limit as it was, which the caps are then computed from.
        (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return descriptor_limit();
}

std::size_t descriptor_limit() {
    rlimit limits{};
    // An unlimited or unreadable limit counts as 1024, so that the caps are worked out from a
    // finite number.
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == RLIM_INFINITY)
        return 1024;
    return static_cast<std::size_t>(limits.rlim_cur);
}

std::size_t reserved_descriptors(std::size_t limit) {
    return std::min<std::size_t>(limit / 2, 512);
}

std::size_t connection_cap(const ListenerShare& share, std::size_t limit) {
    const std::size_t spare = limit - reserved_descriptors(limit);
    // With a limit of 1024 and a share of {2, 40, 1024}, 512 descriptors are spare, 40 percent of
    // them is 204, and at two per connection the cap is 102.
    const std::size_t cap =
        spare * share.percent / 100 / std::max<std::size_t>(1, share.descriptors_per_connection);
    // `std::clamp` needs an upper bound no lower than its lower one, hence the inner `max` for a
    // `most` of zero.
    return std::clamp<std::size_t>(cap, 1, std::max<std::size_t>(1, share.most));
}

std::size_t connection_cap(const ListenerShare& share) {
    return connection_cap(share, descriptor_limit());
}

// ---- time limits --------------------------------------------------------------------------------

Deadline::Deadline(const asio::any_io_executor& strand, std::chrono::milliseconds limit,
                   std::function<void()> expire)
    : m_timer(strand, limit) {
    // A wait that ran out just as the deadline was dropped must not touch what comes next.
    m_timer.async_wait(
        [expire = std::move(expire), live = m_live](boost::system::error_code error) {
            // Cancelling cannot recall a completion that is already queued without an error, so
            // the shared flag is checked too; it outlives the deadline because the handler holds
            // it.
            if (error || !*live)
                return;
            expire();
        });
}

Deadline::~Deadline() {
    *m_live = false;
    m_timer.cancel();
}

// ---- seats --------------------------------------------------------------------------------------

Seat::Seat(std::shared_ptr<Seats> seats, std::uint64_t id) : m_seats(std::move(seats)), m_id(id) {}

Seat::Seat(Seat&& other) noexcept
    : m_seats(std::move(other.m_seats)), m_id(std::exchange(other.m_id, 0)) {}

Seat& Seat::operator=(Seat&& other) noexcept {
    if (this != &other) {
        // The seat held so far goes back to its own table first; without the self-check, a
        // self-assignment would give up the seat.
        release();
        m_seats = std::move(other.m_seats);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Seat::~Seat() {
    release();
}

void Seat::release() {
    if (!m_seats)
        return;
    // Ids count up and are not handed out again, so erasing the id of a seat already given away
    // cannot remove the newcomer's entry.
    m_seats->m_held.with([&](Seats::Held& held) { held.seats.erase(m_id); });
    m_seats.reset();
}

void Seat::prove() {
    if (!m_seats)
        return;
    m_seats->m_held.with([&](Seats::Held& held) {
        if (auto found = held.seats.find(m_id); found != held.seats.end())
            found->second->proven = true;
    });
}

void Seat::idle() {
    if (!m_seats)
        return;
    m_seats->m_held.with([&](Seats::Held& held) {
        // The moment is a counter rather than a clock reading, so no two idle seats tie.
        if (auto found = held.seats.find(m_id); found != held.seats.end())
            found->second->idle_since = held.next_moment++;
    });
}

void Seat::busy() {
    if (!m_seats)
        return;
    m_seats->m_held.with([&](Seats::Held& held) {
        if (auto found = held.seats.find(m_id); found != held.seats.end())
            found->second->idle_since.reset();
    });
}

bool Seat::proven() const {
    if (!m_seats)
        return false;
    return m_seats->m_held.with([&](Seats::Held& held) {
        auto found = held.seats.find(m_id);
        return found != held.seats.end() && found->second->proven;
    });
}

std::shared_ptr<Seats> Seats::create(std::size_t cap) {
    return std::make_shared<Seats>(std::max<std::size_t>(1, cap));
}

std::size_t Seats::taken() {
    return m_held.with([](Held& held) { return held.seats.size(); });
}

std::shared_ptr<detail::SeatEntry> Seats::give_up_one(Held& held) {
    // The seats are kept in the order callers came: the first unproven one is the oldest.
    auto chosen = held.seats.end();
    // An unproven seat ends the search even if an idle one was chosen before it. With seat 1 idle
    // since 5, seat 2 idle since 3 and seat 3 unproven, seat 3 goes; without seat 3, it is seat 2.
    for (auto seat = held.seats.begin(); seat != held.seats.end(); ++seat) {
        const detail::SeatEntry& entry = *seat->second;
        if (!entry.proven) {
            chosen = seat;
            break;
        }
        if (entry.idle_since &&
            (chosen == held.seats.end() || *entry.idle_since < *chosen->second->idle_since))
            chosen = seat;
    }
    if (chosen == held.seats.end())
        return nullptr;
    auto entry = std::move(chosen->second);
    held.seats.erase(chosen);
    return entry;
}

std::optional<Seat> Seats::take(asio::any_io_executor strand, std::function<void()> close) {
    auto entry = std::make_shared<detail::SeatEntry>();
    entry->strand = strand;
    entry->close = std::move(close);
    std::shared_ptr<detail::SeatEntry> given_up;
    // Making room and adding the newcomer happen under one lock, so concurrent calls cannot push
    // the table past `m_cap`.
    std::optional<std::uint64_t> id = m_held.with([&](Held& held) -> std::optional<std::uint64_t> {
        if (held.seats.size() >= m_cap) {
            given_up = give_up_one(held);
            if (!given_up)
                return std::nullopt;
        }
        std::uint64_t taken_id = held.next_id++;
        held.seats.emplace(taken_id, std::move(entry));
        return taken_id;
    });
    // The close is posted after the lock is released and runs on the old connection's own strand,
    // so that socket may stay open briefly after the newcomer is seated.
    if (given_up) {
        asio::post(given_up->strand, [given_up] { given_up->close(); });
    }
    if (!id)
        return std::nullopt;
    return Seat(shared_from_this(), *id);
}

// ---- accepting ----------------------------------------------------------------------------------

bool out_of_resources(const boost::system::error_code& error) {
    // Error numbers mean something only within their category, so the same value from another one
    // must not match.
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

void keep_from_children(int descriptor) {
    // Programs start through platform::spawn, which closes what it does not hand on; this covers
    // the rest (the app starting itself again, libraries that start programs of their own).
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

Task<void> pause_after_failed_accept() {
    asio::steady_timer pause(co_await asio::this_coro::executor, k_accept_pause);
    boost::system::error_code ignored;
    // Redirecting the error lets a cancelled wait end the pause early instead of throwing into the
    // accept loop.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace talvoria::platform
