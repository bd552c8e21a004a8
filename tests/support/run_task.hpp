#pragma once

// Runs one task on a strand of a runtime (as Runtime::spawn does) and waits for it on the test's
// thread, so tests can be written as coroutines against the real runtime.

#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.hpp"

namespace talvoria::testing {

namespace detail {

// co_spawn needs a default-constructible result, which Result<T> is not: the value travels in an
// optional.
template <typename T>
platform::Task<std::optional<T>> in_optional(platform::Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

}  // namespace detail

template <typename T>
T run_task(platform::Runtime& runtime, platform::Task<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
        auto future =
            boost::asio::co_spawn(runtime.strand(), std::move(task), boost::asio::use_future);
        return future.get();
    } else {
        auto future = boost::asio::co_spawn(runtime.strand(), detail::in_optional(std::move(task)),
                                            boost::asio::use_future);
        return std::move(*future.get());
    }
}

}  // namespace talvoria::testing
