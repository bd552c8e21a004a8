#pragma once

// Runs one task on a strand of a runtime (as Runtime::spawn does) and waits for it on the test's
// thread, so tests can be written as coroutines against the real runtime.

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.hpp"

namespace talvoria::testing {

template <typename T>
T run_task(platform::Runtime& runtime, platform::Task<T> task) {
    auto future = boost::asio::co_spawn(runtime.strand(), std::move(task), boost::asio::use_future);
    return future.get();
}

}  // namespace talvoria::testing
