#pragma once

// Pieces shared by the connectors the user adds, remote or local: the name rule, the identifier
// of a new connection and the answer of a probe; and, for servers added by their address, the
// client of every sign-in request, the token request at a server's token endpoint and the
// records of its answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/mcp.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace talvoria::custom_connectors {

// The longest name of a connector the user added, in characters.
inline constexpr std::size_t k_name_limit = 40;

// The trimmed name, or "Give the connector a name of up to 40 characters." for a name that is
// empty, longer than that, or holds a control character.
Result<std::string> checked_name(std::string_view name);

// "c-" and 10 lower-case hexadecimal digits drawn at random.
std::string new_id();

// What a probe found: the server's address (a local program's command), what it needs before it
// can be added ("ready", "token", "signIn" or "clientId") and, when ready, its tools.
struct Probe {
    std::string url;
    std::string needs;
    std::vector<mcp::Tool> tools;
};

nlohmann::ordered_json probe_json(const Probe& probe);
void to_json(nlohmann::json& target, const Probe& probe);

// ---- the sign-in client -------------------------------------------------------------------------

// The most a sign-in server's answer may be, in bytes; an answer of exactly this size is read.
inline constexpr std::size_t k_answer_limit = 64 * 1024;
// The redirects one sign-in request follows at most.
inline constexpr int k_redirect_limit = 4;

// Whether sign-in traffic may go to `url`: https to any host, or http to this computer only
// ("localhost", "127.0.0.1" or "[::1]"), and never with a user name or password.
bool allowed(const platform::WebUrl& url);

// The HTTP client of every sign-in request to a server the user added (discovery, registration,
// token requests): 10 s to connect, 20 s for the whole request, the program's user agent. It
// follows at most 4 redirects, each only to an address `allowed` accepts; any other redirect is
// handed back unfollowed as the 3xx answer, for the caller's status check to refuse. Fails with
// "Could not prepare the connection: {}".
Result<platform::http::Client> http();

// Sends `request` with `client` and reads the answer's body in pieces: an answer of more than
// k_answer_limit bytes is "The server's answer is too large.", a transfer that breaks off once
// the answer has begun is "The server's answer broke off: {}". A failure before any answer
// arrived is worded by web::net_error with `unreachable` ("Couldn't reach the server's
// sign-in"). The answer's status, headers and final address come with the body. Abandoning the
// waiting task ends the transfer at once.
platform::Task<Result<platform::http::Response>> read_limited(platform::http::Client client,
                                                              platform::http::Request request,
                                                              std::string unreachable);

// ---- token answers ------------------------------------------------------------------------------

// The lifetime a token answer gives in seconds: a JSON integer that fits 64 signed bits, or a
// text of decimal digits with an optional leading "+" or "-" whose value fits; anything else
// (a fraction, a larger number, a lone sign, other characters or types) is none.
std::optional<std::int64_t> lifetime(const nlohmann::json& value);

// The second `lifetime` seconds after `now`, held at the last representable second when the sum
// would not fit (a server may send any number).
std::int64_t expiry(std::int64_t now, std::int64_t lifetime);

// A token endpoint's answer with a success status.
struct Granted {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> refresh_token_expires_in;
};

// A token endpoint's refusal.
struct Refused {
    std::string error;
    std::optional<std::string> error_description;
};

// Reads a body as the record. Keys not named are ignored; a key named twice, a member of the
// wrong type or a missing required member make the body unreadable. A null member counts as
// absent; the two lifetimes go through `lifetime`.
Result<Granted> read_granted(std::string_view body);
Result<Refused> read_refused(std::string_view body);

// The sign-in a granted answer gives, `now` being whole seconds since 1970: the tokens, the two
// expiry times when the lifetimes were given, and `refresh` to renew them with.
connectors::Tokens granted_tokens(const Granted& granted, const Refresh& refresh, std::int64_t now);

// The token request at `refresh`'s token endpoint: `pairs` (the grant's own form fields), then
// "client_id", "resource" and, when there is a secret, "client_secret", POSTed form-encoded with
// Accept "application/json". The request follows no redirect: the form carries the refresh
// token or code and the client secret, which must not travel on to another address. Answers the
// new sign-in, or "Couldn't reach the server's sign-in" with the reason, "The server refused the
// sign-in: {}", "The server refused the sign-in (HTTP {}).", "The server's sign-in answer is
// unreadable." or a sentence of `read_limited`.
platform::Task<Result<connectors::Tokens>> grant(
    Refresh refresh, platform::FormFields pairs,
    const platform::Clock& clock = platform::system_clock());

}  // namespace talvoria::custom_connectors
