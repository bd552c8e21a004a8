/*
 * Turns relative sleeps into deadlines on the steady time, so wall time plays no part in waiting.
 * The real clock leaves a deadline to an Asio timer. The manual one keeps two counters under a
 * mutex, and its sleepers test theirs again after an advance.
 */
#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace talvoria::platform {

namespace {

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

    Task<void> sleep_until(SteadyTime deadline) override {
        // The timer runs on the awaiting task's own executor, so the task resumes there.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

Task<void> Clock::sleep_for(std::chrono::milliseconds duration) {
    co_await sleep_until(steady_now() + duration);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

// The steady time starts at an arbitrary point of its own; only differences between its values
// mean anything.
ManualClock::ManualClock(std::int64_t start_ms)
    : m_now_ms(start_ms), m_steady(SteadyTime() + std::chrono::hours(24)) {}

std::int64_t ManualClock::now_ms() const {
    std::lock_guard lock(m_mutex);
    return m_now_ms;
}

SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(m_mutex);
    return m_steady;
}

Task<void> ManualClock::sleep_until(SteadyTime deadline) {
    // Reaching the deadline exactly is enough: after sleep_for(500 ms), advancing 499 ms leaves
    // the task waiting and 1 ms more ends it.
    co_await m_changed.wait(m_mutex, [this, &deadline] { return m_steady >= deadline; });
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_mutex);
    m_now_ms += duration.count();
    m_steady += duration;
    // Wakes all sleepers because their deadlines differ.
    m_changed.notify_all();
}

}  // namespace talvoria::platform
