// The local API's HTTP side: the listener and its connections, the checks of each request, the
// route table, the hand-off to the page with its answer lines, and forwarding to an engine server.
//
// Every connection runs as one task on a strand of its own. While a request waits for the page or
// streams its answer, a second task of the same strand reads the connection, so that a client
// that hangs up is noticed at once (and the page told) even when no byte is due to it. Both tasks
// wait on one timer of the strand, which anything that has news for them cancels.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/local_api.hpp"
#include "local/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"

namespace talvoria::local_api {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ApiClock = std::chrono::steady_clock;
using ApiRequest = http::request<http::string_body>;

constexpr std::string_view k_log_target = "talvoria_lib::local_api";
// The most that waiting pieces are joined into before one write.
constexpr std::size_t k_batch_bytes = 64 * 1024;

std::shared_ptr<spdlog::logger> api_log() {
    return logging::logger(k_log_target);
}

// ---- waking a strand's task ---------------------------------------------------------------------

// One timer of a strand on which its waiting task sleeps; news from any thread cancels it.
class StrandWaker : public std::enable_shared_from_this<StrandWaker> {
public:
    explicit StrandWaker(asio::any_io_executor strand) : m_strand(strand), m_timer(strand) {}

    // From any thread. A wake that comes while nobody sleeps is lost, which is why every sleeper
    // looks at its state before sleeping, in the same turn of the strand.
    void wake() {
        asio::post(m_strand, [self = shared_from_this()] { self->m_timer.cancel(); });
    }
    // On the strand.
    void wake_here() { m_timer.cancel(); }

    // On the strand: until `deadline` or a wake.
    platform::Task<void> sleep_until(ApiClock::time_point deadline) {
        m_timer.expires_at(deadline);
        boost::system::error_code woken;
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

private:
    asio::any_io_executor m_strand;
    asio::steady_timer m_timer;
};

// An unbounded queue into a connection's task: any thread pushes, the strand's task takes.
template <typename T>
class Mailbox {
public:
    explicit Mailbox(std::shared_ptr<StrandWaker> waker) : m_waker(std::move(waker)) {}

    void push(T value) {
        bool taken = m_held.with([&](Held& held) {
            if (held.closed)
                return false;
            held.values.push_back(std::move(value));
            return true;
        });
        if (taken)
            m_waker->wake();
    }
    void close() {
        m_held.with([](Held& held) { held.closed = true; });
        m_waker->wake();
    }

    // Takes the first value only when `wanted` holds for it.
    template <typename Wanted>
    bool take_if(T& value, Wanted wanted) {
        return m_held.with([&](Held& held) {
            if (held.values.empty() || !wanted(held.values.front()))
                return false;
            value = std::move(held.values.front());
            held.values.pop_front();
            return true;
        });
    }

    enum class Took { Value, Closed, Nothing };
    Took take(T& value) {
        return m_held.with([&](Held& held) {
            if (!held.values.empty()) {
                value = std::move(held.values.front());
                held.values.pop_front();
                return Took::Value;
            }
            return held.closed ? Took::Closed : Took::Nothing;
        });
    }

private:
    struct Held {
        std::deque<T> values;
        bool closed = false;
    };
    std::shared_ptr<StrandWaker> m_waker;
    platform::Guarded<Held, platform::AfterFailure::GoOn> m_held;
};

// The sender kept in the pending map; the channel closes with it.
class ChannelSender final : public MsgSender {
public:
    explicit ChannelSender(std::shared_ptr<Mailbox<Msg>> mailbox) : m_mailbox(std::move(mailbox)) {}
    ~ChannelSender() override { m_mailbox->close(); }
    void send(Msg message) override { m_mailbox->push(std::move(message)); }

private:
    std::shared_ptr<Mailbox<Msg>> m_mailbox;
};

// What a forwarded request's engine sends, in order.
struct ForwardHead {
    int status = 0;
    std::string type;
};
struct ForwardPiece {
    std::string bytes;
};
using ForwardEvent = std::variant<ForwardHead, ForwardPiece, runtime::Forwarded>;

// ---- connections --------------------------------------------------------------------------------

class ApiServer;

struct Connection {
    Connection(tcp::socket accepted, asio::any_io_executor connection_strand)
        : strand(connection_strand),
          socket(std::move(accepted)),
          waker(std::make_shared<StrandWaker>(connection_strand)) {}

    asio::any_io_executor strand;
    tcp::socket socket;
    std::shared_ptr<StrandWaker> waker;
    boost::beast::flat_buffer buffer;
    // Set on the strand only.
    bool client_gone = false;
    bool watching = false;
    // Guarded by the server's mutex: waiting for a request, so a shutdown may end it.
    bool idle = false;
};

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

// Cancels what a connection waits for when a time limit runs out, unless it was let go first.
class Deadline {
public:
    Deadline(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit)
        : m_timer(connection->strand, limit) {
        // A wait that ran out just as the deadline was let go must not cancel what comes next.
        m_timer.async_wait([connection, live = m_live](boost::system::error_code failure) {
            if (failure || !*live)
                return;
            boost::system::error_code ignored;
            connection->socket.cancel(ignored);
        });
    }
    ~Deadline() {
        *m_live = false;
        m_timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
    asio::steady_timer m_timer;
};

using RequestParser = http::request_parser<http::string_body>;

// Whether the body is small enough to come in with the head, before the request is checked.
bool small_body(const RequestParser& parser) {
    auto length = parser.content_length();
    return length && *length <= k_unchecked_body_limit;
}

// Reads the rest of the request, first inviting a client that waits to be asked for its body
// (curl does for larger ones), which it then gets at once rather than after its own pause.
platform::Task<boost::system::error_code> read_body(Connection& connection, RequestParser& parser) {
    boost::system::error_code failure;
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && boost::beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        co_await http::async_write(connection.socket, go_on,
                                   asio::redirect_error(asio::use_awaitable, failure));
        if (failure)
            co_return failure;
    }
    co_await http::async_read(connection.socket, connection.buffer, parser,
                              asio::redirect_error(asio::use_awaitable, failure));
    co_return failure;
}

// The answer to a body over the limit.
platform::Task<void> refuse_oversized(Connection& connection) {
    http::response<http::string_body> response;
    response.result(http::status::payload_too_large);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Failed to buffer the request body: length limit exceeded";
    response.keep_alive(false);
    response.prepare_payload();
    boost::system::error_code ignored;
    co_await http::async_write(connection.socket, response,
                               asio::redirect_error(asio::use_awaitable, ignored));
}

// After an answer to a request whose body was left unread. Closing with unread bytes would reset
// the connection before the client reads the answer: the rest is read and dropped first, within
// a bound of bytes and of time, and nothing of it is kept.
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

// A connection past the cap is answered at once and closed, before anything of it is read.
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

// ---- the server ---------------------------------------------------------------------------------

class ApiServer final : public Running, public std::enable_shared_from_this<ApiServer> {
public:
    ApiServer(shell::AppHandle& app, LocalApi& api, tcp::acceptor acceptor, std::uint16_t port,
              bool cors)
        : app(app), api(api), port(port), cors(cors), m_acceptor(std::move(acceptor)) {}

    shell::AppHandle& app;
    LocalApi& api;
    const std::uint16_t port;
    const bool cors;

    void begin() {
        asio::co_spawn(m_acceptor.get_executor(), accept_loop(shared_from_this()), asio::detached);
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
        asio::post(m_acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->m_acceptor.close(ignored);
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
        return !m_accepting && m_connections.empty();
    }

    // Both hold the server alive while they run: the slot may have let it go already.
    static platform::Task<void> accept_loop(std::shared_ptr<ApiServer> self);
    static platform::Task<void> serve(std::shared_ptr<ApiServer> self,
                                      std::shared_ptr<Connection> connection);

    std::mutex m_mutex;  // not Guarded: it also covers each connection's `idle` flag
    bool m_stopping = false;
    bool m_accepting = true;
    std::map<Connection*, std::weak_ptr<Connection>> m_connections;
    tcp::acceptor m_acceptor;

    friend class RequestHandler;
};

// Removes the request from the pending map and tells the page, unless disarmed first.
class CancelGuard {
public:
    CancelGuard(shell::AppHandle& app, LocalApi& api, std::string id)
        : m_app(app), m_api(api), m_id(std::move(id)) {}
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    ~CancelGuard() { fire(); }

    // Removes the request and tells the page now, as the refusals that follow do before their
    // answer goes out.
    void fire() {
        if (!m_id)
            return;
        std::string id = std::move(*m_id);
        m_id.reset();
        end(m_api, id);
        try {
            m_app.emit("local-api-cancel", platform::Json(id));
        } catch (const std::exception&) {
            // The page cannot be told; it drops the request when its own wait ends.
        }
    }

    void disarm() { m_id.reset(); }

private:
    shell::AppHandle& m_app;
    LocalApi& m_api;
    std::optional<std::string> m_id;
};

struct Route {
    std::string_view path;
    http::verb method;
    std::string_view kind;
};

constexpr Route k_routes[] = {
    {"/v1/models", http::verb::get, "models"},
    {"/v1/chat/completions", http::verb::post, "chat"},
    {"/v1/messages", http::verb::post, "messages"},
    {"/api/v1/models", http::verb::get, "localModels"},
    {"/api/v1/models/load", http::verb::post, "load"},
    {"/api/v1/models/eject", http::verb::post, "eject"},
    {"/api/v1/assistant", http::verb::post, "assistant"},
    {"/api/v1/images", http::verb::post, "image"},
    {"/api/v1/videos", http::verb::post, "video"},
};

std::optional<std::string_view> header_of(const ApiRequest& request, http::field field) {
    auto found = request.find(field);
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> header_of(const ApiRequest& request, std::string_view name) {
    auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string> reason_or_error(std::uint16_t status) {
    if (status < 400)
        return std::nullopt;
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase.empty() || phrase == "<unknown-status>")
        return "error";
    return std::string(phrase);
}

template <typename Message>
void set_status(Message& message, std::uint16_t status) {
    message.result(status);
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase == "<unknown-status>")
        message.reason("Unknown");
}

// One request from the checks to the last byte of its answer.
class RequestHandler {
public:
    RequestHandler(ApiServer& server, std::shared_ptr<Connection> connection, RequestParser& parser)
        : m_server(server),
          m_connection(std::move(connection)),
          m_parser(parser),
          m_request(parser.get()) {}

    // Answers whether the connection may carry another request.
    platform::Task<bool> handle();

private:
    platform::Task<bool> route();
    platform::Task<bool> hand_off(std::string_view kind, platform::Json body);
    platform::Task<bool> stream_lines(CancelGuard& guard, Mailbox<Msg>& mailbox, const First& head);
    platform::Task<bool> forward(First order);

    void add_cors(http::fields& fields) const {
        if (!m_server.cors)
            return;
        fields.set(http::field::access_control_allow_origin, "*");
        fields.set(http::field::access_control_allow_headers,
                   "authorization, content-type, x-api-key, anthropic-version");
        fields.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    }

    void log_answer(std::uint16_t status) {
        LogEntry entry;
        entry.at = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, platform::system_clock().now_ms()));
        entry.method = std::string(m_request.method_string());
        entry.path = m_path;
        entry.model = m_model;
        entry.status = status;
        entry.ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ApiClock::now() - m_started)
                .count());
        entry.error = reason_or_error(status);
        record(m_server.api, std::move(entry));
    }

    platform::Task<bool> write_answer(Answer answer) {
        http::response<http::string_body> response;
        set_status(response, answer.status);
        response.version(m_request.version());
        if (!answer.content_type.empty())
            response.set(http::field::content_type, answer.content_type);
        add_cors(response.base());
        response.body() = answer.body;
        response.keep_alive(keeps_alive());
        response.prepare_payload();
        boost::system::error_code failure;
        co_await http::async_write(m_connection->socket, response,
                                   asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    // The head of a streamed answer; its pieces follow as chunks.
    platform::Task<bool> write_stream_head(std::uint16_t status, std::string_view type) {
        http::response<http::empty_body> response;
        set_status(response, status);
        response.version(m_request.version());
        response.set(http::field::content_type, type);
        response.set(http::field::cache_control, "no-cache");
        add_cors(response.base());
        response.keep_alive(keeps_alive());
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer(response);
        boost::system::error_code failure;
        co_await http::async_write_header(m_connection->socket, serializer,
                                          asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    platform::Task<bool> write_piece(std::string_view bytes) {
        // An empty chunk would end the body.
        if (bytes.empty())
            co_return true;
        boost::system::error_code failure;
        co_await asio::async_write(m_connection->socket,
                                   http::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                   asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    platform::Task<bool> write_last_piece() {
        boost::system::error_code failure;
        co_await asio::async_write(m_connection->socket, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    // An answer in one piece, logged first.
    platform::Task<bool> answer_whole(Answer answer) {
        log_answer(answer.status);
        auto stopping = stop_watching(*m_connection);
        co_await std::move(stopping);
        if (m_connection->client_gone)
            co_return false;
        auto writing = write_answer(answer);
        co_return co_await std::move(writing) && keeps_alive();
    }

    // Whether the connection may carry another request after this answer: not while the body
    // is still unread.
    bool keeps_alive() const { return m_request.keep_alive() && m_parser.is_done(); }

    ApiServer& m_server;
    std::shared_ptr<Connection> m_connection;
    RequestParser& m_parser;
    // The parser's message: the head, and the body once it is read.
    const ApiRequest& m_request;
    std::string m_path;
    bool m_anthropic = false;
    std::optional<std::string> m_model;
    ApiClock::time_point m_started{};
};

platform::Task<bool> RequestHandler::handle() {
    std::string_view target(m_request.target().data(), m_request.target().size());
    m_path = std::string(target.substr(0, target.find('?')));
    if (m_path.empty())
        m_path = "/";
    m_anthropic = m_path.starts_with("/v1/messages");

    if (!host_ok(header_of(m_request, http::field::host), m_server.port)) {
        auto writing = write_answer(
            error(m_anthropic, 403,
                  "This server only answers requests addressed to 127.0.0.1 or localhost.",
                  std::nullopt));
        co_return co_await std::move(writing) && keeps_alive();
    }
    if (header_of(m_request, http::field::origin) && !m_server.cors) {
        auto writing = write_answer(error(m_anthropic, 403,
                                          "Web pages can't use the local API. Turn on \"Browser "
                                          "pages\" in Settings → Local API to allow them.",
                                          std::nullopt));
        co_return co_await std::move(writing) && keeps_alive();
    }
    if (m_request.method() == http::verb::options) {
        auto writing = write_answer(Answer{204, {}, {}});
        co_return co_await std::move(writing) && keeps_alive();
    }

    m_started = ApiClock::now();
    // Only a body that came in with the head is read yet; a larger one is named once it is read.
    if (m_parser.is_done())
        m_model = named_model(m_request.body());
    auto routing = route();
    co_return co_await std::move(routing);
}

platform::Task<bool> RequestHandler::route() {
    if (m_path == "/health") {
        platform::Json health = platform::Json::object();
        health["apiVersion"] = 1;
        health["app"] = "Talvoria";
        health["ok"] = true;
        health["version"] = TALVORIA_VERSION;
        auto answering = answer_whole(json(200, health));
        co_return co_await std::move(answering);
    }

    // A key that cannot be read lets nobody in.
    auto key = m_server.api.key.with([](std::string& current) { return current; });
    if (!key.ok() || !key_ok(header_of(m_request, http::field::authorization),
                             header_of(m_request, "x-api-key"), *key)) {
        auto answering = answer_whole(
            error(m_anthropic, 401, "Missing or wrong API key. Copy it from Settings → Local API.",
                  "UNAUTHORIZED"));
        co_return co_await std::move(answering);
    }

    // The key passed: now the body, however large, is worth reading.
    if (!m_parser.is_done()) {
        auto reading = read_body(*m_connection, m_parser);
        boost::system::error_code failure = co_await std::move(reading);
        if (failure == http::error::body_limit) {
            auto refusing = refuse_oversized(*m_connection);
            co_await std::move(refusing);
            co_return false;
        }
        if (failure) {
            m_connection->client_gone = true;
            co_return false;
        }
        m_model = named_model(m_request.body());
    }

    const Route* found = nullptr;
    for (const auto& candidate : k_routes) {
        if (candidate.path == m_path)
            found = &candidate;
    }
    if (found == nullptr) {
        auto answering = answer_whole(error(
            m_anthropic, 404,
            "No such route. See /v1/models, /v1/chat/completions and /v1/messages.", "NOT_FOUND"));
        co_return co_await std::move(answering);
    }
    if (m_request.method() != found->method) {
        auto answering = answer_whole(error(m_anthropic, 405, "Method not allowed.", std::nullopt));
        co_return co_await std::move(answering);
    }

    platform::Json body;
    if (found->method == http::verb::post) {
        auto parsed = platform::parse_lenient(m_request.body());
        if (!parsed || !parsed->is_object()) {
            auto answering = answer_whole(
                error(m_anthropic, 400, "The request body must be a JSON object.", "BAD_REQUEST"));
            co_return co_await std::move(answering);
        }
        body = std::move(*parsed);
    }
    auto handing = hand_off(found->kind, std::move(body));
    co_return co_await std::move(handing);
}

platform::Task<bool> RequestHandler::hand_off(std::string_view kind, platform::Json body) {
    const std::string id = platform::random_id();
    auto mailbox = std::make_shared<Mailbox<Msg>>(m_connection->waker);
    m_server.api.pending.with(
        [&](PendingMap& pending) { pending[id] = std::make_shared<ChannelSender>(mailbox); });
    CancelGuard guard(m_server.app, m_server.api, id);
    start_watching(m_connection);

    platform::Json announced = platform::Json::object();
    announced["body"] = std::move(body);
    announced["id"] = id;
    announced["kind"] = kind;
    try {
        m_server.app.emit("local-api-request", std::move(announced));
    } catch (const std::exception&) {
        // Unannounced, the request runs into the wait for its first line.
    }

    Msg message;
    auto waiting = next_from(*m_connection, *mailbox, message, m_server.api.timing().first_line);
    Next next = co_await std::move(waiting);
    if (next == Next::ClientGone)
        co_return false;
    if (next == Next::TimedOut) {
        guard.fire();
        auto answering =
            answer_whole(error(m_anthropic, 504, "The app took too long to answer.", std::nullopt));
        co_return co_await std::move(answering);
    }
    if (next == Next::Closed) {
        guard.fire();
        auto answering = answer_whole(
            error(m_anthropic, 500, "The app ended the request without an answer.", std::nullopt));
        co_return co_await std::move(answering);
    }
    if (message.kind == Msg::Kind::Stopped) {
        guard.fire();
        auto answering =
            answer_whole(error(m_anthropic, 503, "The local API stopped.", std::nullopt));
        co_return co_await std::move(answering);
    }
    auto first = read_first(message.line);
    if (!first) {
        guard.fire();
        auto answering = answer_whole(
            error(m_anthropic, 500, "The app's answer wasn't understood.", std::nullopt));
        co_return co_await std::move(answering);
    }
    switch (first->kind) {
        case First::Kind::Json: {
            guard.disarm();
            auto answering = answer_whole(json(200, first->value));
            co_return co_await std::move(answering);
        }
        case First::Kind::Error: {
            guard.disarm();
            std::optional<std::string_view> code;
            if (first->code)
                code = *first->code;
            auto answering = answer_whole(error(m_anthropic, first->status, first->message, code));
            co_return co_await std::move(answering);
        }
        case First::Kind::Forward: {
            guard.disarm();
            auto forwarding = forward(std::move(*first));
            co_return co_await std::move(forwarding);
        }
        case First::Kind::Head:
            break;
    }
    auto streaming = stream_lines(guard, *mailbox, *first);
    co_return co_await std::move(streaming);
}

platform::Task<bool> RequestHandler::stream_lines(CancelGuard& guard, Mailbox<Msg>& mailbox,
                                                  const First& head) {
    const std::uint16_t status =
        head.status >= 100 && head.status <= 999 ? head.status : std::uint16_t{200};
    log_answer(status);
    auto heading = write_stream_head(status, head.type);
    if (!co_await std::move(heading))
        co_return false;

    std::optional<std::chrono::milliseconds> limit;
    if (head.type.find("ndjson") != std::string::npos)
        limit = m_server.api.timing().keep_alive;
    for (;;) {
        Msg message;
        auto waiting = next_from(*m_connection, mailbox, message, limit);
        Next next = co_await std::move(waiting);
        switch (next) {
            case Next::ClientGone:
                co_return false;
            case Next::TimedOut: {
                auto writing = write_piece("\n");
                if (!co_await std::move(writing))
                    co_return false;
                continue;
            }
            case Next::Closed: {
                guard.disarm();
                auto stopping = stop_watching(*m_connection);
                co_await std::move(stopping);
                auto ending = write_last_piece();
                co_return co_await std::move(ending) && keeps_alive() && !m_connection->client_gone;
            }
            case Next::Value:
                break;
        }
        // The server is stopping: the body breaks off, and the client sees it end early.
        if (message.kind == Msg::Kind::Stopped)
            co_return false;
        auto data = read_line(message.line);
        if (!data)
            continue;
        // Lines that arrived while the last piece was written go out together.
        Msg more;
        while (data->size() < k_batch_bytes && mailbox.take_if(more, [](const Msg& next) {
            return next.kind == Msg::Kind::Line;
        })) {
            if (auto more_data = read_line(more.line))
                *data += *more_data;
        }
        auto writing = write_piece(*data);
        if (!co_await std::move(writing))
            co_return false;
    }
}

platform::Task<bool> RequestHandler::forward(First order) {
    auto* engines = m_server.app.state().try_get<runtime::Runtime>();
    if (engines == nullptr) {
        auto answering =
            answer_whole(error(m_anthropic, 503, "That model isn't running.", "MODEL_STOPPED"));
        co_return co_await std::move(answering);
    }

    auto feed = std::make_shared<Mailbox<ForwardEvent>>(m_connection->waker);
    platform::http::CancelToken cancel;
    // However this answer ends, the engine's transfer ends with it.
    struct CancelTransfer {
        platform::http::CancelToken& token;
        ~CancelTransfer() { token.cancel(); }
    } cancel_transfer{cancel};

    runtime::ForwardSink sink;
    sink.head = [feed](int status, std::string type) {
        feed->push(ForwardHead{status, std::move(type)});
    };
    sink.piece = [feed](std::string_view bytes) { feed->push(ForwardPiece{std::string(bytes)}); };
    auto run = [](runtime::Runtime& engines, First order, platform::http::CancelToken cancel,
                  runtime::ForwardSink sink,
                  std::shared_ptr<Mailbox<ForwardEvent>> feed) -> platform::Task<void> {
        auto asking = engines.forward(std::move(order.role), std::move(order.path),
                                      std::move(order.body), cancel, std::move(sink));
        runtime::Forwarded outcome = co_await std::move(asking);
        feed->push(std::move(outcome));
        feed->close();
    };
    auto& tasks = platform::Runtime::of(co_await asio::this_coro::executor);
    tasks.spawn(run(*engines, std::move(order), cancel, std::move(sink), feed));

    bool headed = false;
    for (;;) {
        ForwardEvent event;
        auto waiting = next_from(*m_connection, *feed, event, std::nullopt);
        Next next = co_await std::move(waiting);
        if (next == Next::ClientGone)
            co_return false;
        if (next != Next::Value)
            co_return false;  // the task ended without an outcome: nothing sound to send
        if (auto* head = std::get_if<ForwardHead>(&event)) {
            headed = true;
            log_answer(static_cast<std::uint16_t>(head->status));
            auto heading = write_stream_head(static_cast<std::uint16_t>(head->status), head->type);
            if (!co_await std::move(heading))
                co_return false;
            continue;
        }
        if (auto* piece = std::get_if<ForwardPiece>(&event)) {
            // Pieces that arrived while the last one was written go out together.
            ForwardEvent more;
            while (piece->bytes.size() < k_batch_bytes &&
                   feed->take_if(more, [](const ForwardEvent& next) {
                       return std::holds_alternative<ForwardPiece>(next);
                   })) {
                piece->bytes += std::get<ForwardPiece>(more).bytes;
            }
            auto writing = write_piece(piece->bytes);
            if (!co_await std::move(writing))
                co_return false;
            continue;
        }
        const auto& outcome = std::get<runtime::Forwarded>(event);
        switch (outcome.end) {
            case runtime::Forwarded::End::Refused: {
                auto answering =
                    answer_whole(error(m_anthropic, 503, outcome.message, "MODEL_STOPPED"));
                co_return co_await std::move(answering);
            }
            case runtime::Forwarded::End::BrokeOff:
                co_return false;
            case runtime::Forwarded::End::Finished: {
                if (!headed)
                    co_return false;
                auto stopping = stop_watching(*m_connection);
                co_await std::move(stopping);
                auto ending = write_last_piece();
                co_return co_await std::move(ending) && keeps_alive() && !m_connection->client_gone;
            }
        }
    }
}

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
            if (!failure && !parser.is_done() && small_body(parser)) {
                auto reading = read_body(*connection, parser);
                failure = co_await std::move(reading);
            }
        }
        // A declared length over the limit is refused before anything else is looked at.
        if (failure == http::error::body_limit) {
            auto refusing = refuse_oversized(*connection);
            co_await std::move(refusing);
            auto dropping = drop_unread(connection, parser, head_limit);
            co_await std::move(dropping);
            break;
        }
        if (failure)
            break;
        RequestHandler handler(server, connection, parser);
        auto handling = handler.handle();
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
    std::lock_guard lock(server.m_mutex);
    server.m_connections.erase(connection.get());
}

platform::Task<void> ApiServer::accept_loop(std::shared_ptr<ApiServer> self) {
    auto& server = *self;
    auto& tasks = platform::Runtime::of(server.m_acceptor.get_executor());
    for (;;) {
        auto strand = tasks.strand();
        boost::system::error_code failure;
        tcp::socket socket = co_await server.m_acceptor.async_accept(
            strand, asio::redirect_error(asio::use_awaitable, failure));
        {
            std::lock_guard lock(server.m_mutex);
            if (server.m_stopping)
                break;
        }
        if (failure) {
            if (failure == asio::error::operation_aborted || !server.m_acceptor.is_open())
                break;
            // Out of descriptors, most likely: wait a moment instead of spinning.
            asio::steady_timer pause(server.m_acceptor.get_executor(),
                                     std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, failure));
            continue;
        }
        // Past the cap a caller is refused at once rather than left waiting, and the connections
        // held stay few enough for descriptors to be left for the rest of the application. Only
        // this loop adds connections, so the count cannot grow between the look and the add.
        bool full = false;
        {
            std::lock_guard lock(server.m_mutex);
            full = server.m_connections.size() >= server.api.limits().connections;
        }
        if (full) {
            turn_away(socket);
            continue;
        }
        socket.set_option(tcp::no_delay(true), failure);
        auto connection = std::make_shared<Connection>(std::move(socket), strand);
        {
            std::lock_guard lock(server.m_mutex);
            server.m_connections.emplace(connection.get(), connection);
        }
        asio::co_spawn(strand, serve(self, connection), asio::detached);
    }
    std::lock_guard lock(server.m_mutex);
    server.m_accepting = false;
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

    // 3. and 4. The listener, and the port it got.
    tcp::acceptor acceptor(tasks.strand());
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code failure;
    acceptor.open(endpoint.protocol(), failure);
    if (!failure)
        acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure)
        acceptor.bind(endpoint, failure);
    if (!failure)
        acceptor.listen(asio::socket_base::max_listen_connections, failure);
    if (failure == asio::error::address_in_use) {
        co_return Error(
            fmt::format("Port {} is busy: another program uses it. Pick another port.", port));
    }
    if (failure) {
        co_return Error(fmt::format("The local API couldn't start: {} (os error {})",
                                    failure.message(), failure.value()));
    }
    const std::uint16_t bound = acceptor.local_endpoint(failure).port();

    // 5. and 6. The server, in its slot.
    auto server = std::make_shared<ApiServer>(app, api, std::move(acceptor), bound, cors);
    auto placed = api.running.with([&](std::shared_ptr<Running>& slot) { slot = server; });
    if (!placed.ok()) {
        co_return placed.error();
    }
    server->begin();

    // 7. Programs find the port through the discovery file.
    if (auto written = write_discovery(app, bound); !written.ok())
        api_log()->warn("local API: discovery file not written: {}", written.error().message);
    co_return bound;
}

}  // namespace talvoria::local_api
