#include "api/local_api_connection.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace talvoria::local_api::detail {

namespace {

// Reads the connection while an answer is being prepared or streamed: bytes that arrive (a next
// request sent early) are kept for later, and the end of the connection marks the client gone.
platform::Task<void> watch_client(std::shared_ptr<Connection> connection) {
    constexpr std::size_t k_piece = 4096;
    for (;;) {
        boost::system::error_code failure;
        std::size_t count = co_await connection->socket.async_read_some(
            connection->buffer.prepare(k_piece),
            asio::redirect_error(asio::use_awaitable, failure));
        connection->buffer.commit(count);
        if (failure) {
            if (failure != asio::error::operation_aborted)
                connection->client_gone = true;
            break;
        }
        if (connection->buffer.size() > k_body_limit) {
            // A client that keeps sending while it waits is not reading its answer either.
            connection->client_gone = true;
            break;
        }
    }
    connection->watching = false;
    connection->waker->wake_here();
}

}  // namespace

void start_watching(const std::shared_ptr<Connection>& connection) {
    connection->watching = true;
    asio::co_spawn(connection->strand, watch_client(connection), asio::detached);
}

platform::Task<void> stop_watching(Connection& connection) {
    if (!connection.watching)
        co_return;
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
    while (connection.watching)
        co_await connection.waker->sleep_until(ApiClock::time_point::max());
}

bool small_body(const RequestParser& parser) {
    auto length = parser.content_length();
    return length && *length <= k_unchecked_body_limit;
}

platform::Task<boost::system::error_code> read_body(const std::shared_ptr<Connection>& connection,
                                                    RequestParser& parser,
                                                    std::chrono::milliseconds stall_limit) {
    boost::system::error_code failure;
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        Deadline deadline(connection, stall_limit);
        co_await http::async_write(connection->socket, go_on,
                                   asio::redirect_error(asio::use_awaitable, failure));
        if (failure)
            co_return failure;
    }
    while (!failure && !parser.is_done()) {
        Deadline deadline(connection, stall_limit);
        co_await http::async_read_some(connection->socket, connection->buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, failure));
    }
    co_return failure;
}

platform::Task<void> refuse_oversized(const std::shared_ptr<Connection>& connection,
                                      std::chrono::milliseconds write_limit) {
    http::response<http::string_body> response;
    response.result(http::status::payload_too_large);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Failed to buffer the request body: length limit exceeded";
    response.keep_alive(false);
    response.prepare_payload();
    boost::system::error_code ignored;
    Deadline deadline(connection, write_limit);
    co_await http::async_write(connection->socket, response,
                               asio::redirect_error(asio::use_awaitable, ignored));
}

platform::Task<void> drop_unread(const std::shared_ptr<Connection>& connection,
                                 const RequestParser& parser, std::chrono::milliseconds limit) {
    // What is left is the declared length less what came in with the head; a body in chunks, or
    // one whose length was refused, goes on until the client is done.
    std::uint64_t left = 4 * k_body_limit;
    auto declared = parser.is_header_done() ? parser.content_length_remaining() : boost::none;
    if (declared) {
        left = std::min<std::uint64_t>(left, *declared);
        left -= std::min<std::uint64_t>(left, connection->buffer.size());
    }
    boost::system::error_code failure;
    connection->socket.shutdown(tcp::socket::shutdown_send, failure);
    Deadline deadline(connection, limit);
    std::vector<char> sink(64 * 1024);
    std::uint64_t dropped = 0;
    while (!failure && dropped < left) {
        dropped += co_await connection->socket.async_read_some(
            asio::buffer(sink), asio::redirect_error(asio::use_awaitable, failure));
    }
}

void turn_away(tcp::socket& socket) {
    constexpr std::string_view k_sentence =
        "The local API has too many open connections. Try again in a moment.";
    const std::string answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        k_sentence.size(), k_sentence);
    // A fresh connection's send buffer takes these few bytes at once; a write that does not go
    // through leaves the client with the closed connection alone, which refuses it all the same.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(answer), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace talvoria::local_api::detail
