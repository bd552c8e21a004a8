#pragma once

// A value shared between threads, together with its mutex and a record of whether an operation
// on it ever failed half-way. Every use goes through `with`, which holds the lock for one call.
//
// An exception that escapes the call leaves the value at an unknown point, so the state is then
// poisoned. What later calls do is chosen once per lock, because each shared state has its own
// rule for it:
//   AfterFailure::Answer     every later call answers the lock's sentence and leaves the value
//                            alone (`with` answers a Result);
//   AfterFailure::ReadEmpty  every later call answers an empty value of its own result type and
//                            leaves the value alone;
//   AfterFailure::GoOn       calls go on using the value as it was left.
// The exception itself continues outward as the failure of the call in which it happened.

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"

namespace talvoria::platform {

enum class AfterFailure { Answer, ReadEmpty, GoOn };

namespace detail {

template <typename T>
struct AsResult {
    using type = Result<T>;
};
template <typename T, typename E>
struct AsResult<Result<T, E>> {
    using type = Result<T, E>;
};

}  // namespace detail

template <typename T, AfterFailure after_failure = AfterFailure::Answer>
class Guarded {
public:
    // The value under the lock. Destroyed by an escaping exception, it poisons the state.
    class [[nodiscard]] Locked {
    public:
        Locked(Locked&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions_at_entry(other.m_exceptions_at_entry) {}
        Locked& operator=(Locked&&) = delete;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked() {
            if (m_owner != nullptr && m_lock.owns_lock() &&
                std::uncaught_exceptions() > m_exceptions_at_entry) {
                m_owner->m_poisoned = true;
            }
        }

        T& value() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        friend class Guarded;
        Locked(Guarded& owner, std::unique_lock<std::mutex> lock)
            : m_owner(&owner),
              m_lock(std::move(lock)),
              m_exceptions_at_entry(std::uncaught_exceptions()) {}

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    // `failed_sentence` is what every call answers once the state is poisoned.
    template <AfterFailure mode = after_failure>
    requires(mode == AfterFailure::Answer) Guarded(T value, std::string failed_sentence)
        : m_value(std::move(value)), m_failed_sentence(std::move(failed_sentence)) {}
    template <AfterFailure mode = after_failure>
    requires(mode != AfterFailure::Answer) explicit Guarded(T value = T())
        : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock without a time limit. Only for a lock that answers its sentence after
    // a failure: the others have no answer to give instead of the value.
    template <AfterFailure mode = after_failure>
    requires(mode == AfterFailure::Answer) Result<Locked> lock() {
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return Error(m_failed_sentence);
        return Locked(*this, std::move(lock));
    }

    // Calls `operation` with the value under the lock and answers what it answered. With
    // AfterFailure::Answer the answer is a Result (an operation's own Result is passed through);
    // otherwise it is the operation's own type.
    template <typename Operation>
    auto with(Operation&& operation) {
        using Answer = std::invoke_result_t<Operation&, T&>;
        if constexpr (after_failure == AfterFailure::Answer) {
            using Outcome = typename detail::AsResult<Answer>::type;
            auto held = lock();
            if (!held.ok())
                return Outcome(std::move(held).error());
            if constexpr (std::is_void_v<Answer>) {
                std::invoke(operation, held->value());
                return Outcome();
            } else {
                return Outcome(std::invoke(operation, held->value()));
            }
        } else {
            std::unique_lock lock(m_mutex);
            // Only a lock that reads empty after a failure needs an empty answer to give.
            if constexpr (after_failure == AfterFailure::ReadEmpty) {
                if (m_poisoned)
                    return Answer();
            }
            Locked held(*this, std::move(lock));
            return std::invoke(operation, held.value());
        }
    }

    bool poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
    T m_value;
    std::string m_failed_sentence;
};

}  // namespace talvoria::platform
