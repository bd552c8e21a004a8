#include "connectors/oauth.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/app_id.hpp"
#include "platform/async.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "platform/web_url.hpp"

namespace talvoria::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view k_product = "Talvoria";
// The largest piece read from a browser at once.
constexpr std::size_t k_head_piece = 1024;

// The product mark on its 512 × 512 grid, as the window shows it.
constexpr std::string_view k_product_mark =
    R"(<svg class=mark viewBox="0 0 512 512" width=22 height=22 aria-hidden=true>)"
    R"(<rect width=512 height=512 rx=90 fill="#1A1E20" />)"
    R"(<path fill="#FFF" fill-rule=evenodd d="M256 54 L430 155 L430 358 L256 459 L82 358 L82 155 Z )"
    R"(M256 112 L132 184 L132 329 L256 401 L380 329 L380 184 Z" />)"
    R"(<path fill="#FFF" d="M236 172 H276 V340 H236 Z M196 172 H316 V206 H196 Z" /></svg>)";

constexpr std::string_view k_ok_icon = R"(<circle cx=12 cy=12 r=10 /><path d="m9 12 2 2 4-4" />)";
constexpr std::string_view k_bad_icon =
    R"(<circle cx=12 cy=12 r=10 /><path d="M12 8v4M12 16h.01" />)";

constexpr std::string_view k_page_style = R"(<style>
:root{--bg:#262626;--card:#303030;--line:#404040;--text:#f5f5f5;--muted:#a3a3a3;--accent:#7c3aed;--ok:#22c55e;--bad:#f59e0b}
@media (prefers-color-scheme:light){:root{--bg:#f5f5f5;--card:#fff;--line:#e5e5e5;--text:#171717;--muted:#525252;--ok:#16a34a;--bad:#d97706}}
*{box-sizing:border-box}
html,body{height:100%;margin:0}
body{display:grid;place-items:center;min-height:100vh;padding:24px;background:var(--bg);color:var(--text);font:15px/1.5 system-ui,sans-serif}
main{width:100%;max-width:26rem;background:var(--card);border:1px solid var(--line);border-radius:16px;padding:32px 28px 28px;text-align:center;box-shadow:0 10px 30px rgba(0,0,0,.18)}
.brand{display:flex;align-items:center;justify-content:center;gap:8px;margin-bottom:24px;color:var(--muted);font-size:13px;font-weight:600}
.mark{border-radius:5px}
.icon{width:56px;height:56px;fill:none;stroke-width:2;stroke-linecap:round;stroke-linejoin:round}
.ok .icon{stroke:var(--ok)}
.bad .icon{stroke:var(--bad)}
h1{font-size:22px;margin:12px 0 8px}
p{color:var(--muted);margin:8px 0}
.chip{display:inline-block;padding:2px 12px;border-radius:999px;background:color-mix(in srgb,var(--accent) 18%,transparent);color:var(--text);font-weight:600}
.button{display:inline-block;margin-top:24px;padding:10px 20px;border-radius:999px;background:var(--accent);color:#fff;font-weight:600;text-decoration:none}
.button:hover{filter:brightness(1.12)}
.button:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
.close{font-size:13px;margin-top:14px}
</style>)";

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char character : text) {
        switch (character) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += character;
        }
    }
    return out;
}

// Writes every byte, then shuts the writing side down; a browser that has gone is no error.
platform::Task<void> write_and_finish(BrowserConnection& connection, std::string bytes);

}  // namespace

// ---- pieces of a request ------------------------------------------------------------------------

std::string random_token() {
    return platform::base64url_encode(platform::random_bytes(32));
}

std::optional<std::string> request_target(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!platform::is_valid_utf8(line))
        return std::nullopt;
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t space = line.find(' ');
        parts.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
    }
    if (parts.size() != 3 || parts[0] != "GET" || !parts[2].starts_with("HTTP/1.") ||
        !parts[1].starts_with('/'))
        return std::nullopt;
    return std::string(parts[1]);
}

std::optional<platform::FormFields> callback_query(std::string_view target) {
    auto parsed = platform::parse_web_url(fmt::format("http://127.0.0.1{}", target));
    if (!parsed || parsed->pathname() != "/callback" || parsed->fragment)
        return std::nullopt;

    // Read as a browser's form decoder reads a query: "+" is a blank, escapes become bytes, and
    // an escape that is not one stays as written.
    platform::FormFields pairs;
    std::set<std::string, std::less<>> keys;
    const std::string query = parsed->query.value_or("");
    for (const platform::QueryPiece& piece : platform::split_query(query)) {
        auto decode = [](std::string_view text) {
            std::string spaced(text);
            std::ranges::replace(spaced, '+', ' ');
            return platform::percent_decode_lossy(spaced);
        };
        std::string key = decode(piece.key);
        if (!keys.insert(key).second)
            return std::nullopt;
        pairs.emplace_back(std::move(key), decode(piece.value));
    }
    return pairs;
}

// ---- the result page ----------------------------------------------------------------------------

std::string page_html(const Page& page) {
    const std::string title = escape_html(page.title);
    const std::string product = escape_html(k_product);
    std::string chip;
    if (page.login)
        chip = fmt::format("<p class=chip>@{}</p>", escape_html(*page.login));
    std::string hint;
    if (!page.ok)
        hint =
            fmt::format("<p class=hint>Try again from Settings → Connectors in {}.</p>", product);

    std::string html =
        "<!doctype html><html lang=en><meta charset=utf-8>"
        "<meta name=viewport content=\"width=device-width,initial-scale=1\">"
        "<meta name=color-scheme content=\"dark light\">";
    html += fmt::format("<title>{} · {}</title>", title, product);
    html += k_page_style;
    html += fmt::format("<main class={}>", page.ok ? "ok" : "bad");
    html += fmt::format("<div class=brand>{}<span>{}</span></div>", k_product_mark, product);
    html += fmt::format("<svg class=icon viewBox=\"0 0 24 24\" aria-hidden=true>{}</svg>",
                        page.ok ? k_ok_icon : k_bad_icon);
    html += fmt::format("<h1>{}</h1>{}<p>{}</p>{}", title, chip, escape_html(page.message), hint);
    html +=
        fmt::format("<a class=button href=\"{}://open\">Back to {}</a>", link_scheme(), product);
    html += "<p class=close>You can close this tab.</p></main></html>\n";
    return html;
}

// ---- one connection -----------------------------------------------------------------------------

// The accepted connection, with its seat, which stays with it wherever the connection goes (to
// the waiting flow, for one).
struct BrowserConnection::Socket {
    std::shared_ptr<platform::Connection<tcp>> connection;
};

BrowserConnection::BrowserConnection(std::unique_ptr<Socket> socket)
    : m_socket(std::move(socket)) {}
BrowserConnection::BrowserConnection(BrowserConnection&&) noexcept = default;
BrowserConnection& BrowserConnection::operator=(BrowserConnection&&) noexcept = default;
BrowserConnection::~BrowserConnection() = default;

platform::Task<std::optional<std::string>> read_head(BrowserConnection& connection) {
    tcp::socket& socket = connection.socket().connection->socket;
    std::string buffer;
    std::array<char, k_head_piece> piece{};
    for (;;) {
        if (buffer.size() >= k_head_limit)
            co_return std::nullopt;
        error_code error;
        std::size_t count = co_await socket.async_read_some(
            asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
        if (error || count == 0)
            co_return std::nullopt;
        buffer.append(piece.data(), count);
        if (buffer.size() > 3 && buffer.find("\r\n\r\n") != std::string::npos)
            co_return buffer;
    }
}

namespace {

// Runs on the connection's own strand, whichever task answers it, since its deadline's timer and
// every operation on its socket belong there.
platform::Task<void> write_on_strand(std::shared_ptr<platform::Connection<tcp>> connection,
                                     std::string bytes) {
    error_code error;
    {
        // A browser that does not take the answer loses the connection.
        platform::Deadline deadline(connection, k_write_time_limit);
        co_await asio::async_write(connection->socket, asio::buffer(bytes),
                                   asio::redirect_error(asio::use_awaitable, error));
    }
    // The browser may have gone already; there is nobody left to tell.
    connection->socket.shutdown(tcp::socket::shutdown_send, error);
}

platform::Task<void> write_and_finish(BrowserConnection& connection, std::string bytes) {
    std::shared_ptr<platform::Connection<tcp>> held = connection.socket().connection;
    asio::any_io_executor strand = held->strand;
    auto writing = asio::co_spawn(strand, write_on_strand(std::move(held), std::move(bytes)),
                                  asio::use_awaitable);
    co_await std::move(writing);
}

}  // namespace

platform::Task<void> respond(BrowserConnection& connection, std::string status,
                             std::optional<std::string> location) {
    std::string location_line;
    if (location)
        location_line = fmt::format("Location: {}\r\n", *location);
    std::string bytes = fmt::format(
        "HTTP/1.1 {}\r\n{}Content-Length: 0\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
        status, location_line);
    co_await write_and_finish(connection, std::move(bytes));
}

platform::Task<void> respond_page(BrowserConnection& connection, Page page) {
    std::string html = page_html(page);
    std::string bytes = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
        "Connection: close\r\n\r\n{}",
        html.size(), html);
    co_await write_and_finish(connection, std::move(bytes));
}

// ---- the listeners ------------------------------------------------------------------------------

// What the listeners, the waiting flow and the connection tasks share. The acceptors live on
// their strand; the queue carries valid answers to the waiting flow.
struct Loopback::State : std::enable_shared_from_this<Loopback::State> {
    using Item = Result<Callback<std::any>>;

    explicit State(asio::any_io_executor executor)
        : strand(std::move(executor)), ipv4(strand), ipv6(strand) {}

    asio::any_io_executor strand;
    tcp::acceptor ipv4;
    tcp::acceptor ipv6;
    bool ipv6_bound = false;
    std::uint16_t port = 0;
    std::string redirect;
    std::atomic<bool> closed = false;
    platform::Queue<Item> answers;
    // The connections of both listeners together share one table of seats.
    std::shared_ptr<platform::Seats> seats =
        platform::Seats::create(platform::connection_cap(platform::k_sign_in_share));

    // Ends the wait and turns later answers away. Any thread.
    void stop() {
        closed = true;
        answers.close();
    }

    // Only on the strand, which alone touches the acceptors; closing them ends the accept loops.
    void close_acceptors() {
        error_code ignored;
        ipv4.close(ignored);
        ipv6.close(ignored);
    }

    // Any thread: the acceptors close a moment later.
    void close() {
        stop();
        asio::post(strand, [self = shared_from_this()] { self->close_acceptors(); });
    }
};

Loopback::Loopback(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Loopback::Loopback(Loopback&&) noexcept = default;
Loopback& Loopback::operator=(Loopback&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}
Loopback::~Loopback() {
    close();
}

std::uint16_t Loopback::port() const {
    return m_state->port;
}

const std::string& Loopback::redirect() const {
    return m_state->redirect;
}

bool Loopback::has_ipv6() const {
    return m_state->ipv6_bound;
}

void Loopback::close() {
    if (m_state)
        m_state->close();
}

std::function<void()> Loopback::closer() const {
    std::weak_ptr<State> state = m_state;
    return [state] {
        if (auto alive = state.lock())
            alive->close();
    };
}

Result<Loopback> bind_loopback(platform::Runtime& runtime) {
    auto state = std::make_shared<Loopback::State>(runtime.strand());
    error_code error;
    tcp::endpoint ipv4_end(asio::ip::address_v4::loopback(), 0);
    state->ipv4.open(ipv4_end.protocol(), error);
    if (!error)
        state->ipv4.bind(ipv4_end, error);
    if (!error)
        state->ipv4.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail("Could not prepare browser sign-in: {}", error.message());
    tcp::endpoint bound = state->ipv4.local_endpoint(error);
    if (error) {
        state->ipv4.close(error);
        return fail("Could not prepare browser sign-in: {}", error.message());
    }
    state->port = bound.port();
    state->redirect = fmt::format("http://127.0.0.1:{}/callback", state->port);

    // Without the second listener the first still serves every browser that uses the redirect
    // address as written, so its failure (a system without IPv6) is no error.
    tcp::endpoint ipv6_end(asio::ip::address_v6::loopback(), state->port);
    error_code ipv6_error;
    state->ipv6.open(ipv6_end.protocol(), ipv6_error);
    if (!ipv6_error)
        state->ipv6.set_option(asio::ip::v6_only(true), ipv6_error);
    if (!ipv6_error)
        state->ipv6.bind(ipv6_end, ipv6_error);
    if (!ipv6_error)
        state->ipv6.listen(asio::socket_base::max_listen_connections, ipv6_error);
    if (ipv6_error) {
        state->ipv6.close(ipv6_error);
    } else {
        state->ipv6_bound = true;
    }
    return Loopback(std::move(state));
}

std::string stopped_waiting(std::string_view reason) {
    return fmt::format("Stopped waiting for the browser: {}", reason);
}

// ---- waiting for the browser --------------------------------------------------------------------

namespace {

using LoopbackState = Loopback::State;

// One browser connection: its head within the time limit, its target, the flow's classifier.
// A reply goes to the waiting flow with the connection, which the flow answers; everything else
// is answered "404 Not Found" here.
platform::Task<void> serve_browser(std::shared_ptr<LoopbackState> state,
                                   BrowserConnection connection, AnyClassifier classify,
                                   std::chrono::steady_clock::duration head_limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, head_limit);
    auto reading = read_head(connection);
    auto expiring = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(reading) || std::move(expiring));

    std::optional<std::any> reply;
    if (first.index() == 0) {
        if (const auto& head = std::get<0>(first)) {
            if (auto target = request_target(*head))
                reply = classify(*target);
        }
    }
    if (reply) {
        // Only the browser that the sign-in sent holds its state, which the flow's classifier
        // checks: any other request, complete or not, never proves its connection.
        if (auto& seat = connection.socket().connection->seat)
            seat->prove();
        // A flow that has stopped waiting drops the connection without an answer.
        state->answers.push(Callback<std::any>{std::move(*reply), std::move(connection)});
        co_return;
    }
    co_await respond(connection, "404 Not Found");
}

platform::Task<void> accept_loop(std::shared_ptr<LoopbackState> state, tcp::acceptor& acceptor,
                                 AnyClassifier classify,
                                 std::chrono::steady_clock::duration head_limit) {
    using Connection = platform::Connection<tcp>;
    auto listening = std::make_shared<platform::Listening<Connection>>();
    listening->seats = state->seats;
    listening->serve = [state, classify = std::move(classify),
                        head_limit](std::shared_ptr<Connection> connection) {
        BrowserConnection browser(
            std::make_unique<BrowserConnection::Socket>(BrowserConnection::Socket{connection}));
        return serve_browser(state, std::move(browser), classify, head_limit);
    };
    // Closing the loopback closes the acceptors, which ends the loop; that is no failure to report.
    auto accepting = platform::accept_connections<Connection>(
        acceptor, std::shared_ptr<const platform::Listening<Connection>>(std::move(listening)));
    co_await std::move(accepting);
}

platform::Task<void> close_on_strand(std::shared_ptr<LoopbackState> state) {
    state->stop();
    state->close_acceptors();
    co_return;
}

}  // namespace

platform::Task<Result<Callback<std::any>>> receive_any_callback(
    Loopback& loopback, AnyClassifier classify, std::chrono::steady_clock::duration head_limit) {
    std::shared_ptr<LoopbackState> state = loopback.state();
    // However the wait ends (an answer, an error, a time limit that cancels this task), the
    // listeners close with it and later answers find the queue closed.
    struct CloseAtEnd {
        std::shared_ptr<LoopbackState> state;
        ~CloseAtEnd() { state->close(); }
    } close_at_end{state};

    asio::co_spawn(state->strand, accept_loop(state, state->ipv4, classify, head_limit),
                   asio::detached);
    if (state->ipv6_bound) {
        asio::co_spawn(state->strand, accept_loop(state, state->ipv6, classify, head_limit),
                       asio::detached);
    }

    auto popping = state->answers.pop();
    std::optional<LoopbackState::Item> item = co_await std::move(popping);
    // Closed before the flow goes on, so that no browser finds the server after its answer.
    auto closing = asio::co_spawn(state->strand, close_on_strand(state), asio::use_awaitable);
    co_await std::move(closing);
    if (!item)
        co_return Error(stopped_waiting("the sign-in was stopped"));
    co_return std::move(*item);
}

}  // namespace talvoria::oauth
