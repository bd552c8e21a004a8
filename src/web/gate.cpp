#include "web/gate.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"
#include "web/web.hpp"

namespace talvoria::gate {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view k_hop_by_hop[] = {"connection", "keep-alive", "proxy-connection",
                                             "proxy-authorization"};

using Connection = platform::Connection<tcp>;
using Client = std::shared_ptr<Connection>;

struct Head {
    std::string text;
    std::string rest;  // bytes that arrived after the blank line
};

// Reads until the first blank line. Nothing when the client closes first, a read fails, or the
// head grows past the limit without ending.
platform::Task<std::optional<Head>> read_head_unlimited(tcp::socket& client) {
    std::string buffer;
    std::array<char, k_head_read> chunk{};
    for (;;) {
        error_code error;
        std::size_t count = co_await client.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (error || count == 0)
            co_return std::nullopt;
        buffer.append(chunk.data(), count);
        std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            end += 4;
            co_return Head{platform::utf8_lossy(std::string_view(buffer).substr(0, end)),
                           buffer.substr(end)};
        }
        if (buffer.size() > k_longest_head)
            co_return std::nullopt;
    }
}

// The head within its time limit. Runs on a strand: the read and the timer race.
platform::Task<std::optional<Head>> read_head(tcp::socket& client) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, k_head_limit);
    auto reading = read_head_unlimited(client);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(reading) || std::move(waiting));
    if (first.index() != 0)
        co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

void close_both(tcp::socket& one, tcp::socket& other) {
    error_code ignored;
    one.close(ignored);
    other.close(ignored);
}

// When a relayed connection last carried bytes either way. Both directions and the idle watch
// run on the connection's strand, one at a time. Each piece relayed also tells the seat, whose
// idle time then counts from that piece.
struct RelayActivity {
    explicit RelayActivity(platform::Seat& relayed) : seat(relayed) {}

    void moved() {
        last = std::chrono::steady_clock::now();
        seat.idle();
    }

    platform::Seat& seat;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// Copies one direction until its end, which is passed on as a half-close, or until either side
// fails, which ends both directions.
platform::Task<void> pump(tcp::socket& from, tcp::socket& to, RelayActivity& activity) {
    std::vector<char> buffer(k_relay_buffer);
    for (;;) {
        error_code error;
        std::size_t count = co_await from.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        activity.moved();
        if (error == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (error) {
            close_both(from, to);
            co_return;
        }
        co_await asio::async_write(to, asio::buffer(buffer.data(), count),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            close_both(from, to);
            co_return;
        }
    }
}

// Writes `bytes` to the client, which must take them within the write limit or lose the
// connection. Answers whether all went out.
platform::Task<bool> write_to(const Client& client, std::string_view bytes,
                              std::chrono::milliseconds limit) {
    platform::Deadline deadline(client, limit);
    error_code error;
    co_await asio::async_write(client->socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

platform::Task<void> answer_and_close(const Client& client, std::string_view answer,
                                      std::chrono::milliseconds limit) {
    auto writing = write_to(client, answer, limit);
    co_await std::move(writing);
    error_code ignored;
    client->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

platform::Task<void> refuse(const Client& client, std::chrono::milliseconds limit) {
    co_await answer_and_close(client, k_forbidden, limit);
}

// Ends when the relay has carried nothing either way for `limit`; a cancelled wait ends it too.
platform::Task<void> idle_watch(const RelayActivity& activity, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto deadline = activity.last + limit;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return;
        timer.expires_at(deadline);
        error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
    }
}

platform::Task<bool> connect_once(tcp::socket& upstream, tcp::endpoint endpoint) {
    error_code error;
    co_await upstream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

platform::Task<bool> write_once(tcp::socket& upstream, std::string_view bytes) {
    error_code error;
    co_await asio::async_write(upstream, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

// Whether `step` (a connection to the site, or a write to it) succeeded within `limit`. A site that
// stays silent holds the client's seat no longer than any other outbound request would wait.
// Runs on the connection's strand: the step and the timer race, and the loser is cancelled.
platform::Task<bool> within(platform::Task<bool> step, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(step) || std::move(waiting));
    co_return first.index() == 0 && std::get<0>(first);
}

platform::Task<void> serve(platform::Runtime& runtime, const GateSettings& settings,
                           const Client& client) {
    using namespace asio::experimental::awaitable_operators;
    platform::Seat& seat = *client->seat;
    auto reading = read_head(client->socket);
    std::optional<Head> head = co_await std::move(reading);
    if (!head)
        co_return;
    if (!authorized(head->text, settings.secret)) {
        co_await answer_and_close(client, k_proxy_auth_required, settings.write_limit);
        co_return;
    }
    // Only the application's own views hold the run's credentials.
    seat.prove();

    Request request = parse(head->text);
    if (std::holds_alternative<std::monostate>(request)) {
        co_await refuse(client, settings.write_limit);
        co_return;
    }
    std::string authority = std::holds_alternative<Tunnel>(request)
                                ? std::get<Tunnel>(request).authority
                                : std::get<Forward>(request).authority;
    // The refusal's sentence stays here: the page learns only that it was refused.
    auto checking = web::public_addr(runtime, authority);
    Result<web::SocketAddress> address = co_await std::move(checking);
    if (!address.ok()) {
        co_await refuse(client, settings.write_limit);
        co_return;
    }

    // The checked address itself, so that no second name lookup can lead elsewhere.
    tcp::socket upstream(co_await asio::this_coro::executor);
    tcp::endpoint endpoint(address.value().ip, address.value().port);
    auto connecting = within(connect_once(upstream, endpoint), settings.connect_limit);
    if (!co_await std::move(connecting)) {
        co_await refuse(client, settings.write_limit);
        co_return;
    }

    bool sent = true;
    if (std::holds_alternative<Tunnel>(request)) {
        auto writing = write_to(client, k_established, settings.write_limit);
        sent = co_await std::move(writing);
    } else {
        auto writing =
            within(write_once(upstream, std::get<Forward>(request).head), settings.idle_limit);
        sent = co_await std::move(writing);
    }
    if (sent && !head->rest.empty()) {
        auto writing = within(write_once(upstream, head->rest), settings.idle_limit);
        sent = co_await std::move(writing);
    }
    if (!sent) {
        close_both(client->socket, upstream);
        co_return;
    }
    // A relay stalls only as long as its idle limit allows: a side that takes nothing stops the
    // bytes moving either way.
    RelayActivity activity(seat);
    auto outward = pump(client->socket, upstream, activity);
    auto inward = pump(upstream, client->socket, activity);
    auto idling = idle_watch(activity, settings.idle_limit);
    co_await ((std::move(outward) && std::move(inward)) || std::move(idling));
    close_both(client->socket, upstream);
}

// Serves one connection on its strand, keeping the settings alive until it ends.
platform::Task<void> serve_client(platform::Runtime& runtime,
                                  std::shared_ptr<const GateSettings> settings, Client client) {
    auto serving = serve(runtime, *settings, client);
    co_await std::move(serving);
    error_code ignored;
    client->socket.close(ignored);
}

platform::Task<void> serve_on(platform::Runtime& runtime, tcp::acceptor acceptor,
                              std::shared_ptr<const GateSettings> settings) {
    auto listening = std::make_shared<platform::Listening<Connection>>();
    listening->seats = platform::Seats::create(settings->connections);
    listening->serve = [&runtime, settings](Client client) {
        return serve_client(runtime, settings, std::move(client));
    };
    auto accepting = platform::accept_connections<Connection>(
        acceptor, std::shared_ptr<const platform::Listening<Connection>>(std::move(listening)));
    co_await std::move(accepting);
}

}  // namespace

Request parse(std::string_view head) {
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return std::monostate{};
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::monostate{};
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    version = version.substr(0, version.find(' '));

    if (platform::ascii_lower(method) == "connect")
        return Tunnel{std::string(target)};

    auto url = platform::parse_web_url(target);
    if (!url.ok() || url.value().scheme != "http" || !url.value().host || url.value().host->empty())
        return std::monostate{};
    const platform::WebUrl& address = url.value();
    std::string path = address.pathname();
    if (address.query)
        path += "?" + *address.query;

    Forward forward;
    forward.authority = fmt::format("{}:{}", *address.host, address.port_or_default().value_or(80));
    forward.head = fmt::format("{} {} {}\r\n", method, path, version);
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (header.empty())
            continue;
        std::string name =
            platform::ascii_lower(platform::trim_ascii_space(header.substr(0, header.find(':'))));
        bool hop = false;
        for (std::string_view dropped : k_hop_by_hop)
            hop = hop || name == dropped;
        if (!hop)
            forward.head += fmt::format("{}\r\n", header);
    }
    forward.head += "Connection: close\r\n\r\n";
    return forward;
}

bool authorized(std::string_view head, std::string_view secret) {
    const std::string expected =
        platform::base64_encode(fmt::format("{}:{}", k_proxy_user, secret));
    std::size_t line_end = head.find("\r\n");
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        std::size_t colon = header.find(':');
        if (colon == std::string_view::npos ||
            platform::ascii_lower(platform::trim_ascii_space(header.substr(0, colon))) !=
                "proxy-authorization")
            continue;
        std::string_view value = platform::trim_ascii_space(header.substr(colon + 1));
        std::size_t space = value.find(' ');
        if (space == std::string_view::npos ||
            platform::ascii_lower(value.substr(0, space)) != "basic")
            return false;
        std::string_view presented = platform::trim_ascii_space(value.substr(space + 1));
        // Compared in full whatever differs, so that the time taken tells nothing of the secret.
        unsigned differences = presented.size() == expected.size() ? 0 : 1;
        for (std::size_t index = 0; index < presented.size() && index < expected.size(); ++index)
            differences |= static_cast<unsigned char>(presented[index] ^ expected[index]);
        return differences == 0;
    }
    return false;
}

bool supported() {
    return true;
}

Result<tcp::endpoint> start(platform::Runtime& runtime, GateSettings settings) {
    error_code error;
    tcp::acceptor acceptor(runtime.context());
    tcp::endpoint wanted(asio::ip::address_v4::loopback(), 0);
    acceptor.open(wanted.protocol(), error);
    if (!error)
        acceptor.bind(wanted, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error)
        acceptor.non_blocking(true, error);
    if (error)
        return Error(fmt::format("Couldn't start the web gate: {}", error.message()));
    tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error)
        return Error(fmt::format("Couldn't start the web gate: {}", error.message()));
    if (settings.connections == 0)
        settings.connections = platform::connection_cap(platform::k_gate_share);
    runtime.spawn(serve_on(runtime, std::move(acceptor),
                           std::make_shared<const GateSettings>(std::move(settings))));
    return bound;
}

std::optional<std::string> proxy_url(platform::Runtime& runtime) {
    // Started once, under the static's own once-only initialisation; concurrent first callers
    // wait for the one that starts it.
    static const std::optional<std::string> url = [&]() -> std::optional<std::string> {
        if (!supported())
            return std::nullopt;
        GateSettings settings;
        settings.secret = platform::random_id();
        std::string secret = settings.secret;
        auto bound = start(runtime, std::move(settings));
        if (!bound.ok())
            return std::nullopt;
        return fmt::format("http://{}:{}@{}:{}", k_proxy_user, secret,
                           bound.value().address().to_string(), bound.value().port());
    }();
    return url;
}

}  // namespace talvoria::gate
