#include "platform/runtime.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/threads.hpp"

namespace talvoria::platform {

namespace {

// Registered in each runtime's io_context, so that an executor leads back to its runtime without
// any global record of runtimes.
class Owner : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit Owner(asio::execution_context& context) : service(context) {}

    Runtime* runtime = nullptr;

private:
    void shutdown() override {}
};

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : m_guard(std::make_unique<WorkGuard>(m_context.get_executor())),
      m_blocking_guard(std::make_unique<WorkGuard>(m_blocking.get_executor())) {
    asio::use_service<Owner>(m_context).runtime = this;
    if (worker_threads == 0)
        worker_threads = std::max(2u, std::thread::hardware_concurrency());
    m_threads.reserve(worker_threads);
    for (unsigned index = 0; index < worker_threads; ++index)
        m_threads.push_back(start_thread([this] { run_worker(); }));
    m_blocking_threads.reserve(blocking_threads);
    for (unsigned index = 0; index < blocking_threads; ++index)
        m_blocking_threads.push_back(start_thread([this] { m_blocking.run(); }));
}

Runtime::~Runtime() {
    stop();
}

Runtime& Runtime::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<Owner>(context))
        throw std::logic_error("the executor does not belong to a runtime");
    return *asio::use_service<Owner>(context).runtime;
}

void Runtime::run_worker() {
    // Posted work that throws must not end the thread (and with it the application): the
    // exception reaches run(), which can simply be called again.
    for (;;) {
        try {
            m_context.run();
            return;
        } catch (const std::exception& error) {
            spdlog::error("work on the runtime failed: {}", error.what());
        } catch (...) {
            spdlog::error("work on the runtime failed");
        }
    }
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(strand(), std::move(task), [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            spdlog::error("a background task failed: {}", error.what());
        } catch (...) {
            spdlog::error("a background task failed");
        }
    });
}

void Runtime::post(std::function<void()> work) {
    asio::post(m_context, std::move(work));
}

void Runtime::stop() {
    if (m_guard) {
        m_guard.reset();
        m_context.stop();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
    // Work still queued for the blocking pool is dropped, as the awaiting tasks are gone too.
    if (m_blocking_guard) {
        m_blocking_guard.reset();
        m_blocking.stop();
    }
    for (auto& thread : m_blocking_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_blocking_threads.clear();
}

}  // namespace talvoria::platform
