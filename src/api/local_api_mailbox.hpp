#pragma once

// Waking a connection's task from any thread, and the queue through which news reaches it. Shared
// by the local API server's pieces only.

#include <chrono>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/local_api.hpp"
#include "platform/guarded.hpp"
#include "platform/task.hpp"

namespace talvoria::local_api::detail {

namespace asio = boost::asio;
using ApiClock = std::chrono::steady_clock;

// One timer of a strand on which its waiting task sleeps; news from any thread cancels it.
class StrandWaker : public std::enable_shared_from_this<StrandWaker> {
public:
    explicit StrandWaker(asio::any_io_executor strand) : m_strand(strand), m_timer(strand) {}

    // From any thread. A wake that comes while nobody sleeps is lost, which is why every sleeper
    // looks at its state before sleeping, in the same turn of the strand.
    void wake() {
        asio::post(m_strand, [self = shared_from_this()] { self->m_timer.cancel(); });
    }
    // On the strand.
    void wake_here() { m_timer.cancel(); }

    // On the strand: until `deadline` or a wake.
    platform::Task<void> sleep_until(ApiClock::time_point deadline) {
        m_timer.expires_at(deadline);
        boost::system::error_code woken;
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

private:
    asio::any_io_executor m_strand;
    asio::steady_timer m_timer;
};

// An unbounded queue into a connection's task: any thread pushes, the strand's task takes.
template <typename T>
class Mailbox {
public:
    explicit Mailbox(std::shared_ptr<StrandWaker> waker) : m_waker(std::move(waker)) {}

    void push(T value) {
        bool taken = m_held.with([&](Held& held) {
            if (held.closed)
                return false;
            held.values.push_back(std::move(value));
            return true;
        });
        if (taken)
            m_waker->wake();
    }
    void close() {
        m_held.with([](Held& held) { held.closed = true; });
        m_waker->wake();
    }

    // Takes the first value only when `wanted` holds for it.
    template <typename Wanted>
    bool take_if(T& value, Wanted wanted) {
        return m_held.with([&](Held& held) {
            if (held.values.empty() || !wanted(held.values.front()))
                return false;
            value = std::move(held.values.front());
            held.values.pop_front();
            return true;
        });
    }

    enum class Took { Value, Closed, Nothing };
    Took take(T& value) {
        return m_held.with([&](Held& held) {
            if (!held.values.empty()) {
                value = std::move(held.values.front());
                held.values.pop_front();
                return Took::Value;
            }
            return held.closed ? Took::Closed : Took::Nothing;
        });
    }

private:
    struct Held {
        std::deque<T> values;
        bool closed = false;
    };
    std::shared_ptr<StrandWaker> m_waker;
    platform::Guarded<Held, platform::AfterFailure::GoOn> m_held;
};

// The sender kept in the pending map; the channel closes with it.
class ChannelSender final : public MsgSender {
public:
    explicit ChannelSender(std::shared_ptr<Mailbox<Msg>> mailbox) : m_mailbox(std::move(mailbox)) {}
    ~ChannelSender() override { m_mailbox->close(); }
    void send(Msg message) override { m_mailbox->push(std::move(message)); }

private:
    std::shared_ptr<Mailbox<Msg>> m_mailbox;
};

}  // namespace talvoria::local_api::detail
