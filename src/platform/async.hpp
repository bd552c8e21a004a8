#pragma once

// Coordination between tasks and threads that Asio does not offer in a convenient form: a
// condition that tasks await, a mutex that tasks hold across waits, an ordered queue from any
// thread to tasks, and a value that is computed once by whichever task asks first.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime.hpp"

namespace talvoria::platform {

// A condition variable for tasks. The state it guards lives elsewhere under a std::mutex;
// waiting never blocks a thread. A waiting task can be cancelled like any Asio operation (it
// then ends with boost::asio::error::operation_aborted).
class AsyncCondition {
public:
    AsyncCondition();
    ~AsyncCondition();
    AsyncCondition(const AsyncCondition&) = delete;
    AsyncCondition& operator=(const AsyncCondition&) = delete;

    // Resumes once `ready()` holds. `ready` runs with `mutex` held; lock `mutex` again to act
    // on the state, and check it again, because another task may have acted first.
    Task<void> wait(std::mutex& mutex, std::function<bool()> ready);

    // Wake one or every waiting task. Call with the mutex held, after changing the state.
    void notify_one();
    void notify_all();

private:
    struct Waiters;
    std::unique_ptr<Waiters> m_waiters;
};

// A mutex for tasks: waiting for it parks the task instead of blocking its thread, and the holder
// may keep it across its own waits (a child process being reaped, a timer). Not re-entrant.
class AsyncMutex {
public:
    // Holds the mutex until destroyed; moving hands it on.
    class [[nodiscard]] Lock {
    public:
        explicit Lock(AsyncMutex& owner) : m_owner(&owner) {}
        Lock(Lock&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (m_owner != nullptr)
                m_owner->release();
        }

    private:
        AsyncMutex* m_owner;
    };

    Task<Lock> lock() {
        for (;;) {
            {
                std::lock_guard guard(m_mutex);
                if (!m_locked) {
                    m_locked = true;
                    co_return Lock(*this);
                }
            }
            // Woken, or free at the look inside wait: another task may still come first.
            co_await m_released.wait(m_mutex, [this] { return !m_locked; });
        }
    }

private:
    void release() {
        std::lock_guard guard(m_mutex);
        m_locked = false;
        // Every waiter looks again: one that was woken alone could have been cancelled meanwhile.
        m_released.notify_all();
    }

    std::mutex m_mutex;
    bool m_locked = false;
    AsyncCondition m_released;
};

// An unbounded first-in, first-out queue. Any thread may push; tasks pop in order. Values pushed
// before close() are still delivered; after that pop() answers nothing.
template <typename T>
class Queue {
public:
    // False when the queue is already closed (the value is dropped).
    bool push(T value) {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_values.push_back(std::move(value));
        m_changed.notify_one();
        return true;
    }

    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    // Without waiting: every value pushed so far, in order, and whether the queue is closed.
    std::deque<T> take_waiting(bool& closed) {
        std::lock_guard lock(m_mutex);
        closed = m_closed;
        return std::exchange(m_values, {});
    }

    Task<std::optional<T>> pop() {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_values.empty()) {
                    T value = std::move(m_values.front());
                    m_values.pop_front();
                    co_return std::optional<T>(std::move(value));
                }
                if (m_closed)
                    co_return std::nullopt;
            }
            co_await m_changed.wait(m_mutex, [this] { return !m_values.empty() || m_closed; });
        }
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_values;
    bool m_closed = false;
    AsyncCondition m_changed;
};

// A value computed at most once. The first caller computes it; callers that arrive meanwhile
// wait for that result, and later callers get a copy at once. If the computation throws, its
// caller gets the exception and the next caller computes again.
template <typename T>
class AsyncOnce {
public:
    // `compute` is called as `compute()` and answers a Task<T>.
    template <typename Compute>
    Task<T> get(Compute compute) {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_value)
                    co_return *m_value;
                if (!m_computing) {
                    m_computing = true;
                    break;
                }
            }
            co_await m_changed.wait(m_mutex, [this] { return m_value || !m_computing; });
        }

        // Releases the waiting callers however this task ends, even if it is destroyed while
        // suspended in `compute`.
        struct Finish {
            AsyncOnce* once;
            std::optional<T> value;
            ~Finish() {
                std::lock_guard lock(once->m_mutex);
                once->m_computing = false;
                if (value)
                    once->m_value = std::move(value);
                once->m_changed.notify_all();
            }
        } finish{this, std::nullopt};
        T value = co_await compute();
        finish.value = value;
        co_return value;
    }

private:
    std::mutex m_mutex;
    std::optional<T> m_value;
    bool m_computing = false;
    AsyncCondition m_changed;
};

}  // namespace talvoria::platform
