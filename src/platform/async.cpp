#include "platform/async.hpp"

#include <cstdint>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace talvoria::platform {

namespace {

using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

// A parked task and the executor it runs on.
struct Parked {
    asio::any_io_executor executor;
    Handler handler;
};

// Resumes a parked task on its own executor, never inside the caller (who may hold a lock).
void resume(Parked parked, ErrorCode error) {
    asio::post(parked.executor, [handler = std::move(parked.handler), error]() mutable {
        std::move(handler)(error);
    });
}

}  // namespace

struct AsyncCondition::Waiters {
    struct Waiter {
        std::uint64_t id;
        Parked parked;
    };
    // Guarded by the mutex the waiters passed to wait().
    std::list<Waiter> parked;
    std::uint64_t next_id = 0;
};

AsyncCondition::AsyncCondition() : m_waiters(std::make_unique<Waiters>()) {}
AsyncCondition::~AsyncCondition() = default;

Task<void> AsyncCondition::wait(std::mutex& mutex, std::function<bool()> ready) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto park = [this, &mutex, &ready, &executor](auto completion) {
        Parked parked{executor, Handler(std::move(completion))};
        std::unique_lock lock(mutex);
        if (ready()) {
            lock.unlock();
            resume(std::move(parked), {});
            return;
        }
        Waiters& waiters = *m_waiters;
        std::uint64_t id = ++waiters.next_id;
        auto slot = asio::get_associated_cancellation_slot(parked.handler);
        waiters.parked.push_back({id, std::move(parked)});
        if (slot.is_connected()) {
            // The slot may fire after the waiter was already woken; the id tells.
            slot.assign([&waiters, &mutex, id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none)
                    return;
                std::unique_lock lock(mutex);
                for (auto waiter = waiters.parked.begin(); waiter != waiters.parked.end();
                     ++waiter) {
                    if (waiter->id != id)
                        continue;
                    Parked cancelled = std::move(waiter->parked);
                    waiters.parked.erase(waiter);
                    lock.unlock();
                    resume(std::move(cancelled), asio::error::operation_aborted);
                    return;
                }
            });
        }
    };
    for (;;) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
            park, asio::use_awaitable);
        // Woken by a notification: the state may have changed again since.
        std::lock_guard lock(mutex);
        if (ready())
            co_return;
    }
}

void AsyncCondition::notify_one() {
    if (m_waiters->parked.empty())
        return;
    Parked parked = std::move(m_waiters->parked.front().parked);
    m_waiters->parked.pop_front();
    resume(std::move(parked), {});
}

void AsyncCondition::notify_all() {
    std::list<Waiters::Waiter> woken;
    woken.swap(m_waiters->parked);
    for (auto& waiter : woken)
        resume(std::move(waiter.parked), {});
}

}  // namespace talvoria::platform
