#pragma once

// Expected failures travel as values. `Result<T>` holds either the value or an `Error` whose
// message is the sentence the user will read; `TRY` hands an error back to the caller, and
// `CO_TRY` does the same in a coroutine.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace talvoria {

struct Error {
    std::string message;

    explicit Error(std::string text) : message(std::move(text)) {}
};

// Builds an Error from a format string: `return fail("No key saved for {}.", kind);`
template <typename... Args>
Error fail(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value of T, or the failure E. Every module's failures are `Error` sentences; a layer whose
// callers need to know more than a sentence carries its own failure type (the HTTP client's
// `Failure`), and TRY passes it on the same way.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
    requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E>) Result(U&& value)
        : m_state(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& {
        assert(!ok());
        return std::get<1>(m_state);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(m_state));
    }

    T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const E& error() const& {
        assert(!ok());
        return *m_error;
    }
    E&& error() && {
        assert(!ok());
        return std::move(*m_error);
    }

private:
    std::optional<E> m_error;
};

using Status = Result<void>;

inline Status ok() {
    return {};
}

}  // namespace talvoria

// Evaluates a Result; on failure returns its Error from the enclosing function, otherwise yields
// the value. Uses a GNU statement expression, which g++ and clang both support.
#define TRY(expression)                            \
    ({                                             \
        auto&& try_result_ = (expression);         \
        if (!try_result_.ok())                     \
            return std::move(try_result_).error(); \
        std::move(try_result_).value();            \
    })

// The same for coroutines. g++ 12 crashes (an internal compiler error) on a `co_await` inside
// the expression when the CO_TRY sits in a loop, so await first and check the result after:
//     auto read = co_await reader.read_some(buffer);
//     std::size_t count = CO_TRY(std::move(read));
#define CO_TRY(expression)                            \
    ({                                                \
        auto&& try_result_ = (expression);            \
        if (!try_result_.ok())                        \
            co_return std::move(try_result_).error(); \
        std::move(try_result_).value();               \
    })
