/*
 * Takes one request from its parsed head to the last byte of its answer, and reports whether the
 * connection may carry another. The checks come first: host, origin, OPTIONS, key, body, route. A
 * request that passes them is entered in the pending map and announced to the page, and the first
 * line sent back decides the answer: one JSON value, an error, a stream of lines, or an order to
 * forward to a local engine. Both streamed forms are fed through a mailbox tied to the
 * connection's waker, so news and a client hanging up end the same wait.
 */
#include "api/local_api_requests.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "local/runtime.hpp"
#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace talvoria::local_api::detail {

namespace {

using ApiRequest = http::request<http::string_body>;

// The most that waiting pieces are joined into before one write.
constexpr std::size_t k_batch_bytes = 64 * 1024;

// What a forwarded request's engine sends, in order.
struct ForwardHead {
    int status = 0;
    std::string type;
};
// Owns its bytes: the engine's sink gets only a view, and the piece is read later, on the
// connection's strand.
struct ForwardPiece {
    std::string bytes;
};
using ForwardEvent = std::variant<ForwardHead, ForwardPiece, runtime::Forwarded>;

// Removes the request from the pending map and tells the page, unless disarmed first.
class CancelGuard {
public:
    // Armed from the start: any exit that neither fires nor disarms it ends the request. It keeps
    // references, so the app and the API must outlive it.
    CancelGuard(shell::AppHandle& app, LocalApi& api, std::string id)
        : m_app(app), m_api(api), m_id(std::move(id)) {}
    // A copy would end the same request twice.
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    ~CancelGuard() { fire(); }

    // Removes the request and tells the page now, as the refusals that follow do before their
    // answer goes out.
    void fire() {
        // Already fired or disarmed, as when the destructor runs after an explicit `fire`.
        if (!m_id)
            return;
        // Moving the string out leaves the optional engaged, so it is also reset. Otherwise the
        // destructor would fire again with whatever the move left in it.
        std::string id = std::move(*m_id);
        m_id.reset();
        end(m_api, id);
        // This also runs from the destructor, where an escaping exception would end the program.
        try {
            m_app.emit("local-api-cancel", platform::Json(id));
        } catch (const std::exception&) {
            // The page cannot be told; it drops the request when its own wait ends.
        }
    }

    // For the exits after which the page has nothing left to cancel.
    void disarm() { m_id.reset(); }

private:
    shell::AppHandle& m_app;
    LocalApi& m_api;
    // Empty once fired or disarmed.
    std::optional<std::string> m_id;
};

// `kind` is the word the page is given for the request. The method is compared only after the path
// has matched, so a known path with the wrong method gets 405 and not 404.
struct Route {
    std::string_view path;
    http::verb method;
    std::string_view kind;
};

// Paths are compared whole, with the query already cut off: "/v1/models?limit=5" finds its row,
// "/v1/models/" finds none. The search in `route` keeps the last match, so a second row for the
// same path would hide the first.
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

// The view points into the request's own fields and is good only as long as they are. A header
// that is present but empty gives an empty view, not none.
std::optional<std::string_view> header_of(const ApiRequest& request, http::field field) {
    auto found = request.find(field);
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// The same for a header given by its text, matched without regard to case.
std::optional<std::string_view> header_of(const ApiRequest& request, std::string_view name) {
    auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// The log's error text: none below 400, otherwise the standard phrase, so 404 gives "Not Found". A
// code Beast has no phrase for, such as 477, gives "error".
std::optional<std::string> reason_or_error(std::uint16_t status) {
    if (status < 400)
        return std::nullopt;
    auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase.empty() || phrase == "<unknown-status>")
        return "error";
    return std::string(phrase);
}

// For a code it does not know, Beast's phrase is the placeholder "<unknown-status>", which would
// go out in the status line; "Unknown" is sent in its place.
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
    // `m_request` refers into the parser, so the caller must keep the parser alive and in place
    // until `handle` has ended.
    RequestHandler(ApiServer& server, std::shared_ptr<Connection> connection, RequestParser& parser)
        : m_server(server),
          m_connection(std::move(connection)),
          m_parser(parser),
          m_request(parser.get()) {}

    // Answers whether the connection may carry another request.
    platform::Task<bool> handle();

private:
    // Each of these steps returns the final word on keeping the connection, which is passed up
    // unchanged to `handle`.
    platform::Task<bool> route();
    platform::Task<bool> hand_off(std::string_view kind, platform::Json body);
    platform::Task<bool> stream_lines(CancelGuard& guard, Mailbox<Msg>& mailbox, const First& head);
    platform::Task<bool> forward(First order);

    // A browser hands an answer to a page of another origin only with these headers. Of the listed
    // request headers, the key and version ones make it ask first with OPTIONS, and one missing
    // from the list would make it drop the call.
    void add_cors(http::fields& fields) const {
        if (!m_server.cors)
            return;
        fields.set(http::field::access_control_allow_origin, "*");
        fields.set(http::field::access_control_allow_headers,
                   "authorization, content-type, x-api-key, anthropic-version");
        fields.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    }

    // Needs `m_started`, which `handle` sets only after the host, origin and OPTIONS checks;
    // answers given before that are not logged. It runs before anything is written, so `ms` is the
    // time until the answer began, not the length of a stream.
    void log_answer(std::uint16_t status) {
        LogEntry entry;
        // A negative clock reading is held at 0, since the cast to unsigned would turn it into a
        // huge number.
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

    // Neither logs nor stops the watcher. `handle` calls it directly for its early answers, when
    // no watcher is running yet; later answers go through `answer_whole`.
    platform::Task<bool> write_answer(Answer answer) {
        http::response<http::string_body> response;
        set_status(response, answer.status);
        // Set before `keep_alive` below: HTTP/1.1 stays open by default and 1.0 closes, so the
        // version decides which Connection header is needed.
        response.version(m_request.version());
        if (!answer.content_type.empty())
            response.set(http::field::content_type, answer.content_type);
        add_cors(response.base());
        response.body() = answer.body;
        response.keep_alive(keeps_alive());
        response.prepare_payload();
        boost::system::error_code failure;
        // Kept in a named variable so that the limit lasts until the write is through; a temporary
        // would be gone before the write began.
        Deadline deadline = writing_time();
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
        // The length is not known in advance, so the end of the body is marked by the closing
        // chunk from `write_last_piece`.
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer(response);
        boost::system::error_code failure;
        Deadline deadline = writing_time();
        // Stops after the head. Writing the whole message would also send the closing chunk of its
        // empty body, and the answer would be over before its first piece.
        co_await http::async_write_header(m_connection->socket, serializer,
                                          asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    // Sends the bytes as one chunk without copying them, so the caller must keep them alive until
    // this task has ended.
    platform::Task<bool> write_piece(std::string_view bytes) {
        // An empty chunk would end the body.
        if (bytes.empty())
            co_return true;
        boost::system::error_code failure;
        Deadline deadline = writing_time();
        co_await asio::async_write(m_connection->socket,
                                   http::make_chunk(asio::buffer(bytes.data(), bytes.size())),
                                   asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    // Sent only when the source ended properly. Without this chunk the client can tell that the
    // body was cut short.
    platform::Task<bool> write_last_piece() {
        boost::system::error_code failure;
        Deadline deadline = writing_time();
        co_await asio::async_write(m_connection->socket, http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, failure));
        co_return !failure;
    }

    // The time the caller has to take one write: one that does not read loses the connection.
    Deadline writing_time() const { return Deadline(m_connection, m_server.api.timing().write); }

    // An answer in one piece, logged first.
    platform::Task<bool> answer_whole(Answer answer) {
        // Logged even when the client turns out to be gone and nothing is written.
        log_answer(answer.status);
        // The watcher reads into the same buffer the next request is parsed from, so it has to be
        // finished before the connection is handed back. Bytes it has already taken in stay in
        // that buffer.
        auto stopping = stop_watching(*m_connection);
        co_await std::move(stopping);
        // Looked at after the stop, because the watcher can find the end of the connection right
        // up to then.
        if (m_connection->client_gone)
            co_return false;
        auto writing = write_answer(answer);
        co_return co_await std::move(writing) && keeps_alive();
    }

    // Whether the connection may carry another request after this answer: not while the body
    // is still unread, nor for a caller that has not shown the key.
    bool keeps_alive() const {
        // The unread rest of a body would otherwise be parsed as the start of the next request.
        return m_request.keep_alive() && m_parser.is_done() && m_connection->proven;
    }

    ApiServer& m_server;
    std::shared_ptr<Connection> m_connection;
    RequestParser& m_parser;
    // The parser's message: the head, and the body once it is read.
    const ApiRequest& m_request;
    // The target without its query, used for the routes and the log.
    std::string m_path;
    bool m_anthropic = false;
    // Stays empty in the log for a request answered before its body was read.
    std::optional<std::string> m_model;
    ApiClock::time_point m_started{};
};

// Makes the checks that need neither key nor body, then leaves the rest to `route`.
platform::Task<bool> RequestHandler::handle() {
    std::string_view target(m_request.target().data(), m_request.target().size());
    // Without a '?', `find` gives npos and `substr` takes the whole target.
    m_path = std::string(target.substr(0, target.find('?')));
    if (m_path.empty())
        m_path = "/";
    // A prefix test, so an unknown path such as "/v1/messages/batches" gets its 404 with the same
    // flag as the route itself.
    m_anthropic = m_path.starts_with("/v1/messages");

    if (!host_ok(header_of(m_request, http::field::host), m_server.port)) {
        auto writing = write_answer(
            error(m_anthropic, 403,
                  "This server only answers requests addressed to 127.0.0.1 or localhost.",
                  std::nullopt));
        // This can still be true: `proven` belongs to the connection, and an earlier request on it
        // may have shown the key.
        co_return co_await std::move(writing) && keeps_alive();
    }
    // Browsers add Origin to cross-origin calls, so its presence alone is enough here, whatever
    // its value.
    if (header_of(m_request, http::field::origin) && !m_server.cors) {
        auto writing = write_answer(error(m_anthropic, 403,
                                          "Web pages can't use the local API. Turn on \"Browser "
                                          "pages\" in Settings → Local API to allow them.",
                                          std::nullopt));
        co_return co_await std::move(writing) && keeps_alive();
    }
    // A browser's preflight carries no key, so it has to be answered ahead of the key check.
    // `write_answer` adds the headers it asks about.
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

// The order matters. The key is judged before /health so that a keyed poll can keep its
// connection, and before the rest of the body is read, so a caller without it cannot have a large
// one buffered. Unknown routes and wrong methods are refused after the body is in, since an unread
// body would cost the connection.
platform::Task<bool> RequestHandler::route() {
    // A key that cannot be read lets nobody in.
    auto key = m_server.api.key.with([](std::string& current) { return current; });
    // `key.ok()` comes first so that `*key` is not touched when there is no key to read.
    const bool keyed = key.ok() && key_ok(header_of(m_request, http::field::authorization),
                                          header_of(m_request, "x-api-key"), *key);
    if (keyed) {
        // The caller has proved itself, whatever it asks: its connection is kept for its next
        // request (a caller polling /health with the key keeps one connection), and its body,
        // however large, is worth reading.
        m_connection->seat->prove();
        // Bears only on keeping the connection: each later request still has to show the key
        // itself.
        m_connection->proven = true;
    }

    // Answers any method, with or without the key; without it the connection closes afterwards.
    if (m_path == "/health") {
        platform::Json health = platform::Json::object();
        health["apiVersion"] = 1;
        health["app"] = "Talvoria";
        health["ok"] = true;
        health["version"] = TALVORIA_VERSION;
        auto answering = answer_whole(json(200, health));
        co_return co_await std::move(answering);
    }

    if (!keyed) {
        auto answering = answer_whole(
            error(m_anthropic, 401, "Missing or wrong API key. Copy it from Settings → Local API.",
                  "UNAUTHORIZED"));
        co_return co_await std::move(answering);
    }

    if (!m_parser.is_done()) {
        auto reading = read_body(m_connection, m_parser, m_server.api.timing().write);
        boost::system::error_code failure = co_await std::move(reading);
        // This refusal bypasses `answer_whole`, so it is not logged. The rest of the body is still
        // unread, which rules out another request.
        if (failure == http::error::body_limit) {
            auto refusing = refuse_oversized(m_connection, m_server.api.timing().write);
            co_await std::move(refusing);
            co_return false;
        }
        if (failure) {
            // No watcher runs yet to notice this, so the mark is set by hand.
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

    // Stays at its default for a GET route; a body sent with one is not passed on.
    platform::Json body;
    if (found->method == http::verb::post) {
        auto parsed = platform::parse_lenient(m_request.body());
        // Valid JSON that is not an object, such as `[1]`, is refused as well.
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

// Enters the request in the pending map before announcing it: the page may answer at once, and a
// line for an id not yet in the map would find no mailbox.
platform::Task<bool> RequestHandler::hand_off(std::string_view kind, platform::Json body) {
    const std::string id = platform::random_id();
    auto mailbox = std::make_shared<Mailbox<Msg>>(m_connection->waker);
    m_server.api.pending.with(
        [&](PendingMap& pending) { pending[id] = std::make_shared<ChannelSender>(mailbox); });
    CancelGuard guard(m_server.app, m_server.api, id);
    // Started only now that the body is in, because the watcher reads the same socket and buffer
    // as `read_body`.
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
    // The guard's destructor takes the request out and tells the page; nothing is logged, as no
    // answer began.
    if (next == Next::ClientGone)
        co_return false;
    if (next == Next::TimedOut) {
        guard.fire();
        auto answering =
            answer_whole(error(m_anthropic, 504, "The app took too long to answer.", std::nullopt));
        co_return co_await std::move(answering);
    }
    // The sender was destroyed before any line came. Queued values are handed out ahead of the
    // close, so no line is lost here.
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
    // The first three kinds leave the page nothing to cancel, so they disarm the guard. After a
    // head the page still has lines to send, and the guard stays armed into `stream_lines`.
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

// Passes the page's lines on as chunks until its sender is gone. The guard lives in `hand_off`, so
// returning without disarming it cancels the request on the page.
platform::Task<bool> RequestHandler::stream_lines(CancelGuard& guard, Mailbox<Msg>& mailbox,
                                                  const First& head) {
    // Anything but three digits, say 0 or 1200, becomes 200; Beast throws on a code above 999.
    const std::uint16_t status =
        head.status >= 100 && head.status <= 999 ? head.status : std::uint16_t{200};
    log_answer(status);
    auto heading = write_stream_head(status, head.type);
    if (!co_await std::move(heading))
        co_return false;

    std::optional<std::chrono::milliseconds> limit;
    // Only ndjson gets a limit: when no line comes within it, a bare newline is written, which
    // such readers commonly skip between records. The write also shows whether the client still
    // takes data. Other types wait without limit.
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
                // Only the sender closes this mailbox, when it is destroyed, so the pending entry
                // is already gone.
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
        // A line that yields no data is skipped and the stream goes on.
        if (!data)
            continue;
        // Lines that arrived while the last piece was written go out together.
        Msg more;
        // Only lines are taken, so a stop stays at the front for the next turn. The size is
        // checked before each take, so a batch can exceed 64 KiB by its last line: at 60 KiB, one
        // of 10 KiB still joins.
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

// Runs the engine's transfer as a task of its own, which pushes head, pieces and outcome into a
// feed, while this one takes them and writes to the client.
platform::Task<bool> RequestHandler::forward(First order) {
    auto* engines = m_server.app.state().try_get<runtime::Runtime>();
    if (engines == nullptr) {
        auto answering =
            answer_whole(error(m_anthropic, 503, "That model isn't running.", "MODEL_STOPPED"));
        co_return co_await std::move(answering);
    }

    // Shared, because the transfer's task can outlive this frame when the client leaves early.
    auto feed = std::make_shared<Mailbox<ForwardEvent>>(m_connection->waker);
    platform::http::CancelToken cancel;
    // However this answer ends, the engine's transfer ends with it.
    struct CancelTransfer {
        // Declared after the token, so it is destroyed first and the reference is still good when
        // it cancels.
        platform::http::CancelToken& token;
        ~CancelTransfer() { token.cancel(); }
    } cancel_transfer{cancel};

    runtime::ForwardSink sink;
    sink.head = [feed](int status, std::string type) {
        feed->push(ForwardHead{status, std::move(type)});
    };
    sink.piece = [feed](std::string_view bytes) { feed->push(ForwardPiece{std::string(bytes)}); };
    // Captures nothing and takes all it needs as parameters, which are kept in the coroutine's own
    // frame. Captures would live in the lambda object, which is gone once `forward` returns. The
    // engines are passed by reference and must outlive the task.
    auto run = [](runtime::Runtime& engines, First order, platform::http::CancelToken cancel,
                  runtime::ForwardSink sink,
                  std::shared_ptr<Mailbox<ForwardEvent>> feed) -> platform::Task<void> {
        auto asking = engines.forward(std::move(order.role), std::move(order.path),
                                      std::move(order.body), cancel, std::move(sink));
        runtime::Forwarded outcome = co_await std::move(asking);
        // Pushed before the close, as a closed mailbox drops what is pushed into it.
        feed->push(std::move(outcome));
        feed->close();
    };
    auto& tasks = platform::Runtime::of(co_await asio::this_coro::executor);
    tasks.spawn(run(*engines, std::move(order), cancel, std::move(sink), feed));

    // Whether a head went out, without which there is no chunked body to end.
    bool headed = false;
    for (;;) {
        ForwardEvent event;
        // No limit: the wait ends with news from the engine or with the client leaving.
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
            // Bounded as in `stream_lines`; an outcome at the front ends the batch and is handled
            // on the next turn.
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
            // Relies on a refusal coming without a head before it, since a full answer with its
            // own status line is written here.
            case runtime::Forwarded::End::Refused: {
                auto answering =
                    answer_whole(error(m_anthropic, 503, outcome.message, "MODEL_STOPPED"));
                co_return co_await std::move(answering);
            }
            // No closing chunk is sent, so the client sees a body cut short and does not take it
            // for a complete answer.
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

}  // namespace

// The handler lives in this coroutine's frame and so lasts as long as the task it awaits. `server`
// and `parser` are only referred to, and must outlive that task too.
platform::Task<bool> handle_request(ApiServer& server, std::shared_ptr<Connection> connection,
                                    RequestParser& parser) {
    RequestHandler handler(server, std::move(connection), parser);
    auto handling = handler.handle();
    co_return co_await std::move(handling);
}

}  // namespace talvoria::local_api::detail
