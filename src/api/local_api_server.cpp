// The local API's HTTP side: the listener and its connections, here; the checks of each request,
// the route table, the hand-off to the page and forwarding to an engine server in
// local_api_requests.cpp.
//
// Every connection runs as one task on a strand of its own. While a request waits for the page or
// streams its answer, a second task of the same strand reads the connection, so that a client
// that hangs up is noticed at once (and the page told) even when no byte is due to it. Both tasks
// wait on one timer of the strand, which anything that has news for them cancels.

#include "api/local_api_server.hpp"

#include <string>
#include <utility>

#include <fmt/core.h>
#include <spdlog/logger.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "api/local_api_requests.hpp"
#include "platform/listener.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"

namespace talvoria::local_api {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view k_log_target = "talvoria_lib::local_api";

std::shared_ptr<spdlog::logger> api_log() {
    return logging::logger(k_log_target);
}

}  // namespace

namespace detail {

platform::Task<void> ApiServer::serve(std::shared_ptr<ApiServer> self,
                                      std::shared_ptr<Connection> connection) {
    auto& server = *self;
    const std::chrono::milliseconds head_limit = server.api.timing().head;
    for (;;) {
        {
            std::lock_guard lock(server.m_mutex);
            if (server.m_stopping)
                break;
            connection->idle = true;
        }
        connection->seat->idle();
        RequestParser parser;
        parser.body_limit(k_body_limit);
        boost::system::error_code failure;
        {
            // A caller that holds a connection open without finishing its head loses it.
            Deadline deadline(connection, head_limit);
            co_await http::async_read_header(connection->socket, connection->buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, failure));
            {
                std::lock_guard lock(server.m_mutex);
                connection->idle = false;
            }
            connection->seat->busy();
            if (!failure && !parser.is_done() && small_body(parser)) {
                auto reading = read_body(connection, parser, server.api.timing().write);
                failure = co_await std::move(reading);
            }
        }
        // A declared length over the limit is refused before anything else is looked at.
        if (failure == http::error::body_limit) {
            auto refusing = refuse_oversized(connection, server.api.timing().write);
            co_await std::move(refusing);
            auto dropping = drop_unread(connection, parser, head_limit);
            co_await std::move(dropping);
            break;
        }
        if (failure)
            break;
        auto handling = handle_request(server, connection, parser);
        bool again = co_await std::move(handling);
        auto stopping = stop_watching(*connection);
        co_await std::move(stopping);
        if (!again) {
            if (!parser.is_done() && !connection->client_gone) {
                auto dropping = drop_unread(connection, parser, head_limit);
                co_await std::move(dropping);
            }
            break;
        }
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    connection->seat.reset();
    std::lock_guard lock(server.m_mutex);
    server.m_connections.erase(connection.get());
}

platform::Task<void> ApiServer::accept_loop(std::shared_ptr<ApiServer> self,
                                            tcp::acceptor& acceptor) {
    auto listening = std::make_shared<platform::Listening<Connection>>();
    listening->seats = self->m_seats;
    listening->serve = [self](std::shared_ptr<Connection> connection) {
        boost::system::error_code ignored;
        connection->socket.set_option(tcp::no_delay(true), ignored);
        std::lock_guard lock(self->m_mutex);
        self->m_connections.emplace(connection.get(), connection);
        return serve(self, connection);
    };
    // When every place is held, a caller without the key (or the key holder idle longest) gives
    // up its own; only when all are key holders at work is the newcomer refused, at once rather
    // than left waiting.
    listening->turn_away = [](Connection& connection) { turn_away(connection.socket); };
    auto accepting = platform::accept_connections<Connection>(
        acceptor, std::shared_ptr<const platform::Listening<Connection>>(std::move(listening)));
    co_await std::move(accepting);
    std::lock_guard lock(self->m_mutex);
    --self->m_accepting;
}

}  // namespace detail

namespace {

// An acceptor listening on `address` at `port`, or the error that kept it from listening.
boost::system::error_code listen_at(tcp::acceptor& acceptor, const asio::ip::address& address,
                                    std::uint16_t port) {
    const tcp::endpoint endpoint(address, port);
    boost::system::error_code failure;
    acceptor.open(endpoint.protocol(), failure);
    if (!failure)
        acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure && address.is_v6())
        acceptor.set_option(asio::ip::v6_only(true), failure);
    if (!failure)
        acceptor.bind(endpoint, failure);
    if (!failure)
        acceptor.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return failure;
}

// Whether this computer has no IPv6 loopback to listen on, so that no client reaches one either.
bool no_ipv6(const boost::system::error_code& failure) {
    return failure == asio::error::address_family_not_supported ||
           failure == boost::system::errc::address_not_available;
}

// Listens on both loopback addresses at `port`: clients that call "localhost" try ::1 first, and
// another user's program listening there would receive their key. Refused when either address is
// taken; a computer without IPv6 is listened to on 127.0.0.1 alone.
Result<std::vector<tcp::acceptor>> listen_on_loopback(const asio::any_io_executor& strand,
                                                      std::uint16_t port) {
    // With the port left to the system, the one it gives for 127.0.0.1 may be taken on ::1.
    const int tries = port == 0 ? 8 : 1;
    boost::system::error_code failure;
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::vector<tcp::acceptor> acceptors;
        tcp::acceptor& ipv4 = acceptors.emplace_back(strand);
        failure = listen_at(ipv4, asio::ip::address_v4::loopback(), port);
        if (failure)
            break;
        const std::uint16_t bound = ipv4.local_endpoint(failure).port();
        if (failure)
            break;
        tcp::acceptor ipv6(strand);
        failure = listen_at(ipv6, asio::ip::address_v6::loopback(), bound);
        if (!failure)
            acceptors.push_back(std::move(ipv6));
        if (!failure || no_ipv6(failure))
            return acceptors;
    }
    if (failure == asio::error::address_in_use) {
        return Error(
            fmt::format("Port {} is busy: another program uses it. Pick another port.", port));
    }
    return Error(fmt::format("The local API couldn't start: {} (os error {})", failure.message(),
                             failure.value()));
}

}  // namespace

platform::Task<Result<std::uint16_t>> start(shell::AppHandle& app, LocalApi& api,
                                            std::uint16_t port, bool cors) {
    // 1. Whatever ran before goes first.
    if (auto previous = stop(app, api)) {
        previous->shutdown();
        auto waiting = previous->wait_ended(api.timing().old_server);
        if (!co_await std::move(waiting))
            api_log()->warn("local API: the old server didn't stop in time");
    }

    // 2. The key, from the keychain on first use.
    auto held = api.key.with([](std::string& current) { return current; });
    std::string key = CO_TRY(std::move(held));
    auto& tasks = platform::Runtime::of(co_await asio::this_coro::executor);
    if (key.empty()) {
        auto loading = tasks.blocking([] { return load_key(false); });
        auto loaded = co_await std::move(loading);
        key = CO_TRY(std::move(loaded));
        auto stored = api.key.with([&](std::string& current) { current = key; });
        CO_TRY(std::move(stored));
    }

    // 3. and 4. The listeners, and the port they got.
    auto listening = listen_on_loopback(tasks.strand(), port);
    std::vector<tcp::acceptor> acceptors = CO_TRY(std::move(listening));
    boost::system::error_code failure;
    const std::uint16_t bound = acceptors.front().local_endpoint(failure).port();

    // 5. and 6. The server, in its slot.
    auto server = std::make_shared<detail::ApiServer>(app, api, std::move(acceptors), bound, cors);
    auto placed = api.running.with([&](std::shared_ptr<Running>& slot) { slot = server; });
    CO_TRY(std::move(placed));
    server->begin();

    // 7. Programs find the port through the discovery file.
    if (auto written = write_discovery(app, bound); !written.ok())
        api_log()->warn("local API: discovery file not written: {}", written.error().message);
    co_return bound;
}

}  // namespace talvoria::local_api
