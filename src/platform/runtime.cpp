#include "platform/runtime.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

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
    : m_blocking(blocking_threads),
      m_guard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          m_context.get_executor())) {
    asio::use_service<Owner>(m_context).runtime = this;
    if (worker_threads == 0)
        worker_threads = std::max(2u, std::thread::hardware_concurrency());
    m_threads.reserve(worker_threads);
    for (unsigned index = 0; index < worker_threads; ++index) {
        m_threads.emplace_back([this] { run_worker(); });
    }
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
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace talvoria::platform
