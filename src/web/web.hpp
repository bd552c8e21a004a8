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

// ---- the guarded fetch --------------------------------------------------------------------------

inline constexpr std::uint64_t k_default_max_bytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t k_largest_max_bytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds k_default_timeout{10'000};
inline constexpr std::chrono::milliseconds k_longest_timeout{60'000};
inline constexpr int k_max_redirects = 5;
inline constexpr std::string_view k_fetch_user_agent = "Talvoria (desktop assistant)";
inline constexpr std::string_view k_fetch_accept =
    "text/html,application/json,text/plain;q=0.9,*/*;q=0.5";

// What a caller may ask of one fetch; absent members take the defaults above.
struct FetchOptions {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::map<std::string, std::string>> headers;
};
Result<FetchOptions> read_record(const platform::Json& value, std::type_identity<FetchOptions>);

struct FetchedText {
    std::string url;  // the address finally read, after redirects
    int status = 0;
    std::string content_type;
    std::string text;
    bool truncated = false;
};
void to_json(nlohmann::json& json, const FetchedText& fetched);

// A response body gathered up to a cap. A chunk that keeps the total within the cap is taken
// whole; one that would pass it is cut to fill the body exactly to the cap, and reading stops.
struct LimitedBody {
    std::size_t cap = 0;
    std::string bytes;
    bool truncated = false;
};
platform::http::Flow read_limited(LimitedBody& body, std::string_view chunk);

// Text from a response body: the header's charset, else for HTML a charset declared in the
// first 2,048 bytes, else UTF-8; a byte-order mark overrides them all. Malformed bytes become
// U+FFFD; it never fails.
std::string decode(std::string_view bytes, std::string_view content_type);

// Reads `url` for the assistant, checking every hop with the guard and connecting to the address
// it checked, within one deadline and a byte cap. `searxng` is the user's own search server: it
// stays reachable even on a private address, and it alone may receive the stored access token.
// `hub` is a model hub configured in place of the public one (a stand-in on this computer); it
// is let through the same way, by host and port, but never receives the token.
platform::Task<Result<FetchedText>> fetch_text(platform::Runtime& runtime, std::string url,
                                               FetchOptions options,
                                               std::optional<platform::WebUrl> searxng,
                                               std::optional<platform::WebUrl> hub = std::nullopt);

// The public search engines and package registries of the page's web tools, as the environment
// replaces them (tests point them at stand-ins): for each variable that is set, the name of the
// page global that carries it ("__TALVORIA_NPM_URL__") and its value. Read once, at start.
std::vector<std::pair<std::string, std::string>> tool_bases();

}  // namespace talvoria::web
