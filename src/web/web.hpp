#pragma once

// The address guard: whether a web address may be opened on the user's behalf. It refuses
// anything but plain http and https, addresses that carry a user name or password, and hosts
// that are, or resolve to, this computer, a private network or a special-purpose address. A
// passed address comes with the socket address that was checked, which the caller pins its
// connection to, so that a second name lookup cannot swap in another address.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/net_error.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/web_url.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::web {

enum class BlockedKind { NotWeb, UserInfo, Private, NotFound };

// Why an address was refused. `host` names the host for Private and NotFound, without the
// brackets of an IPv6 literal.
struct Blocked {
    BlockedKind kind;
    std::string host;

    // The sentence the user reads; callers show it unchanged.
    std::string sentence() const;

    bool operator==(const Blocked&) const = default;
};

struct SocketAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;

    bool operator==(const SocketAddress&) const = default;
};

// A passed check: the address to connect to, or nothing when the address was the caller's
// allowed one, which is reached with an ordinary name lookup.
using Checked = talvoria::Result<std::optional<SocketAddress>, Blocked>;

// Judges `url`. `allowed` is an address whose host and port are trusted as they are (the
// user's own search server, which may well be on the local network); schemes are not compared
// for it. A name is looked up on the runtime's blocking pool, once.
platform::Task<Checked> check(platform::Runtime& runtime, const platform::WebUrl& url,
                              const platform::WebUrl* allowed = nullptr);

// `check` without an allowed address, for callers that need only the verdict: nothing on a
// pass, the refusal's sentence otherwise.
platform::Task<Status> check_public(platform::Runtime& runtime, const platform::WebUrl& url);

// The guard applied to an authority ("host:port", as a proxy receives it): the socket address to
// connect to, or the refusal's sentence.
platform::Task<Result<SocketAddress>> public_addr(platform::Runtime& runtime,
                                                  std::string authority);

// Whether an address is local, private or special-purpose.
bool is_private(const boost::asio::ip::address& ip);

// Whether a host text names this computer or the local network, judged by its text alone, with
// no name lookup.
bool is_local_host(std::string_view host);

// The port a connection to `url` goes to: the one written, else the scheme's default, else 80.
std::uint16_t port_of(const platform::WebUrl& url);

// ---- the user's own search server ---------------------------------------------------------------

// The keychain account of the search server's access token.
inline constexpr std::string_view k_searxng_token_account = "searxng-token";

// The settings row of the search server's address; an empty value means none.
inline constexpr std::string_view k_searxng_setting = "web.searxng";

// The configured SearXNG address, shared by the settings commands and every fetch. It also
// hands the fetch the runtime whose blocking pool does its lookups and transfers.
class WebConfig {
public:
    explicit WebConfig(platform::Runtime& runtime,
                       std::optional<platform::WebUrl> searxng = std::nullopt);

    platform::Runtime& runtime() const { return m_runtime; }

    // A copy of the address; nothing when none is configured or the lock was poisoned.
    std::optional<platform::WebUrl> searxng();

    // Replaces the address; fails with "busy" once the lock was poisoned.
    Status replace(std::optional<platform::WebUrl> searxng);

private:
    platform::Runtime& m_runtime;
    platform::Guarded<std::optional<platform::WebUrl>> m_searxng;
};

// The address of a search server as the user typed it, trimmed and parsed. Servers on this
// computer and the local network are allowed: that is where most of them run.
Result<platform::WebUrl> parse_searxng(std::string_view text);

// Stores the token, trimmed of white space, or removes the stored one when nothing is left.
// Removing a token that was never stored fails, so that the user learns nothing was there.
Status set_token(std::optional<std::string_view> token);

// The public search engines and package registries of the page's web tools, as the environment
// replaces them (tests point them at stand-ins): for each variable that is set, the name of the
// page global that carries it ("__TALVORIA_NPM_URL__") and its value. Read once, at start.
std::vector<std::pair<std::string, std::string>> tool_bases();

}  // namespace talvoria::web
