#pragma once

// Pieces shared by the connectors the user adds, remote or local: the name rule, the identifier
// Pieces shared by the connectors the user adds, remote or local: the name rule, the identifier
// of a new connection and the answer of a probe; and, for servers added by their address, the
// address rules, the client of every sign-in request, the token request at a server's token
// endpoint with the records of its answers, and the pure helpers of discovering how to sign in
// (the metadata documents, the well-known addresses where they are published, the browser's
// sign-in address).
//
// A server address is always the parsed form of what the user typed, and wherever one is stored
// or compared it is the parser's serialisation, so "HTTPS://Example.com:443" and
// "https://example.com/" are one address.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/mcp.hpp"
#include "core/account_access.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"

namespace talvoria::custom_connectors {

// The longest name of a connector the user added, in characters.
inline constexpr std::size_t k_name_limit = 40;

// The trimmed name, or "Give the connector a name of up to 40 characters." for a name that is
// empty, longer than that, or holds a control character.
Result<std::string> checked_name(std::string_view name);

// A pasted token without surrounding blanks and without the "Bearer " it was copied with.
std::string cleaned_token(std::string_view token);

// What a pasted token that is not one word of visible ASCII is answered with.
inline constexpr std::string_view k_token_characters =
    "An access token is one line of visible characters without spaces. Paste it again.";

// The pasted token as `cleaned_token` gives it (empty: no token), or k_token_characters when it
// holds anything but visible ASCII ("!" to "~"): a line break in it would become a header of its
// own in every request that carries it.
Result<std::string> pasted_token(std::string_view token);

// "c-" and 10 lower-case hexadecimal digits drawn at random.
std::string new_id();

// What a probe found: the server's address (a local program's command), what it needs before it
// can be added ("ready", "token", "signIn" or "clientId") and, when ready, its tools.
struct Probe {
    std::string url;
    std::string needs;
    std::vector<mcp::Tool> tools;
    // The name the server gave itself, when it is usable as a connector's name.
    std::optional<std::string> server_name = std::nullopt;
};

platform::Json probe_json(const Probe& probe);
void to_json(platform::Json& target, const Probe& probe);

// ---- the sign-in client -------------------------------------------------------------------------

// The most a sign-in server's answer may be, in bytes; an answer of exactly this size is read.
inline constexpr std::size_t k_answer_limit = 64 * 1024;
// The redirects one sign-in request follows at most.
inline constexpr int k_redirect_limit = 4;

// Whether sign-in traffic may go to `url`: https to any host, or http to this computer only
// ("localhost", "127.0.0.1" or "[::1]"), and never with a user name or password.
bool allowed(const platform::WebUrl& url);

// The HTTP client of every sign-in request to a server the user added (discovery, registration,
// token requests) for the server at `server`: 10 s to connect, 20 s for the whole request, the
// program's user agent. It follows at most 4 redirects, each only to an address that `may_visit`
// and `reach` accept for that server, connecting where `reach` pinned it; any other redirect is
// handed back unfollowed as the 3xx answer, for the caller's status check to refuse. Fails with
// "Could not prepare the connection: {}".
Result<platform::http::Client> http(const platform::WebUrl& server);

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
std::optional<std::int64_t> lifetime(const platform::Json& value);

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

// ---- server addresses ---------------------------------------------------------------------------

// The address the user typed, trimmed, with "https://" put in front when it has no "://" and
// without its fragment; "That isn't a web address." or, for one that `allowed` refuses, the
// sentence that says which addresses are.
Result<platform::WebUrl> checked_url(std::string_view text);

// The account of a connection to `url`: its host, with ":port" when the port is not the scheme's
// default; "server" for an address without a host.
std::string account_of(const platform::WebUrl& url);

// Whether an address names this computer: "localhost" or a name under it, 127.0.0.0/8, the
// IPv6 loopback address (also IPv4-mapped), or the unspecified addresses that reach it.
bool on_this_computer(const platform::WebUrl& address);

// Whether discovery for `server` may send a request to `address`: `allowed` accepts it, and it is
// not on this computer unless the server is too. A server elsewhere must not steer the app into
// asking the services of this computer.
bool may_visit(const platform::WebUrl& server, const platform::WebUrl& address);

// Where a request of discovery for `server` to `address` connects. For a server elsewhere, a name
// is looked up here: refused with "{host} points to this computer" when any of its addresses is
// on this computer, or "{host} could not be found", and otherwise pinned to the first address, so
// that the connection does not look the name up again and land elsewhere. A server on this
// computer, or an address written as a number, needs no pin. Blocking: it looks the name up.
Result<std::vector<platform::http::Pin>> reach(const platform::WebUrl& server,
                                               const platform::WebUrl& address);

// How far the addresses that the server at `server` names may reach: only public addresses when
// the server itself is on one, anywhere when the user added a server on their own network or this
// computer. Blocking: it looks the server's name up.
platform::http::Reach reach_of_server(const platform::WebUrl& server);

// ---- sign-in helpers ----------------------------------------------------------------------------

// "/.well-known/{name}" on the origin of `base`, followed with `with_path` by the base's path
// without trailing "/"; nothing when it cannot be formed.
std::optional<platform::WebUrl> well_known(const platform::WebUrl& base, std::string_view name,
                                           bool with_path);

// Where an authorization server may publish its metadata, in the order to try them.
std::vector<platform::WebUrl> server_metadata_urls(const platform::WebUrl& issuer);

// The value of parameter `name` (lower case) in a WWW-Authenticate header, keeping its case.
std::optional<std::string> auth_param(std::string_view header, std::string_view name);

// Whether a protected resource named `resource` covers `server`: the same origin, and the
// server's path equal to the resource's or below it.
bool same_resource(std::string_view resource, const platform::WebUrl& server);

// The address of the app's client-ID metadata document on the account website, when that is
// https.
std::optional<std::string> client_document(const account::Origin& origin = account::origin());

// Protected-resource metadata.
struct ResourceMetadata {
    std::optional<std::string> resource;
    std::vector<std::string> authorization_servers;
    std::vector<std::string> scopes_supported;
};

// Authorization-server metadata (or the same keys of an OpenID Connect discovery document).
struct ServerMetadata {
    std::optional<std::string> issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    bool client_id_metadata_document_supported = false;
    // Absent and empty differ: absent means S256 may be assumed.
    std::optional<std::vector<std::string>> code_challenge_methods_supported;
    std::vector<std::string> scopes_supported;
};

// A dynamic client registration's answer.
struct Registered {
    std::string client_id;
    std::optional<std::string> client_secret;
};

// Unknown keys are ignored; null reads as absent for optional keys and is a wrong type for the
// keys with a default.
Result<ResourceMetadata> read_record(const platform::Json& value,
                                     std::type_identity<ResourceMetadata>);
Result<ServerMetadata> read_record(const platform::Json& value, std::type_identity<ServerMetadata>);
Result<Registered> read_record(const platform::Json& value, std::type_identity<Registered>);

// What discovery found out about signing in to a server.
struct AuthServer {
    platform::WebUrl authorization_endpoint;
    platform::WebUrl token_endpoint;
    std::optional<platform::WebUrl> registration_endpoint = std::nullopt;
    std::optional<std::string> issuer = std::nullopt;
    // Space-separated scopes to ask for.
    std::optional<std::string> scope = std::nullopt;
    // The protected resource's identifier, sent with every sign-in request.
    std::string resource = {};
    bool client_document_supported = false;
    // How far the sign-in's own requests (registration, tokens) may reach: the addresses came
    // from the server's documents, so a server on a public address may only lead to public ones.
    platform::http::Reach reach = platform::http::Reach::AsGiven;
};

// What a probe refused without a token asks of the user once discovery found `server`: "signIn"
// when the app can identify itself (its client-ID metadata document at `document`, where the
// server accepts one, or a registration), else "clientId".
std::string_view sign_in_needs(const AuthServer& server,
                               const std::optional<std::string>& document);

// Finds out how to sign in to the MCP server at `server` (an address `checked_url` gave): asks it
// once without a token, reads its protected-resource metadata and its authorization server's
// metadata, and checks what they say. Nothing when the server names no usable sign-in; a
// sentence when it names one the app must not use. `client` is the sign-in client.
platform::Task<Result<std::optional<AuthServer>>> discover(platform::http::Client client,
                                                           platform::WebUrl server);

// The verdict on a browser request that reached a sign-in's loopback server.
struct Reply {
    enum class Kind { Code, Error };
    Kind kind;
    std::string text;  // the authorization code, or the server's error text

    bool operator==(const Reply&) const = default;
};

// Judges the request target of a browser request by the rules `reply` states, with the form a
// non-empty code must have left to `code_fits`.
std::optional<Reply> callback_reply(std::string_view target, std::string_view state,
                                    const std::optional<std::string>& issuer,
                                    const std::function<bool(std::string_view code)>& code_fits);

// Judges the request target of a browser request: nothing when it is not this sign-in's answer
// (another path, a state other than `state`, a code of the wrong form), so the wait goes on; the
// error "The sign-in answer came from a different server" when it names an issuer other than the
// expected one; else its code, or its error ("error_description" when given, else "error").
std::optional<Reply> reply(std::string_view target, std::string_view state,
                           const std::optional<std::string>& issuer);

// The browser's sign-in address: the authorization endpoint with the request's pairs appended
// after any query it already has.
std::string authorize_url(const AuthServer& server, std::string_view client_id,
                          std::string_view state, std::string_view code_challenge,
                          std::string_view redirect_uri);

}  // namespace talvoria::custom_connectors
