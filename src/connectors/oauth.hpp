#pragma once

// The small web server on this computer that every browser sign-in returns to.
//
// A sign-in opens the server (`bind_loopback`), puts its redirect address into the address it
// opens in the browser, and waits (`receive_callback`) for the browser to come back to
// "/callback". Each browser connection is read by a short task of its own; the flow's classifier
// decides whether a request is the answer it waits for, and everything else gets "404 Not Found".
// The flow then answers the browser itself, with a result page (`respond_page`) or a bodiless
// answer (`respond`). The server speaks just enough HTTP/1.1 for one request per connection and
// never keeps a connection open. Nothing here knows which sign-in uses it.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::oauth {

// The longest request head read from a browser, and how long a connection may take to send it.
inline constexpr std::size_t k_head_limit = 8192;
inline constexpr std::chrono::seconds k_head_time_limit{5};
// How long a browser may take to accept an answer written to it.
inline constexpr std::chrono::seconds k_write_time_limit{10};

// 32 random bytes in unpadded URL-safe Base64: 43 characters of A-Z, a-z, 0-9, "-" and "_". The
// state and the PKCE verifier of a sign-in.
std::string random_token();

// The target of a "GET {target} HTTP/1.x" request line, or nothing for any other first line.
std::optional<std::string> request_target(std::string_view head);

// The decoded query pairs of a target whose path is exactly "/callback", in their order; nothing
// when the path differs, the target has a fragment or a key repeats.
std::optional<platform::FormFields> callback_query(std::string_view target);

// The result page shown in the browser tab when a sign-in ends.
struct Page {
    std::string title;
    std::string message;
    std::optional<std::string> login;  // the signed-in account, shown as "@login"
    bool ok = false;
};

// The page's whole HTML document.
std::string page_html(const Page& page);

// One connection from the browser.
class BrowserConnection {
public:
    struct Socket;
    explicit BrowserConnection(std::unique_ptr<Socket> socket);
    BrowserConnection(BrowserConnection&&) noexcept;
    BrowserConnection& operator=(BrowserConnection&&) noexcept;
    ~BrowserConnection();

    Socket& socket() { return *m_socket; }

private:
    std::unique_ptr<Socket> m_socket;
};

// The request head: the bytes read (in pieces of at most 1024) until they hold a blank line, with
// whatever arrived after it. Nothing when the browser closes first, a read fails, or 8192 bytes
// arrive without the blank line. Callers put their own time limit around it.
platform::Task<std::optional<std::string>> read_head(BrowserConnection& connection);

// Writes a bodiless answer ("404 Not Found", or "303 See Other" with a `location`) and shuts the
// writing side down. A browser that has gone is no error.
platform::Task<void> respond(BrowserConnection& connection, std::string status,
                             std::optional<std::string> location = std::nullopt);

// Writes the result page as a "200 OK" answer and shuts the writing side down.
platform::Task<void> respond_page(BrowserConnection& connection, Page page);

// The listeners of one sign-in: 127.0.0.1 on a port the system picks, and [::1] on the same port
// when it can be bound there. Dropping it (or `close`) closes both.
class Loopback {
public:
    struct State;
    explicit Loopback(std::shared_ptr<State> state);
    Loopback(Loopback&&) noexcept;
    Loopback& operator=(Loopback&&) noexcept;
    ~Loopback();

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}/callback", also when [::1] is bound: a browser that resolves the
    // address another way still finds the second listener.
    const std::string& redirect() const;
    bool has_ipv6() const;

    // Stops accepting and ends a wait in progress, from any thread. Safe to call more than once.
    void close();
    // A function that does the same and stays valid after the loopback itself has gone: what a
    // flow hands to whoever may abort it.
    std::function<void()> closer() const;

    const std::shared_ptr<State>& state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

// Opens the listeners; "Could not prepare browser sign-in: {}" with the system's reason when
// 127.0.0.1 cannot be bound or its port read.
Result<Loopback> bind_loopback(platform::Runtime& runtime);

// A valid answer from the browser and the connection it came on, which the flow answers.
template <typename Reply>
struct Callback {
    Reply reply;
    BrowserConnection connection;
};

// The sentence a wait ends with when it is stopped ("Stopped waiting for the browser: {}").
std::string stopped_waiting(std::string_view reason);

// The type-neutral wait behind `receive_callback`.
using AnyClassifier = std::function<std::optional<std::any>(std::string_view target)>;
platform::Task<Result<Callback<std::any>>> receive_any_callback(
    Loopback& loopback, AnyClassifier classify,
    std::chrono::steady_clock::duration head_limit = k_head_time_limit);

// Waits for the first request whose target `classify` answers with a reply, serving every
// browser connection on its own task; the others get "404 Not Found". A failed accept is tried
// again a moment later, as on every listener, so the wait ends only with an answer or with
// "Stopped waiting for the browser: the sign-in was stopped" when the loopback is closed meanwhile.
// The loopback is closed when the wait ends, also when the waiting task is cancelled: later browser
// requests find no server. A connection that has not sent its request head within `head_limit` gets
// "404 Not Found" too.
template <typename Reply, typename Classify>
platform::Task<Result<Callback<Reply>>> receive_callback(
    Loopback& loopback, Classify classify,
    std::chrono::steady_clock::duration head_limit = k_head_time_limit) {
    AnyClassifier erased =
        [classify = std::move(classify)](std::string_view target) -> std::optional<std::any> {
        std::optional<Reply> reply = classify(target);
        if (!reply)
            return std::nullopt;
        return std::any(std::move(*reply));
    };
    auto waiting = receive_any_callback(loopback, std::move(erased), head_limit);
    Result<Callback<std::any>> received = co_await std::move(waiting);
    Callback<std::any> callback = CO_TRY(std::move(received));
    co_return Callback<Reply>{std::any_cast<Reply>(std::move(callback.reply)),
                              std::move(callback.connection)};
}

}  // namespace talvoria::oauth
