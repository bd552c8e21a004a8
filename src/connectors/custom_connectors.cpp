/*
 * Finds out how a user-added remote server wants its users signed in and carries the OAuth
 * exchange through to tokens. A typed address goes through checked_url, discover turns it into an
 * AuthServer, authorize_url builds the browser address from that, reply reads the callback, and
 * grant trades the code for tokens. The same state text must go into authorize_url and reply, or
 * the callback is ignored. One rule runs through every step of discovery: a server elsewhere may
 * not direct requests to this computer, which may_visit judges by an address's text and reach by
 * its name lookup. The functions share no mutable state; what a later step needs travels in
 * AuthServer, Refresh and Tokens.
 */
#include "connectors/custom_connectors.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "connectors/oauth.hpp"
#include "core/net_error.hpp"
#include "platform/addresses.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::custom_connectors {

namespace {

// The path of `url` without any trailing "/": "" for "https://example.com/".
std::string path_without_trailing_slashes(const platform::WebUrl& url) {
    std::string path = url.pathname();
    // Repeated slashes go too, so "/mcp//" becomes "/mcp". Callers append to the result or compare
    // it, and a leftover slash would make equal paths differ.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// A key whose absence reads as its type's empty value; null is a wrong type there.
template <typename T>
Result<T> read_defaulted(const platform::JsonFields& fields, std::string_view key) {
    if (!fields.object().contains(key))
        return T{};
    return platform::read_json<T>(fields.object().at(key));
}

// The longest authorization code taken from a callback, in bytes.
constexpr std::size_t k_code_limit = 4096;

bool ipv4_on_this_computer(const std::array<unsigned char, 4>& bytes) {
    return bytes[0] == 127 || bytes == std::array<unsigned char, 4>{0, 0, 0, 0};
}

bool ipv6_on_this_computer(const std::array<unsigned char, 16>& bytes) {
    const bool leading_zeros =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
    // bytes[15] <= 1 covers both addresses at once: 0 is the unspecified address and 1 is
    // loopback.
    if (leading_zeros && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 &&
        bytes[14] == 0 && bytes[15] <= 1)
        return true;  // "::" and "::1"
    if (leading_zeros && bytes[10] == 0xff && bytes[11] == 0xff)
        return ipv4_on_this_computer({bytes[12], bytes[13], bytes[14], bytes[15]});
    return false;
}

// Works on resolved addresses, where on_this_computer works on the text of a URL. Both end in the
// same two byte tests, so a change there affects both.
bool address_on_this_computer(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return ipv4_on_this_computer(address.to_v4().to_bytes());
    return ipv6_on_this_computer(address.to_v6().to_bytes());
}

}  // namespace

// Length is counted in characters after trimming, not in bytes, so accented letters don't use up
// the limit faster. The control ranges are 0 to 31 and 127 to 159; a line break inside the name is
// therefore refused, while one at either end is trimmed away first.
Result<std::string> checked_name(std::string_view name) {
    std::string_view trimmed = platform::trim_white_space(name);
    const bool has_control = std::ranges::any_of(
        platform::characters(trimmed), [](const platform::Character& character) {
            char32_t code = character.code_point;
            return code < 32 || (code >= 127 && code <= 159);
        });
    std::size_t length = platform::count_characters(trimmed);
    if (length == 0 || length > k_name_limit || has_control)
        return fail("Give the connector a name of up to {} characters.", k_name_limit);
    return std::string(trimmed);
}

std::string cleaned_token(std::string_view token) {
    std::string_view cleaned = platform::trim_white_space(token);
    // A loop rather than one test, since a pasted header may carry the prefix twice: "Bearer
    // Bearer abc" ends as "abc". The match is case-sensitive and needs the blank after the word.
    while (cleaned.starts_with("Bearer "))
        cleaned.remove_prefix(std::string_view("Bearer ").size());
    // Trimmed again because blanks may follow the removed prefix, as in "Bearer   abc".
    return std::string(platform::trim_white_space(cleaned));
}

Result<std::string> pasted_token(std::string_view token) {
    std::string cleaned = cleaned_token(token);
    // Visible ASCII only, so a line break or blank inside the token can't end up in a request
    // header. An empty text passes this test and comes back as an empty string, not as an error.
    const bool visible = std::ranges::all_of(
        cleaned, [](char character) { return character > ' ' && character <= '~'; });
    if (!visible)
        return Error(std::string(k_token_characters));
    return cleaned;
}

// Five random bytes become ten hex digits after "c-". Nothing here compares the id with those
// already in use.
std::string new_id() {
    return fmt::format("c-{}", platform::hex_encode(platform::random_bytes(5)));
}

platform::Json probe_json(const Probe& probe) {
    platform::Json out = platform::Json::object();
    out["url"] = probe.url;
    out["needs"] = probe.needs;
    // Set to an array before the loop, so a server without tools yields [] and not null.
    // serverName, in contrast, is left out entirely when unknown.
    out["tools"] = platform::Json::array();
    for (const mcp::Tool& tool : probe.tools)
        out["tools"].push_back(mcp::tool_json(tool));
    if (probe.server_name)
        out["serverName"] = *probe.server_name;
    return out;
}

// The hook the JSON library looks up by argument type, so that a Probe can be converted like its
// built-in types.
void to_json(platform::Json& target, const Probe& probe) {
    target = probe_json(probe);
}

// ---- the sign-in client -------------------------------------------------------------------------

namespace {

using Json = platform::Json;

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

// The limits are 10 seconds to connect and 20 for the whole request. The caller picks the redirect
// policy: grant follows none, while http checks each hop.
Result<platform::http::Client> sign_in_client(platform::http::RedirectPolicy redirects) {
    platform::http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(20);
    options.user_agent = std::string(mcp::k_user_agent);
    options.redirects = std::move(redirects);
    auto built = platform::http::Client::create(std::move(options));
    if (!built.ok())
        return fail("Could not prepare the connection: {}", built.error().message);
    return std::move(built).value();
}

// What one limited read brought back, on the blocking side.
struct LimitedRead {
    // The response and the body are kept apart because the chunks are gathered by the reader's own
    // callback. too_large tells a stop made by that callback from a failure of the connection.
    platform::http::Result<platform::http::Response> response;
    std::string body;
    bool too_large = false;
};

// The body as one object read field by field, or nothing when it is no JSON object or names a
// key twice.
std::optional<Json> single_object(std::string_view body) {
    auto parsed = platform::parse_strict(body);
    if (!parsed.ok() || !parsed->is_object())
        return std::nullopt;
    return std::move(parsed).value();
}

}  // namespace

// ---- server addresses ---------------------------------------------------------------------------

Result<platform::WebUrl> checked_url(std::string_view text) {
    std::string_view trimmed = platform::trim_white_space(text);
    std::string written = trimmed.find("://") == std::string_view::npos
                              ? fmt::format("https://{}", trimmed)
                              : std::string(trimmed);
    auto parsed = platform::parse_web_url(written);
    if (!parsed)
        return Error("That isn't a web address.");
    platform::WebUrl url = std::move(parsed).value();
    // A fragment is never sent to a server, so keeping it would only make two spellings of one
    // address differ.
    url.fragment.reset();
    if (!allowed(url))
        return Error(
            "The address must start with https:// (or http://localhost for a server on this "
            "computer), without a user name or password.");
    return url;
}

bool allowed(const platform::WebUrl& url) {
    if (!url.host || url.host->empty() || !url.username.empty() || !url.password.empty())
        return false;
    if (url.scheme == "https")
        return true;
    return url.scheme == "http" &&
           (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
}

std::string account_of(const platform::WebUrl& url) {
    std::string host = url.host && !url.host->empty() ? *url.host : std::string("server");
    if (url.port)
        return fmt::format("{}:{}", host, *url.port);
    return host;
}

bool on_this_computer(const platform::WebUrl& address) {
    if (!address.host)
        return false;
    std::string host = address.host_text();
    switch (address.host_kind) {
        case platform::HostKind::Name: {
            // "localhost." is the same name written as fully qualified.
            if (host.ends_with('.'))
                host.pop_back();
            return host == "localhost" || host.ends_with(".localhost");
        }
        case platform::HostKind::Ipv4: {
            std::array<unsigned char, 4> bytes{};
            // inet_pton returns 1 only for a well-formed address; a text it can't read counts as
            // not on this computer.
            return inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 &&
                   ipv4_on_this_computer(bytes);
        }
        case platform::HostKind::Ipv6: {
            std::array<unsigned char, 16> bytes{};
            return inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1 &&
                   ipv6_on_this_computer(bytes);
        }
        default:
            return false;
    }
}

bool may_visit(const platform::WebUrl& server, const platform::WebUrl& address) {
    return allowed(address) && (on_this_computer(server) || !on_this_computer(address));
}

// An empty list means the request may go out without pins, while an error means it must not be
// sent. The lookup blocks, so coroutines run this on the blocking pool.
Result<std::vector<platform::http::Pin>> reach(const platform::WebUrl& server,
                                               const platform::WebUrl& address) {
    // A server on this computer may send its sign-in anywhere; an address written as a number
    // was judged by its text.
    if (on_this_computer(server) || address.host_kind != platform::HostKind::Name)
        return std::vector<platform::http::Pin>();
    const std::string host = address.host_text();
    const auto found = platform::http::resolve(host);
    if (found.empty())
        return fail("{} could not be found", host);
    // One local address among the results is enough to refuse the name, since the connection might
    // otherwise pick that one.
    if (std::ranges::any_of(found, address_on_this_computer))
        return fail("{} points to this computer", host);
    // The pin ties the request to an address that was just checked. A second lookup while
    // connecting could return a different one.
    return std::vector<platform::http::Pin>{
        {host, address.port_or_default().value_or(443), found.front().to_string()}};
}

// A server judged public holds the requests to public addresses. Any other verdict, such as for a
// server on a private network, leaves the address as given, so its sign-in may live on that
// network too. judge_host is run off the event loop by grant for this reason.
platform::http::Reach reach_of_server(const platform::WebUrl& server) {
    if (!server.host || on_this_computer(server))
        return platform::http::Reach::AsGiven;
    const auto judged = platform::judge_host(server.host_text());
    return judged.reach == platform::HostReach::Public ? platform::http::Reach::PublicOnly
                                                       : platform::http::Reach::AsGiven;
}

// ---- sign-in helpers ----------------------------------------------------------------------------

std::optional<platform::WebUrl> well_known(const platform::WebUrl& base, std::string_view name,
                                           bool with_path) {
    std::string path = with_path ? path_without_trailing_slashes(base) : std::string();
    auto resolved = platform::parse_web_url(fmt::format("/.well-known/{}{}", name, path), &base);
    if (!resolved)
        return std::nullopt;
    return std::move(resolved).value();
}

std::vector<platform::WebUrl> server_metadata_urls(const platform::WebUrl& issuer) {
    std::vector<platform::WebUrl> urls;
    for (std::string_view name : {"oauth-authorization-server", "openid-configuration"}) {
        if (auto url = well_known(issuer, name, true))
            urls.push_back(std::move(*url));
    }
    // OpenID Connect appends its suffix to the issuer's path instead of inserting it.
    std::string path = path_without_trailing_slashes(issuer);
    // Without a path the appended form equals the inserted one already in the list, and it would
    // be fetched twice.
    if (!path.empty()) {
        auto appended = platform::parse_web_url(
            fmt::format("{}/.well-known/openid-configuration", path), &issuer);
        if (appended)
            urls.push_back(std::move(appended).value());
    }
    return urls;
}

// Searches a lowercased copy but cuts the value from the original header, so the value keeps its
// case; both have the same length, which keeps the offsets valid. `name` must be given in lower
// case. From `Bearer error="x", scope="read write"`, "scope" yields "read write".
std::optional<std::string> auth_param(std::string_view header, std::string_view name) {
    const std::string lower = platform::ascii_lower(header);
    const std::string wanted = fmt::format("{}=", name);
    std::size_t from = 0;
    for (;;) {
        std::size_t at = lower.find(wanted, from);
        if (at == std::string::npos)
            return std::nullopt;
        // Advanced before the boundary test, so that a rejected match is skipped and the loop
        // can't find it again.
        from = at + wanted.size();
        // "xscope=" is not "scope=".
        if (at != 0 && lower[at - 1] != ' ' && lower[at - 1] != ',')
            continue;
        std::string_view rest = header.substr(from);
        std::string_view value;
        if (rest.starts_with('"')) {
            std::size_t closing = rest.find('"', 1);
            if (closing == std::string_view::npos)
                return std::nullopt;
            value = rest.substr(1, closing - 1);
        } else {
            // An unquoted value ends at the first blank or comma; without either, find_first_of
            // returns npos and the rest of the header is taken.
            value = rest.substr(0, rest.find_first_of(" ,"));
        }
        if (value.empty())
            return std::nullopt;
        return std::string(value);
    }
}

// True when the server lies at or below the resource on the same scheme, host and port. A resource
// at "/mcp" covers "/mcp" and "/mcp/v1"; the added "/" keeps it from covering "/mcpx". A resource
// without a path covers the whole host. Queries are not compared.
bool same_resource(std::string_view resource, const platform::WebUrl& server) {
    auto parsed = platform::parse_web_url(resource);
    if (!parsed)
        return false;
    if (parsed->scheme != server.scheme || parsed->host != server.host ||
        parsed->port_or_default() != server.port_or_default())
        return false;
    std::string resource_path = path_without_trailing_slashes(*parsed);
    std::string server_path = path_without_trailing_slashes(server);
    return server_path == resource_path || server_path.starts_with(resource_path + "/");
}

std::optional<std::string> client_document(const account::Origin& origin) {
    auto address = account::endpoint_at(origin, "oauth/client.json");
    if (!address)
        return std::nullopt;
    auto parsed = platform::parse_web_url(*address);
    if (!parsed || parsed->scheme != "https")
        return std::nullopt;
    // Hands back the text as endpoint_at built it; the parsed form above serves only to check the
    // scheme.
    return std::move(address).value();
}

// The second parameter is an empty tag that selects the overload by the wanted type. A list of the
// wrong type, null included, fails the whole record, and discover then moves on to its next
// candidate.
Result<ResourceMetadata> read_record(const platform::Json& value,
                                     std::type_identity<ResourceMetadata>) {
    auto fields = TRY(platform::JsonFields::of(value, "ResourceMetadata"));
    ResourceMetadata metadata;
    metadata.resource = TRY(fields.optional<std::string>("resource"));
    metadata.authorization_servers =
        TRY(read_defaulted<std::vector<std::string>>(fields, "authorization_servers"));
    metadata.scopes_supported =
        TRY(read_defaulted<std::vector<std::string>>(fields, "scopes_supported"));
    return metadata;
}

Result<ServerMetadata> read_record(const platform::Json& value,
                                   std::type_identity<ServerMetadata>) {
    auto fields = TRY(platform::JsonFields::of(value, "ServerMetadata"));
    ServerMetadata metadata;
    metadata.issuer = TRY(fields.optional<std::string>("issuer"));
    metadata.authorization_endpoint = TRY(fields.required<std::string>("authorization_endpoint"));
    metadata.token_endpoint = TRY(fields.required<std::string>("token_endpoint"));
    metadata.registration_endpoint = TRY(fields.optional<std::string>("registration_endpoint"));
    metadata.client_id_metadata_document_supported =
        TRY(read_defaulted<bool>(fields, "client_id_metadata_document_supported"));
    // Optional rather than defaulted to empty, because discover treats the two differently: a
    // missing list is let through, while a list without S256 ends the sign-in.
    metadata.code_challenge_methods_supported =
        TRY(fields.optional<std::vector<std::string>>("code_challenge_methods_supported"));
    metadata.scopes_supported =
        TRY(read_defaulted<std::vector<std::string>>(fields, "scopes_supported"));
    return metadata;
}

Result<Registered> read_record(const platform::Json& value, std::type_identity<Registered>) {
    auto fields = TRY(platform::JsonFields::of(value, "Registered"));
    Registered registered;
    registered.client_id = TRY(fields.required<std::string>("client_id"));
    registered.client_secret = TRY(fields.optional<std::string>("client_secret"));
    return registered;
}

// Nothing means the request is not an answer to this sign-in and can be ignored; a Reply of either
// kind settles it. The state is checked before all else, so a request without it can't even report
// an error.
std::optional<Reply> callback_reply(std::string_view target, std::string_view state,
                                    const std::optional<std::string>& issuer,
                                    const std::function<bool(std::string_view code)>& code_fits) {
    auto pairs = oauth::callback_query(target);
    if (!pairs)
        return std::nullopt;
    // Returns a pointer into `pairs`, valid while that list lives. When a key appears twice the
    // first value counts.
    auto first = [&](std::string_view key) -> const std::string* {
        auto found =
            std::ranges::find_if(*pairs, [&](const auto& pair) { return pair.first == key; });
        return found == pairs->end() ? nullptr : &found->second;
    };
    // A stray request with a wrong or missing state is not this sign-in's failure.
    const std::string* sent_state = first("state");
    if (sent_state == nullptr || *sent_state != state)
        return std::nullopt;
    // Compared only when both sides name an issuer; a server that sends no "iss" is not turned
    // down for it.
    if (const std::string* sent_issuer = first("iss");
        sent_issuer && issuer && *sent_issuer != *issuer)
        return Reply{Reply::Kind::Error, "The sign-in answer came from a different server"};
    // The code is looked at before "error", so an answer carrying both counts as a code. An empty
    // or unfitting code is ignored rather than reported.
    if (const std::string* code = first("code")) {
        if (code->empty() || !code_fits(*code))
            return std::nullopt;
        return Reply{Reply::Kind::Code, *code};
    }
    if (const std::string* error = first("error")) {
        const std::string* description = first("error_description");
        return Reply{Reply::Kind::Error, description ? *description : *error};
    }
    return std::nullopt;
}

std::optional<Reply> reply(std::string_view target, std::string_view state,
                           const std::optional<std::string>& issuer) {
    auto fits = [](std::string_view code) {
        const bool plain = std::ranges::none_of(
            platform::characters(code), [](const platform::Character& character) {
                char32_t point = character.code_point;
                return platform::is_white_space(point) || point < 0x20 ||
                       (point >= 0x7f && point <= 0x9f);
            });
        // The limit is in bytes, while the test for blanks and control characters goes by code
        // point.
        return code.size() <= k_code_limit && plain;
    };
    return callback_reply(target, state, issuer, fits);
}

std::string authorize_url(const AuthServer& server, std::string_view client_id,
                          std::string_view state, std::string_view code_challenge,
                          std::string_view redirect_uri) {
    // code_challenge must already be the S256 hash of the verifier, as the method is fixed here.
    // The redirect address has to match the one sent later with the code, which OAuth servers
    // compare.
    platform::FormFields pairs{
        {"response_type", "code"},
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"state", std::string(state)},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
        {"resource", server.resource},
    };
    if (server.scope)
        pairs.emplace_back("scope", *server.scope);
    platform::WebUrl url = server.authorization_endpoint;
    std::string encoded = platform::form_encode(pairs);
    // An endpoint may have a query of its own, which is kept: "/authorize?tenant=1" becomes
    // "/authorize?tenant=1&response_type=code" and so on. Replacing it would lose what the server
    // needs to recognise the request.
    if (url.query && !url.query->empty())
        *url.query += "&" + encoded;
    else
        url.query = std::move(encoded);
    return url.href();
}

Result<platform::http::Client> http(const platform::WebUrl& server) {
    // Every hop is judged by the rule of the addresses discovery picks itself: a server elsewhere
    // must not reach this computer's services by answering with a redirect, whether the next
    // address says so or only its name's address does.
    auto check = [server](std::string_view next) -> Result<std::vector<platform::http::Pin>> {
        auto parsed = platform::parse_web_url(next);
        if (!parsed.ok() || !may_visit(server, parsed.value()))
            return Error("the address is not one sign-in requests may go to");
        return reach(server, parsed.value());
    };
    return sign_in_client(
        platform::http::RedirectPolicy::follow_or_answer(check, k_redirect_limit));
}

// The client and request are taken by value and moved into the work, because the blocking read can
// be abandoned and may then outlast this coroutine. `unreachable` is the opening of the message
// used when no answer came at all.
platform::Task<Result<platform::http::Response>> read_limited(platform::http::Client client,
                                                              platform::http::Request request,
                                                              std::string unreachable) {
    auto work = [client = std::move(client),
                 request = std::move(request)](const platform::http::CancelToken& cancel) {
        LimitedRead read{platform::http::Response(), {}, false};
        auto on_chunk = [&read](const platform::http::Response&, std::string_view chunk) {
            // Tested before appending, so the body in memory never exceeds k_answer_limit; a body
            // of exactly that size still passes.
            if (read.body.size() + chunk.size() > k_answer_limit) {
                read.too_large = true;
                return platform::http::Flow::Stop;
            }
            read.body.append(chunk);
            return platform::http::Flow::Continue;
        };
        read.response = client.stream(request, on_chunk, cancel);
        return read;
    };
    auto waited = platform::http::abandonable<LimitedRead>(std::move(work));
    LimitedRead read = co_await std::move(waited);
    // Checked first, since stopping the stream early could otherwise be reported as a broken
    // connection.
    if (read.too_large)
        co_return Error("The server's answer is too large.");
    if (!read.response.ok()) {
        const platform::http::Failure& failure = read.response.error();
        // A status means the head had arrived and the body was cut short, so calling the server
        // unreachable would mislead.
        if (failure.status)
            co_return fail("The server's answer broke off: {}", failure.reason());
        co_return Error(web::net_error(unreachable, failure));
    }
    platform::http::Response response = std::move(read.response).value();
    // The chunks went to the callback, so the gathered body is put back for callers that expect it
    // in the response.
    response.body = std::move(read.body);
    co_return response;
}

// ---- token answers ------------------------------------------------------------------------------

std::optional<std::int64_t> lifetime(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (!value.is_string())
        return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    const bool negative = text.starts_with('-');
    if (text.starts_with('+') || negative)
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // Counted towards the negative side, which reaches one further than the positive one.
    std::int64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Refuses a digit before it can overflow, since signed overflow is undefined. With
        // -922337203685477580 so far, an 8 still fits and lands on the minimum, while a 9 is
        // refused.
        if (number < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        // Subtracting builds the negative of the number: "42" goes 0, -4, -42, and the last line
        // turns it into 42.
        number = number * 10 - digit;
    }
    if (negative)
        return number;
    // The minimum has no positive counterpart, so negating it would overflow.
    // "9223372036854775808" therefore gives nothing, while the same digits with a minus sign are
    // accepted.
    if (number == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return -number;
}

// Both values must be in the same unit. A sum out of range is held at the end it ran past: a huge
// lifetime gives the latest time instead of wrapping round to one long gone. A negative lifetime
// gives a time before `now`.
std::int64_t expiry(std::int64_t now, std::int64_t lifetime) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(now, lifetime, &sum))
        return lifetime > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    return sum;
}

Result<Granted> read_granted(std::string_view body) {
    auto object = single_object(body);
    if (!object)
        return Error("the answer is not one JSON object");
    auto fields = TRY(platform::JsonFields::of(*object));
    Granted granted;
    granted.access_token = TRY(fields.required<std::string>("access_token"));
    granted.refresh_token = TRY(fields.optional<std::string>("refresh_token"));
    // Read apart from the other fields so that an odd lifetime doesn't cost the user the sign-in:
    // "soon" leaves expires_in empty and the access token is still used.
    if (auto found = object->find("expires_in"); found != object->end())
        granted.expires_in = lifetime(*found);
    if (auto found = object->find("refresh_token_expires_in"); found != object->end())
        granted.refresh_token_expires_in = lifetime(*found);
    return granted;
}

Result<Refused> read_refused(std::string_view body) {
    auto object = single_object(body);
    if (!object)
        return Error("the answer is not one JSON object");
    auto fields = TRY(platform::JsonFields::of(*object));
    Refused refused;
    // Required, so a body without it counts as unreadable and grant falls back to naming the HTTP
    // status.
    refused.error = TRY(fields.required<std::string>("error"));
    refused.error_description = TRY(fields.optional<std::string>("error_description"));
    return refused;
}

// An absent lifetime leaves the matching expiry unset. An answer without a refresh token leaves
// tokens.refresh empty; no earlier one is carried over here. `refresh` is stored along with the
// tokens, so a later grant has its endpoint, client and resource without a new discovery.
connectors::Tokens granted_tokens(const Granted& granted, const Refresh& refresh,
                                  std::int64_t now) {
    connectors::Tokens tokens;
    tokens.access = granted.access_token;
    tokens.refresh = granted.refresh_token;
    if (granted.expires_in)
        tokens.expires_at = expiry(now, *granted.expires_in);
    if (granted.refresh_token_expires_in)
        tokens.refresh_expires_at = expiry(now, *granted.refresh_token_expires_in);
    tokens.oauth = refresh;
    return tokens;
}

// `pairs` brings the fields of the particular grant, such as the code or the refresh token; those
// common to all grants are added here. The clock is held by reference and must live until the task
// ends.
platform::Task<Result<connectors::Tokens>> grant(Refresh refresh, platform::FormFields pairs,
                                                 const platform::Clock& clock) {
    pairs.emplace_back("client_id", refresh.client_id);
    pairs.emplace_back("resource", refresh.resource);
    if (refresh.client_secret)
        pairs.emplace_back("client_secret", *refresh.client_secret);
    // No redirects: the body carries the code or token and perhaps the client secret, and
    // following one would send them to an address the token endpoint chose.
    auto client = CO_TRY(sign_in_client(platform::http::RedirectPolicy::none()));

    platform::http::Request request;
    request.method = "POST";
    request.url = refresh.token_endpoint;
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
    request.set_header("Accept", "application/json");
    request.body = platform::form_encode(pairs);
    // The token endpoint came from the server's documents: it reaches as far as the server's own
    // address allows.
    if (auto resource = platform::parse_web_url(refresh.resource); resource.ok()) {
        // Judging a host may need a name lookup, so it runs on the blocking pool. Capturing
        // `resource` by reference works because the coroutine waits here until it is done.
        auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
        auto judging = runtime.blocking([&resource] { return reach_of_server(resource.value()); });
        request.reach = co_await std::move(judging);
    } else {
        // A resource that is no web address gives nothing to judge by, so the narrower limit
        // applies.
        request.reach = platform::http::Reach::PublicOnly;
    }
    auto reading =
        read_limited(std::move(client), std::move(request), "Couldn't reach the server's sign-in");
    auto answer = co_await std::move(reading);
    const platform::http::Response answered = CO_TRY(std::move(answer));

    const int status = answered.status;
    // A 400 with {"error":"invalid_grant"} reads "The server refused the sign-in: invalid_grant",
    // unless a description is given, which takes precedence. A body that isn't such a record
    // leaves just the status to report.
    if (!is_success_status(status)) {
        // A redirect is a refusal whatever its body says: it was not followed.
        auto refused = status >= 300 && status <= 399 ? Result<Refused>(Error("a redirect"))
                                                      : read_refused(answered.body);
        if (refused.ok())
            co_return fail("The server refused the sign-in: {}",
                           refused->error_description.value_or(refused->error));
        co_return fail("The server refused the sign-in (HTTP {}).", status);
    }
    auto granted = read_granted(answered.body);
    if (!granted.ok())
        co_return Error("The server's sign-in answer is unreadable.");
    // The clock is read after the answer has come, so the lifetime counts from its arrival and not
    // from the sending of the request.
    co_return granted_tokens(*granted, refresh, connectors::now(clock));
}

// ---- discovery ---------------------------------------------------------------------------------

namespace {

// The WWW-Authenticate header of an answer, or "" when it is missing or holds anything but
// visible ASCII, blanks and tabs.
std::string challenge_of(const platform::http::Response& response) {
    auto header = response.header("WWW-Authenticate");
    if (!header)
        return {};
    // A header with other bytes is treated as absent, and discovery goes on with the well-known
    // addresses alone.
    const bool plain = std::ranges::all_of(
        *header, [](char c) { return c == ' ' || c == '\t' || (c > ' ' && c < 0x7f); });
    return plain ? std::string(*header) : std::string();
}

// `request` pinned by `reach` for the server at `server`, the lookup made on the blocking pool;
// nothing when the address is refused.
platform::Task<std::optional<platform::http::Request>> reachable(const platform::WebUrl& server,
                                                                 const platform::WebUrl& address,
                                                                 platform::http::Request request) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Both addresses are captured by reference, so the caller must keep them alive until this task
    // has finished.
    auto looking = runtime.blocking([&server, &address] { return reach(server, address); });
    auto pins = co_await std::move(looking);
    if (!pins)
        co_return std::nullopt;
    request.pins = std::move(pins).value();
    co_return request;
}

// GETs a metadata document for the server at `server` and reads it as T; nothing when its address
// is refused, the request fails, the status is not 2xx or the body is too large, broken off or not
// such a document.
template <typename T>
platform::Task<std::optional<T>> fetch_metadata(platform::http::Client client,
                                                const platform::WebUrl& server,
                                                const platform::WebUrl& url,
                                                platform::http::Reach reach) {
    platform::http::Request asked;
    asked.url = url.href();
    // Set before the request is handed to reachable, which adds pins and leaves the rest alone.
    // The pins fix the address of a looked-up name, and this limits what kind of address may be
    // contacted.
    asked.reach = reach;
    asked.set_header("Accept", "application/json");
    auto pinning = reachable(server, url, std::move(asked));
    auto pinned = co_await std::move(pinning);
    if (!pinned)
        co_return std::nullopt;
    platform::http::Request request = std::move(*pinned);
    auto reading = read_limited(std::move(client), std::move(request), "Couldn't reach the server");
    auto answered = co_await std::move(reading);
    // All failures look alike to the caller, because discover reacts to each in the same way: it
    // tries the next candidate.
    if (!answered || !is_success_status(answered->status))
        co_return std::nullopt;
    auto object = single_object(answered->body);
    if (!object)
        co_return std::nullopt;
    auto document = platform::read_json<T>(*object);
    if (!document)
        co_return std::nullopt;
    co_return std::move(document).value();
}

}  // namespace

// "signIn" means the app can obtain a client id by itself, through its published document or by
// registering. "clientId" means neither way is open and the user has to supply one. The document
// counts only when the server supports it and the app has one to offer.
std::string_view sign_in_needs(const AuthServer& server,
                               const std::optional<std::string>& document) {
    if (server.client_document_supported && document)
        return "signIn";
    return server.registration_endpoint ? "signIn" : "clientId";
}

namespace {

// The unauthenticated first request of discovery, whose answer's challenge says where the
// server's metadata is.
platform::http::Request initialize_request(const platform::WebUrl& server) {
    platform::http::Request hello;
    hello.method = "POST";
    hello.url = server.href();
    hello.set_header("Content-Type", "application/json");
    // An MCP server may answer a POST with plain JSON or with an event stream, and the protocol
    // asks clients to accept both.
    hello.set_header("Accept", "application/json, text/event-stream");
    hello.body = platform::Json{{"id", 1},
                                {"jsonrpc", "2.0"},
                                {"method", "initialize"},
                                {"params", mcp::initialize_params()}}
                     .dump();
    return hello;
}

}  // namespace

// Three outcomes must be kept apart: an AuthServer when sign-in is possible, an empty value when
// no usable metadata was found, and an error when the server can't be reached or its sign-in can't
// be used.
platform::Task<Result<std::optional<AuthServer>>> discover(platform::http::Client client,
                                                           platform::WebUrl server) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);

    // Asked without a token, the server says in its challenge where its metadata is. Only the
    // head matters: the body is never read.
    platform::http::Request hello = initialize_request(server);
    // A server whose name leads to this computer though its address does not say so is asked
    // nothing, as its other addresses would be refused.
    auto pinning = reachable(server, server, std::move(hello));
    auto pinned = co_await std::move(pinning);
    if (!pinned)
        co_return std::nullopt;
    auto asking = platform::http::stream_async(
        runtime, client, std::move(*pinned), [](const platform::http::Response&, std::string_view) {
            return platform::http::Flow::Stop;
        });
    auto answered = co_await std::move(asking);
    if (!answered)
        co_return Error(web::net_error("Couldn't reach the server", answered.error()));
    const std::string challenge = challenge_of(*answered);
    // Every address from here on comes from the server's answers.
    const platform::http::Reach reach = platform::http::reach_of_links(*answered);

    // Tried in order: the address named in the challenge, then the well-known one with the
    // server's path, then the one for the whole host.
    std::vector<platform::WebUrl> candidates;
    if (auto named = auth_param(challenge, "resource_metadata")) {
        if (auto resolved = platform::parse_web_url(*named, &server))
            candidates.push_back(std::move(resolved).value());
    }
    for (bool with_path : {true, false}) {
        auto url = well_known(server, "oauth-protected-resource", with_path);
        // For a server without a path both well-known forms are the same address, and comparing
        // with the last entry keeps it from being fetched twice. The same holds when the challenge
        // already named the form with the path.
        if (url && (candidates.empty() || candidates.back().href() != url->href()))
            candidates.push_back(std::move(*url));
    }
    std::optional<ResourceMetadata> resource;
    for (const platform::WebUrl& candidate : candidates) {
        if (!may_visit(server, candidate))
            continue;
        auto fetching = fetch_metadata<ResourceMetadata>(client, server, candidate, reach);
        resource = co_await std::move(fetching);
        if (resource)
            break;
    }
    // Ends discovery rather than trying the next candidate, since a token for another resource is
    // not meant for this server. A document that names no resource is accepted.
    if (resource && resource->resource && !same_resource(*resource->resource, server))
        co_return fail(
            "This server's sign-in details are for another address ({}), so the app won't sign in "
            "to it.",
            *resource->resource);

    platform::WebUrl issuer;
    // Only the first authorization server listed is used. Its address is not visited itself; each
    // metadata address derived from it passes may_visit below.
    if (resource && !resource->authorization_servers.empty()) {
        auto named = platform::parse_web_url(resource->authorization_servers.front());
        if (!named)
            co_return Error("The server names an authorization server that isn't a web address.");
        issuer = std::move(named).value();
    } else {
        // Without a named authorization server the root of the server's own host serves as issuer,
        // leaving out its path.
        issuer = platform::parse_web_url("/", &server).value();
    }
    std::optional<ServerMetadata> metadata;
    for (const platform::WebUrl& candidate : server_metadata_urls(issuer)) {
        if (!may_visit(server, candidate))
            continue;
        auto fetching = fetch_metadata<ServerMetadata>(client, server, candidate, reach);
        metadata = co_await std::move(fetching);
        if (metadata)
            break;
    }
    if (!metadata)
        co_return std::nullopt;

    // A server that doesn't list its methods gets the benefit of the doubt; one that lists them
    // without S256 is refused, because authorize_url sends no other method.
    if (const auto& methods = metadata->code_challenge_methods_supported;
        methods && std::ranges::find(*methods, "S256") == methods->end())
        co_return Error(
            "This server's sign-in doesn't support PKCE, which the app requires. Paste an access "
            "token instead.");
    auto endpoint = [&](const std::string& text) -> std::optional<platform::WebUrl> {
        auto parsed = platform::parse_web_url(text);
        if (!parsed || !may_visit(server, *parsed))
            return std::nullopt;
        return std::move(parsed).value();
    };
    auto authorization = endpoint(metadata->authorization_endpoint);
    auto token = endpoint(metadata->token_endpoint);
    if (!authorization || !token)
        co_return Error(
            "This server's sign-in addresses aren't HTTPS. Paste an access token instead.");

    AuthServer found{std::move(*authorization), std::move(*token)};
    found.issuer = metadata->issuer;
    // The resource is kept exactly as the document writes it. authorize_url and grant both send
    // this value, and the authorization server may compare the two.
    found.resource = resource && resource->resource ? *resource->resource : server.href();
    found.client_document_supported = metadata->client_id_metadata_document_supported;
    found.reach = reach;
    // Turns ["read", "write"] into "read write", the form OAuth expects. An empty list gives
    // nothing instead of "", so the next source of scopes gets its turn.
    auto joined = [](const std::vector<std::string>& scopes) -> std::optional<std::string> {
        std::string text;
        for (std::size_t index = 0; index < scopes.size(); ++index)
            text += (index == 0 ? "" : " ") + scopes[index];
        if (text.empty())
            return std::nullopt;
        return text;
    };
    // The challenge comes first as the most specific source, then the resource's list, then the
    // authorization server's. If none has any, scope stays empty and authorize_url leaves the
    // parameter out.
    found.scope = auth_param(challenge, "scope");
    if (!found.scope && resource)
        found.scope = joined(resource->scopes_supported);
    if (!found.scope)
        found.scope = joined(metadata->scopes_supported);
    // Unlike the two endpoints above, a refused registration address is not an error. It is
    // dropped, and sign_in_needs then answers "clientId" unless the client document can be used.
    if (metadata->registration_endpoint)
        found.registration_endpoint = endpoint(*metadata->registration_endpoint);
    co_return found;
}

}  // namespace talvoria::custom_connectors
