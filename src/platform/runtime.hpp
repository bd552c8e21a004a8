#pragma once

// The shared asynchronous runtime: one io_context run by a pool of threads for tasks (C++20
// coroutines), and a separate pool for blocking work that tasks await.

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/task.hpp"

namespace talvoria::platform {

namespace asio = boost::asio;

class Runtime {
public:
    // `worker_threads` 0 means one per processor core.
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 16);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime whose io_context runs `executor` (a task's own executor, or a strand of the
    // runtime). For commands that take no runtime among their parameters yet must reach the
    // blocking pool. Throws std::logic_error for an executor of any other context: that is a
    // programming error, not a condition to handle.
    static Runtime& of(const asio::any_io_executor& executor);

    asio::io_context& context() { return m_context; }
    asio::any_io_executor executor() { return m_context.get_executor(); }

    // A new strand of the runtime: work on it never runs on two threads at once. A task that
    // waits for several operations together (the awaitable operators && and ||, or any parallel
    // group) must run on one: Asio's parallel groups race on a multi-threaded executor.
    asio::any_io_executor strand() { return asio::make_strand(m_context); }

    // Starts a detached task, on a strand of its own. An exception escaping the task is logged,
    // never rethrown.
    void spawn(Task<void> task);

    // Posts plain work onto the runtime's threads.
    void post(std::function<void()> work);

    // Runs `work` on the blocking pool and resumes the awaiting task with its result (or its
    // exception) on the runtime.
    //
    // g++ 12 destroys a closure or aggregate temporary that is made inside a co_await expression
    // twice. This function therefore is no coroutine itself, and callers make the task before
    // awaiting it: `auto task = runtime.blocking([&] { ... }); co_await std::move(task);`.
    template <typename F>
    Task<std::invoke_result_t<F>> blocking(F work) {
        using R = std::invoke_result_t<F>;
        // The work is a named local: g++ 12 destroys a temporary lambda in a co_await operand
        // twice. Results travel in an optional because co_spawn needs a default-constructible
        // result type, which Result<T> is not.
        if constexpr (std::is_void_v<R>) {
            auto run = [work = std::move(work)]() mutable -> Task<void> {
                work();
                co_return;
            };
            co_await asio::co_spawn(m_blocking.get_executor(), std::move(run), asio::use_awaitable);
        } else {
            auto run = [work = std::move(work)]() mutable -> Task<std::optional<R>> {
                co_return std::optional<R>(work());
            };
            std::optional<R> result = co_await asio::co_spawn(m_blocking.get_executor(),
                                                              std::move(run), asio::use_awaitable);
            co_return std::move(*result);
        }
    }

    // Stops the runtime and joins its threads. Called once at exit; idempotent.
    void stop();

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    void run_worker();

    asio::io_context m_context;
    // The blocking pool is a context of its own with threads of the program's own (each with its
    // signal stack), rather than a thread pool that starts threads the program cannot prepare.
    asio::io_context m_blocking;
    std::unique_ptr<WorkGuard> m_guard;
    std::unique_ptr<WorkGuard> m_blocking_guard;
    std::vector<std::thread> m_threads;
    std::vector<std::thread> m_blocking_threads;
};

}  // namespace talvoria::platform
