#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <variant>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/addresses.hpp"
#include "platform/http_internal.hpp"
#include "platform/text.hpp"

namespace talvoria::platform::http {

namespace {

// libcurl must be set up once per process before any handle is made; a function-local static
// makes the first caller do it while concurrent callers wait.
CURLcode global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

using UrlHandle = Owned<CURLU, curl_url_cleanup>;

// The parts of an address that decide where a request goes. Each parse uses a fresh handle: a
// reused one would resolve a bad address against the previous one.
struct UrlParts {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;
};

std::string url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr)
        return {};
    std::string copy(text);
    curl_free(text);
    return copy;
}

// Parses `url`, resolved against `base` when one is given. Answers the reason on failure.
std::variant<UrlParts, std::string> parse_url(std::string_view url, std::string_view base = {}) {
    UrlHandle handle(curl_url());
    if (!handle)
        throw std::bad_alloc();
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (!base.empty()) {
        CURLUcode code =
            curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), flags);
        if (code != CURLUE_OK)
            return fmt::format("invalid url: {}", curl_url_strerror(code));
    }
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags);
    if (code != CURLUE_OK)
        return fmt::format("invalid url: {}", curl_url_strerror(code));
    UrlParts parts;
    parts.url = url_part(handle.get(), CURLUPART_URL);
    parts.scheme = url_part(handle.get(), CURLUPART_SCHEME);
    parts.host = ascii_lower(url_part(handle.get(), CURLUPART_HOST));
    parts.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

}  // namespace

Failure make_failure(FailureKind kind, const Request& request, std::string_view summary,
                     std::vector<std::string> causes, std::optional<int> status) {
    return Failure{kind, fmt::format("{} {}: {}", request.method, request.url, summary),
                   std::move(causes), status};
}

namespace {

// A line break in a header would end it early and start another that the caller never wrote, and
// a NUL byte cuts it short; whatever built the header, such a request is not sent.
std::optional<Failure> header_failure(const Request& request) {
    auto breaks_lines = [](std::string_view text) {
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    for (const Header& header : request.headers) {
        if (breaks_lines(header.name)) {
            return make_failure(FailureKind::InvalidRequest, request, "invalid header name",
                                {"a header name contains a line break or NUL byte"});
        }
        if (breaks_lines(header.value)) {
            // The value may be a credential: the cause names the header, never its value.
            std::string cause = fmt::format(
                "the value of the header \"{}\" contains a line break or NUL byte", header.name);
            return make_failure(FailureKind::InvalidRequest, request, "invalid header value",
                                {cause});
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- requests and responses ---------------------------------------------------------------------

void Request::set_header(std::string_view name, std::string value, Sensitive sensitive) {
    std::erase_if(headers, [&](const Header& header) {
        return equal_ignoring_ascii_case(header.name, name);
    });
    headers.push_back(Header{std::string(name), std::move(value), sensitive});
}

std::vector<boost::asio::ip::address> resolve(const std::string& host) {
    namespace ip = boost::asio::ip;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    Owned<addrinfo, freeaddrinfo> owned(found);
    std::vector<ip::address> addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            addresses.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ip::address_v6::bytes_type bytes;
            std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr),
                      bytes.begin());
            addresses.push_back(ip::address_v6(bytes));
        }
    }
    return addresses;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (equal_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

bool Failure::is_timeout() const {
    if (kind == FailureKind::ConnectTimeout || kind == FailureKind::ReadTimeout ||
        kind == FailureKind::TotalTimeout)
        return true;
    // A time limit of the system rather than of the client: the kernel gave up on a connection
    // that stopped answering, and curl reports a failed connect, send or read whose cause is the
    // system's error text. It is as much a time-out as the client's own limits.
    const std::string timed_out = describe_errno(ETIMEDOUT);
    return std::ranges::find(causes, timed_out) != causes.end();
}

bool Failure::is_connect() const {
    return kind == FailureKind::Dns || kind == FailureKind::Connect || kind == FailureKind::Tls ||
           kind == FailureKind::ConnectTimeout;
}

std::string Failure::describe() const {
    std::string text = message;
    for (const std::string& cause : causes) {
        // libcurl's detail often ends with its generic text, which is also the first cause.
        if (std::string_view(text).ends_with(cause))
            continue;
        text += ": ";
        text += cause;
    }
    return text;
}

std::string Failure::reason() const {
    if (causes.empty())
        return message;
    std::string reason;
    for (const std::string& cause : causes) {
        if (!reason.empty())
            reason += ": ";
        reason += cause;
    }
    return reason;
}

Reach reach_of_links(const Response& response) {
    return response.from_public ? Reach::PublicOnly : Reach::AsGiven;
}

Failure status_failure(const Response& response) {
    return Failure{FailureKind::Status,
                   fmt::format("{} answered with HTTP status {}", response.url, response.status),
                   {fmt::format("HTTP status {}", response.status)},
                   response.status};
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

// ---- cancellation -------------------------------------------------------------------------------

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    for (CURLM* multi : m_state->waiting)
        curl_multi_wakeup(multi);
}

bool CancelToken::cancelled() const {
    return m_state->cancelled.load();
}
// ---- requests across redirects ------------------------------------------------------------------

namespace {

Failure redirect_failure(const Request& request, const Response& response, std::string_view summary,
                         std::vector<std::string> causes) {
    return make_failure(FailureKind::Redirect, request, summary, std::move(causes),
                        response.status);
}

// Rewrites the request for the next hop the way browsers do: 303 turns anything but HEAD into a
// GET, 301 and 302 turn a POST into a GET, and 307 and 308 keep method and body. Credentials do
// not travel to another origin.
void prepare_next_hop(Request& request, int status, const UrlParts& from, const UrlParts& to) {
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
        request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const Header& header) {
            return equal_ignoring_ascii_case(header.name, "content-type") ||
                   equal_ignoring_ascii_case(header.name, "content-length");
        });
    }
    bool same_origin = from.scheme == to.scheme && from.host == to.host && from.port == to.port;
    if (!same_origin) {
        std::erase_if(request.headers, [](const Header& header) {
            return header.sensitive == Sensitive::Yes ||
                   equal_ignoring_ascii_case(header.name, "authorization") ||
                   equal_ignoring_ascii_case(header.name, "proxy-authorization") ||
                   equal_ignoring_ascii_case(header.name, "cookie");
        });
    }
    request.url = to.url;
}

// The judgement of where a hop to `target` may go: nothing when it may go as it is, else a pin to
// the public address that was judged, or the refusal's sentence.
struct HopJudgement {
    std::optional<Pin> pin;
    std::optional<std::string> refusal;
};

// The first of the environment variables `names` that is set and not empty.
std::optional<std::string_view> first_variable(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::string_view(value);
    }
    return std::nullopt;
}

// The host without the brackets of an IPv6 literal or a final dot, in lower case.
std::string bare_host(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    if (host.ends_with('.'))
        host.remove_suffix(1);
    return ascii_lower(host);
}

// Whether the first `bits` bits of two addresses of the same family agree.
bool same_prefix(const asio::ip::address& one, const asio::ip::address& other, unsigned bits) {
    auto bytes_of = [](const asio::ip::address& address) {
        std::vector<unsigned char> bytes;
        if (address.is_v4()) {
            auto four = address.to_v4().to_bytes();
            bytes.assign(four.begin(), four.end());
        } else {
            auto six = address.to_v6().to_bytes();
            bytes.assign(six.begin(), six.end());
        }
        return bytes;
    };
    const auto first = bytes_of(one);
    const auto second = bytes_of(other);
    if (one.is_v4() != other.is_v4() || bits > first.size() * 8)
        return false;
    for (unsigned bit = 0; bit < bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((first[bit / 8] & mask) != (second[bit / 8] & mask))
            return false;
    }
    return true;
}

// One entry of the exclusion list against the host (bare) at `port`.
bool no_proxy_entry_names(std::string_view entry, std::string_view host, std::uint16_t port) {
    // A port: after the brackets of an IPv6 literal, or after the one colon of a name or an IPv4
    // address (a bare IPv6 address has several and no port).
    std::optional<std::string_view> entry_port;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos)
            return false;
        if (close + 1 < entry.size() && entry[close + 1] == ':')
            entry_port = entry.substr(close + 2);
        entry = entry.substr(0, close + 1);
    } else if (const auto colon = entry.find(':');
               colon != std::string_view::npos &&
               entry.find(':', colon + 1) == std::string_view::npos) {
        entry_port = entry.substr(colon + 1);
        entry = entry.substr(0, colon);
    }
    if (entry_port && *entry_port != std::to_string(port))
        return false;
    std::string_view prefix_bits;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        prefix_bits = entry.substr(slash + 1);
        entry = entry.substr(0, slash);
    }
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    const std::string name = bare_host(entry);
    if (name.empty())
        return false;
    const auto host_address = parse_ip_literal(host);
    const auto entry_address = parse_ip_literal(name);
    if (host_address || entry_address) {
        if (!host_address || !entry_address)
            return false;
        if (prefix_bits.empty())
            return *host_address == *entry_address;
        unsigned bits = 0;
        for (char digit : prefix_bits) {
            if (digit < '0' || digit > '9' || bits > 128)
                return false;
            bits = bits * 10 + static_cast<unsigned>(digit - '0');
        }
        return same_prefix(*host_address, *entry_address, bits);
    }
    if (!prefix_bits.empty())
        return false;
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

// The proxy a hop to `target` goes through by the environment: the scheme's own variable
// ("http_proxy" only in lower case), else "all_proxy", unless "no_proxy" names the host. Nothing:
// the hop goes directly. This reading alone decides: libcurl is handed its answer and never
// reads the environment itself, so that no hop the checks let go directly is sent elsewhere.
std::optional<std::string> environment_proxy(const UrlParts& target) {
    const bool http = equal_ignoring_ascii_case(target.scheme, "http");
    auto proxy =
        http ? first_variable({"http_proxy"}) : first_variable({"https_proxy", "HTTPS_PROXY"});
    if (!proxy)
        proxy = first_variable({"all_proxy", "ALL_PROXY"});
    if (!proxy)
        return std::nullopt;
    const auto no_proxy = first_variable({"no_proxy", "NO_PROXY"}).value_or("");
    const int port = std::stoi(target.port);
    if (port > 0 && port <= 65535 &&
        no_proxy_names(no_proxy, target.host, static_cast<std::uint16_t>(port)))
        return std::nullopt;
    return std::string(*proxy);
}

bool through_proxy(const UrlParts& target) {
    return environment_proxy(target).has_value();
}

}  // namespace

bool no_proxy_names(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    const std::string bare = bare_host(host);
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
        const auto end = rest.find_first_of(", \t");
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (entry == "*")
            return true;
        if (!entry.empty() && no_proxy_entry_names(entry, bare, port))
            return true;
    }
    return false;
}

namespace {

HopJudgement judge_hop(const UrlParts& target) {
    const HostJudgement judged = judge_host(target.host);
    if (judged.reach != HostReach::Public)
        return {std::nullopt, judged.sentence()};
    // An address literal is connected to as written; a name is pinned to the address judged,
    // unless the hop goes through the environment's proxy, which looks the name up itself (the
    // usual way out of an office network): a pin would send it around the proxy.
    if (parse_ip_literal(judged.host) || through_proxy(target))
        return {};
    auto port = static_cast<std::uint16_t>(std::stoi(target.port));
    return {Pin{target.host, port, judged.address.to_string()}, std::nullopt};
}

Failure blocked_failure(const Request& request, std::string_view summary, std::string sentence,
                        std::optional<int> status = {}) {
    return make_failure(FailureKind::Blocked, request, summary, {std::move(sentence)}, status);
}

// Decides the next hop after the redirect `head` from `hop` to `target`: a failure (or the
// redirect itself as the answer) when it is refused, nothing when it may be followed, in which
// case `hop` gains the pins the checks asked for.
std::optional<Result<Response>> refuse_redirect(const ClientOptions& options, Request& hop,
                                                const Response& head, const UrlParts& target,
                                                int hops_followed) {
    const bool answer_refused = options.redirects.refused == RedirectPolicy::Refused::Answer;
    if (hops_followed >= options.redirects.max_hops) {
        if (answer_refused)
            return Result<Response>(head);
        return redirect_failure(hop, head, "too many redirects", {"too many redirects"});
    }
    if (options.redirects.check) {
        auto allowed = options.redirects.check(target.url);
        if (!allowed) {
            if (answer_refused)
                return Result<Response>(head);
            return redirect_failure(hop, head, fmt::format("redirect to {} refused", target.url),
                                    {"redirect refused", allowed.error().message});
        }
        // Later pins win over earlier ones for the same host and port.
        for (Pin& pin : allowed.value())
            hop.pins.push_back(std::move(pin));
    }
    if (hop.reach == Reach::PublicOnly || head.from_public) {
        HopJudgement judged = judge_hop(target);
        if (judged.refusal) {
            if (answer_refused)
                return Result<Response>(head);
            return blocked_failure(hop, fmt::format("redirect to {} refused", target.url),
                                   std::move(*judged.refusal), head.status);
        }
        if (judged.pin)
            hop.pins.push_back(std::move(*judged.pin));
    }
    return std::nullopt;
}

Result<Response> perform(const ClientOptions& options, const Request& original,
                         const ChunkHandler* on_chunk, const CancelToken& cancel) {
    if (CURLcode code = global_init(); code != CURLE_OK) {
        return make_failure(FailureKind::Other, original, curl_easy_strerror(code),
                            {curl_easy_strerror(code)});
    }
    if (auto refused = header_failure(original))
        return std::move(*refused);
    std::optional<Clock::time_point> deadline;
    if (options.total_timeout)
        deadline = Clock::now() + *options.total_timeout;

    Request hop = original;
    for (int hops_followed = 0;; ++hops_followed) {
        auto parsed = parse_url(hop.url);
        if (auto* reason = std::get_if<std::string>(&parsed))
            return make_failure(FailureKind::InvalidRequest, hop, *reason, {*reason});
        const UrlParts& current = std::get<UrlParts>(parsed);
        if (!is_web_scheme(current.scheme)) {
            std::string reason = fmt::format("unsupported url scheme \"{}\"", current.scheme);
            return make_failure(FailureKind::InvalidRequest, hop, reason, {reason});
        }
        if (hops_followed == 0 && hop.reach == Reach::PublicOnly) {
            HopJudgement judged = judge_hop(current);
            if (judged.refusal)
                return blocked_failure(hop, "address refused", std::move(*judged.refusal));
            if (judged.pin)
                hop.pins.push_back(std::move(*judged.pin));
        }

        const bool pinned = std::any_of(hop.pins.begin(), hop.pins.end(), [&](const Pin& pin) {
            return equal_ignoring_ascii_case(pin.host, current.host) &&
                   std::to_string(pin.port) == current.port;
        });
        // A pinned host is reached directly: a proxy would look the name up itself and connect
        // wherever that leads, not to the checked address.
        const std::optional<std::string> proxy = pinned ? std::nullopt : environment_proxy(current);
        Transfer transfer(options, hop, proxy.value_or(""), on_chunk, cancel, deadline);
        HopOutcome outcome = TRY(transfer.run());
        // The peer of a hop through a proxy is the proxy (an office proxy on a private address),
        // which says nothing of where the hop led: the hop's own host is judged then, so that a
        // redirect from a public site must still lead to a public one.
        if (proxy)
            outcome.response.from_public = judge_host(current.host).reach == HostReach::Public;
        if (!outcome.redirect)
            return std::move(outcome.response);

        const Response& head = outcome.response;
        std::string location(*head.header("location"));
        auto next = parse_url(location, hop.url);
        if (std::holds_alternative<std::string>(next) ||
            !is_web_scheme(std::get<UrlParts>(next).scheme)) {
            if (options.redirects.refused == RedirectPolicy::Refused::Answer)
                return std::move(outcome.response);
            return redirect_failure(hop, head, "unusable redirect location",
                                    {"the redirect location is not an http or https address"});
        }
        const UrlParts& target = std::get<UrlParts>(next);
        if (auto refused = refuse_redirect(options, hop, head, target, hops_followed))
            return std::move(*refused);
        prepare_next_hop(hop, head.status, current, target);
    }
}

}  // namespace

// ---- the client ---------------------------------------------------------------------------------

talvoria::Result<Client> Client::create(ClientOptions options) {
    if (CURLcode code = global_init(); code != CURLE_OK)
        return Error(curl_easy_strerror(code));
    if (!options.extra_ca_file.empty()) {
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      &X509_STORE_free);
        bool loaded =
            store && X509_STORE_load_file(store.get(), options.extra_ca_file.c_str()) == 1;
        ERR_clear_error();
        if (!loaded)
            return fail("the certificate file {} could not be read", options.extra_ca_file);
    }
    return Client(std::move(options));
}

Result<Response> Client::send(const Request& request, const CancelToken& cancel) const {
    return perform(m_options, request, nullptr, cancel);
}

Result<Response> Client::stream(const Request& request, const ChunkHandler& on_chunk,
                                const CancelToken& cancel) const {
    return perform(m_options, request, &on_chunk, cancel);
}

// The work is a named local because g++ 12 destroys a capturing lambda that is a temporary in a
// co_await operand twice.
Task<Result<Response>> send_async(Runtime& runtime, Client client, Request request,
                                  CancelToken cancel) {
    auto work = [client = std::move(client), request = std::move(request), cancel] {
        return client.send(request, cancel);
    };
    co_return co_await runtime.blocking(std::move(work));
}

Task<Result<Response>> stream_async(Runtime& runtime, Client client, Request request,
                                    ChunkHandler on_chunk, CancelToken cancel) {
    auto work = [client = std::move(client), request = std::move(request),
                 on_chunk = std::move(on_chunk),
                 cancel] { return client.stream(request, on_chunk, cancel); };
    co_return co_await runtime.blocking(std::move(work));
}

}  // namespace talvoria::platform::http
