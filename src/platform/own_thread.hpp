#pragma once

// Blocking work for a task that has no runtime at hand to reach the blocking pool (a command
// whose only inputs are its arguments): the work runs on a thread of its own, and the task waits
// for it without blocking a runtime thread.

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/async.hpp"
#include "platform/threads.hpp"

namespace talvoria::platform {

// Runs `work` on a new, detached thread and resumes the awaiting task with its result. Should the
// task end first (the runtime stops), the thread still finishes its work and drops the result.
template <typename F>
Task<std::invoke_result_t<F>> on_own_thread(F work) {
    using R = std::invoke_result_t<F>;
    struct Shared {
        std::mutex mutex;
        std::optional<R> result;
        AsyncCondition finished;
    };
    auto shared = std::make_shared<Shared>();
    start_thread([shared, work = std::move(work)]() mutable {
        R result = work();
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(result));
        shared->finished.notify_all();
    }).detach();
    co_await shared->finished.wait(shared->mutex, [&shared] { return shared->result.has_value(); });
    std::lock_guard lock(shared->mutex);
    co_return std::move(*shared->result);
}

}  // namespace talvoria::platform
