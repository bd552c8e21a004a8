#pragma once

// The local API's listener: it gives each connection a seat (platform/listener.hpp) and serves it
// on a strand of its own until the client, a time limit, a newcomer taking its seat or a shutdown
// ends it. Shared by the local API server's pieces only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/local_api.hpp"
#include "api/local_api_connection.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::local_api::detail {

class ApiServer final : public Running, public std::enable_shared_from_this<ApiServer> {
public:
    // `acceptors` (one for each loopback address) share one strand.
    ApiServer(shell::AppHandle& app, LocalApi& api, std::vector<tcp::acceptor> acceptors,
              std::uint16_t port, bool cors)
        : app(app),
          api(api),
          port(port),
          cors(cors),
          m_seats(platform::Seats::create(api.limits().connections)),
          m_accepting(acceptors.size()),
          m_acceptors(std::move(acceptors)) {}

    shell::AppHandle& app;
    LocalApi& api;
    const std::uint16_t port;
    const bool cors;

    void begin() {
        for (tcp::acceptor& acceptor : m_acceptors) {
            asio::co_spawn(acceptor.get_executor(), accept_loop(shared_from_this(), acceptor),
                           asio::detached);
        }
    }

    void shutdown() override {
        std::vector<std::shared_ptr<Connection>> idle;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
            for (auto& [key, weak] : m_connections) {
                if (auto connection = weak.lock(); connection && connection->idle)
                    idle.push_back(std::move(connection));
            }
        }
        asio::post(m_acceptors.front().get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            for (tcp::acceptor& acceptor : self->m_acceptors)
                acceptor.close(ignored);
        });
        for (auto& connection : idle) {
            asio::post(connection->strand, [self = shared_from_this(), connection] {
                std::lock_guard lock(self->m_mutex);
                // It may have begun reading a request meanwhile: that one is in flight.
                if (connection->idle) {
                    boost::system::error_code ignored;
                    connection->socket.cancel(ignored);
                }
            });
        }
    }

    platform::Task<bool> wait_ended(std::chrono::milliseconds limit) override {
        const auto deadline = ApiClock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            if (ended())
                co_return true;
            if (ApiClock::now() >= deadline)
                co_return false;
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

private:
    bool ended() {
        std::lock_guard lock(m_mutex);
        return m_accepting == 0 && m_connections.empty();
    }

    // Both hold the server alive while they run: the slot may have let it go already.
    static platform::Task<void> accept_loop(std::shared_ptr<ApiServer> self,
                                            tcp::acceptor& acceptor);
    static platform::Task<void> serve(std::shared_ptr<ApiServer> self,
                                      std::shared_ptr<Connection> connection);

    std::mutex m_mutex;  // not Guarded: it also covers each connection's `idle` flag
    bool m_stopping = false;
    std::map<Connection*, std::weak_ptr<Connection>> m_connections;
    std::shared_ptr<platform::Seats> m_seats;
    // The accept loops still running.
    std::size_t m_accepting = 0;
    std::vector<tcp::acceptor> m_acceptors;
};

}  // namespace talvoria::local_api::detail
