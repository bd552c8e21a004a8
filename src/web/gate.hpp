#pragma once

// The gate: a small HTTP proxy on the loopback interface that is the hidden search view's only
// way out. Pages in that view run their own scripts, so every request they make passes the same
// address guard as the assistant's own fetches: the gate checks each target, connects to exactly
// the address it checked, and refuses everything else with a bare 403.
//
// Only the application's own web views may use it: every request must carry proxy credentials
// made afresh for each run, which only the views' proxy settings hold, or it is answered 407. A
// connection on which nothing moves either way for a minute is closed, so that a stalled tunnel
// holds nothing for good, and a client gets a limited time to take each answer of the gate's own.
// The connections held are capped well below the process's descriptor limit; when the cap is
// reached, a newcomer takes the place of a connection that has not yet shown the credentials, so
// that another program opening connections by the thousand cannot keep the views out
// (platform/listener.hpp).
//
// It accepts two request forms: CONNECT host:port (tunnelled https traffic) and a plain http
// request whose target is an absolute address, which it rewrites into origin form.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::gate {

// The two answers the gate writes itself, byte for byte.
inline constexpr std::string_view k_established = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view k_forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

inline constexpr std::string_view k_proxy_auth_required =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"talvoria\"\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
// The user name of the gate's credentials; the password is the run's secret.
inline constexpr std::string_view k_proxy_user = "talvoria";

inline constexpr std::chrono::seconds k_head_limit{10};
inline constexpr std::chrono::milliseconds k_idle_limit = platform::http::k_stall_limit;
inline constexpr std::chrono::milliseconds k_write_limit{10'000};
inline constexpr std::size_t k_longest_head = 16'384;
inline constexpr std::size_t k_head_read = 4'096;
inline constexpr std::size_t k_relay_buffer = 8'192;

// A CONNECT request: the target exactly as received.
struct Tunnel {
    std::string authority;
};

// A plain http request: the host and port to reach, joined by a colon, and the head to send there.
struct Forward {
    std::string authority;
    std::string head;
};

// What a request head asks for; monostate means it is refused.
using Request = std::variant<std::monostate, Tunnel, Forward>;

// Reads the head's request line and, for the absolute form, rewrites it: the path and query only,
// the hop-by-hop headers dropped and "Connection: close" added.
Request parse(std::string_view head);

// Whether this system can run the gate; on Linux it always can.
bool supported();

// Whether a request head carries the gate's credentials for `secret` in its Proxy-Authorization
// header ("Basic", then the base64 of "talvoria:{secret}").
bool authorized(std::string_view head, std::string_view secret);

struct GateSettings {
    // The password every request must present.
    std::string secret;
    // How long a relayed connection may carry nothing either way before it is closed.
    std::chrono::milliseconds idle_limit = k_idle_limit;
    // The connections held at once; 0 takes the gate's share of the descriptor limit.
    std::size_t connections = 0;
    // How long a client may take to accept each answer the gate writes itself.
    std::chrono::milliseconds write_limit = k_write_limit;
    // How long the site may take to take the connection, as for every other outbound request;
    // what the gate sends it before the relay starts has the idle limit.
    std::chrono::milliseconds connect_limit = platform::http::k_connect_limit;
};

// Binds a listener on 127.0.0.1 with a port the system picks, starts accepting on the runtime and
// answers the address, or the bind error.
Result<boost::asio::ip::tcp::endpoint> start(platform::Runtime& runtime, GateSettings settings);

// The running gate's address with its credentials, "http://talvoria:{secret}@127.0.0.1:{port}",
// starting it on first use with a fresh secret; nothing when it could not start. The first
// caller's runtime serves it for the rest of the run.
std::optional<std::string> proxy_url(platform::Runtime& runtime);

}  // namespace talvoria::gate
