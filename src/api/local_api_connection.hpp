#pragma once

// One connection of the local API's server: what its strand keeps, the reads that watch for the
// client hanging up, and the reads and answers around a request before its handler runs. Shared
// by the local API server's pieces only.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/local_api_mailbox.hpp"
#include "platform/listener.hpp"

namespace talvoria::local_api::detail {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The accepted connection (its socket, strand and seat) with what the local API keeps beside it.
struct Connection : platform::Connection<tcp> {
    Connection(tcp::socket accepted, asio::any_io_executor connection_strand)
        : platform::Connection<tcp>(std::move(accepted), connection_strand),
          waker(std::make_shared<StrandWaker>(connection_strand)) {}

    std::shared_ptr<StrandWaker> waker;
    boost::beast::flat_buffer buffer;
    // Set on the strand only.
    bool client_gone = false;
    bool watching = false;
    // Guarded by the server's mutex: waiting for a request, so a shutdown may end it.
    bool idle = false;
    // Set on the strand once a request's key passed. A connection that has not shown the key gets
    // one answer and is closed, so that it holds its seat no longer than the time limits of one
    // request allow.
    bool proven = false;
};

// Reads the connection while an answer is being prepared or streamed, until `stop_watching`.
void start_watching(const std::shared_ptr<Connection>& connection);
platform::Task<void> stop_watching(Connection& connection);

// Cancels what a connection waits for when a time limit runs out, unless it was let go first.
using platform::Deadline;

using RequestParser = http::request_parser<http::string_body>;

// Whether the body is small enough to come in with the head, before the request is checked.
bool small_body(const RequestParser& parser);

// Reads the rest of the request, first inviting a client that waits to be asked for its body
// (curl does for larger ones), which it then gets at once rather than after its own pause. Each
// piece of the body must come within `stall_limit` of the one before, as each piece of an answer
// must be taken: a client that stops sending loses the connection, however long its body.
platform::Task<boost::system::error_code> read_body(const std::shared_ptr<Connection>& connection,
                                                    RequestParser& parser,
                                                    std::chrono::milliseconds stall_limit);

// The answer to a body over the limit.
platform::Task<void> refuse_oversized(const std::shared_ptr<Connection>& connection,
                                      std::chrono::milliseconds write_limit);

// After an answer to a request whose body was left unread. Closing with unread bytes would reset
// the connection before the client reads the answer: the rest is read and dropped first, within
// a bound of bytes and of time, and nothing of it is kept.
platform::Task<void> drop_unread(const std::shared_ptr<Connection>& connection,
                                 const RequestParser& parser, std::chrono::milliseconds limit);

// A connection past the cap is answered at once and closed, before anything of it is read.
void turn_away(tcp::socket& socket);

enum class Next { Value, Closed, TimedOut, ClientGone };

// The next value of `mailbox`, waiting at most `limit` (none: without limit).
template <typename T>
platform::Task<Next> next_from(Connection& connection, Mailbox<T>& mailbox, T& value,
                               std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = limit ? ApiClock::now() + *limit : ApiClock::time_point::max();
    for (;;) {
        switch (mailbox.take(value)) {
            case Mailbox<T>::Took::Value:
                co_return Next::Value;
            case Mailbox<T>::Took::Closed:
                co_return Next::Closed;
            case Mailbox<T>::Took::Nothing:
                break;
        }
        if (connection.client_gone)
            co_return Next::ClientGone;
        if (ApiClock::now() >= deadline)
            co_return Next::TimedOut;
        co_await connection.waker->sleep_until(deadline);
    }
}

}  // namespace talvoria::local_api::detail
