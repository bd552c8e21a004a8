#pragma once

// The application's one source of time. Modules take a Clock& instead of reading the system
// clocks, so tests can replace it with a ManualClock and move time forward by hand.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/async.hpp"
#include "platform/runtime.hpp"

namespace talvoria::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the Unix epoch, for times that are stored or shown.
    virtual std::int64_t now_ms() const = 0;
    // A time that only moves forward, for deadlines and intervals; setting the system's date
    // does not move it.
    virtual SteadyTime steady_now() const = 0;

    // Waits until steady_now() reaches `deadline`. Cancellable like any Asio operation.
    virtual Task<void> sleep_until(SteadyTime deadline) = 0;
    Task<void> sleep_for(std::chrono::milliseconds duration);
};

// The real clock, shared by the whole application (it holds no state).
Clock& system_clock();

// A clock for tests: time stands still until advance() moves it, which also wakes the tasks
// whose sleep has run out.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000);

    std::int64_t now_ms() const override;
    SteadyTime steady_now() const override;
    Task<void> sleep_until(SteadyTime deadline) override;

    void advance(std::chrono::milliseconds duration);

private:
    mutable std::mutex m_mutex;
    std::int64_t m_now_ms;
    SteadyTime m_steady;
    AsyncCondition m_changed;
};

}  // namespace talvoria::platform
