#include "platform/http.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <variant>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/deleter.hpp"
#include "platform/text.hpp"

namespace talvoria::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl must be set up once per process before any handle is made; a function-local static
// makes the first caller do it while concurrent callers wait.
CURLcode global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using MultiHandle = Owned<CURLM, curl_multi_cleanup>;
using UrlHandle = Owned<CURLU, curl_url_cleanup>;
using HeaderList = Owned<curl_slist, curl_slist_free_all>;

void append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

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

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string format_ms(std::chrono::milliseconds duration) {
    return fmt::format("{} ms", duration.count());
}

Failure make_failure(FailureKind kind, const Request& request, std::string_view summary,
                     std::vector<std::string> causes, std::optional<int> status = {}) {
    return Failure{kind, fmt::format("{} {}: {}", request.method, request.url, summary),
                   std::move(causes), status};
}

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

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    // Transfers waiting on this token; a cancel wakes each of them from its poll.
    std::mutex mutex;
    std::vector<CURLM*> waiting;
};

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

// ---- one hop of a request -----------------------------------------------------------------------

// What one hop ended with: a response to hand back, or the head of a redirect to follow (its body
// is never read).
struct HopOutcome {
    Response response;
    bool redirect = false;
};

// Runs one request on a multi handle of its own, so the wait can be woken by a cancel and the
// idle and whole-request limits can be checked between waits.
class Transfer {
public:
    // A pinned host is reached directly: a proxy would resolve the name itself and connect
    // wherever that leads, not to the checked address.
    enum class Route { MayUseProxy, Direct };

    Transfer(const ClientOptions& options, const Request& request, Route route,
             const ChunkHandler* on_chunk, const CancelToken& cancel,
             std::optional<Clock::time_point> deadline)
        : m_options(options),
          m_request(request),
          m_route(route),
          m_on_chunk(on_chunk),
          m_cancel(cancel),
          m_deadline(deadline) {}

    Result<HopOutcome> run();

private:
    // Keeps a multi handle listed in the cancel token while the transfer waits on it.
    class Waiting {
    public:
        Waiting(CancelToken::State& state, CURLM* multi) : m_state(state), m_multi(multi) {
            std::lock_guard lock(m_state.mutex);
            m_state.waiting.push_back(m_multi);
        }
        ~Waiting() {
            std::lock_guard lock(m_state.mutex);
            std::erase(m_state.waiting, m_multi);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        CancelToken::State& m_state;
        CURLM* m_multi;
    };

    // Takes the easy handle off the multi handle before either is cleaned up.
    class Attached {
    public:
        Attached(CURLM* multi, CURL* easy) : m_multi(multi), m_easy(easy) {
            if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
                throw std::bad_alloc();
        }
        ~Attached() { curl_multi_remove_handle(m_multi, m_easy); }
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;

    private:
        CURLM* m_multi;
        CURL* m_easy;
    };

    void configure(CURL* easy, HeaderList& headers, HeaderList& pins);
    Failure classify(CURL* easy, CURLcode code) const;
    Failure own_failure(FailureKind kind, std::string_view summary,
                        std::vector<std::string> causes) const;
    std::optional<int> status_if_known() const {
        return m_head_done ? std::optional<int>(m_response.status) : std::nullopt;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_connected(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static CURLcode on_tls_context(CURL*, void* context, void* self);

    const ClientOptions& m_options;
    const Request& m_request;
    Route m_route;
    const ChunkHandler* m_on_chunk;
    CancelToken m_cancel;
    std::optional<Clock::time_point> m_deadline;

    Response m_response;
    bool m_head_done = false;
    bool m_redirect = false;
    bool m_stopped = false;
    bool m_connected = false;
    std::exception_ptr m_exception;
    Clock::time_point m_last_activity = Clock::now();
    curl_off_t m_uploaded = 0;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    const size_t total = size * count;
    self.m_last_activity = Clock::now();
    // Trailers after a chunked body come through here too; they are not part of the head.
    if (self.m_head_done)
        return total;

    std::string_view line = trim_ascii_space(std::string_view(data, total));
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) response's head is replaced by the next one.
        self.m_response.headers.clear();
        self.m_response.status = 0;
        size_t space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::string_view code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                self.m_response.status =
                    (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
        return total;
    }
    if (line.empty()) {
        if (self.m_response.status >= 100 && self.m_response.status < 200)
            return total;
        self.m_head_done = true;
        if (self.m_options.redirects.mode == RedirectPolicy::Mode::Follow &&
            is_redirect_status(self.m_response.status) && self.m_response.header("location")) {
            // The redirect is followed: its body is of no use, so the hop ends here.
            self.m_redirect = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return total;
    }
    if ((data[0] == ' ' || data[0] == '\t') && !self.m_response.headers.empty()) {
        // An obsolete folded line continues the previous header's value.
        Header& previous = self.m_response.headers.back();
        previous.value += ' ';
        previous.value += line;
        return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return total;
    self.m_response.headers.push_back(
        Header{std::string(trim_ascii_space(line.substr(0, colon))),
               std::string(trim_ascii_space(line.substr(colon + 1)))});
    return total;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    const size_t total = size * count;
    self.m_last_activity = Clock::now();
    if (self.m_on_chunk == nullptr) {
        self.m_response.body.append(data, total);
        return total;
    }
    // An exception must not unwind through libcurl: it is kept and rethrown once the transfer
    // has been taken apart.
    try {
        if ((*self.m_on_chunk)(self.m_response, std::string_view(data, total)) == Flow::Stop) {
            self.m_stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        self.m_exception = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return total;
}

int Transfer::on_connected(void* self_pointer, char*, char*, int, int) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    self.m_connected = true;
    self.m_last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int Transfer::on_progress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t,
                          curl_off_t uploaded) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    // A long upload counts as activity: the server may well stay silent until it has all of it.
    if (uploaded != self.m_uploaded) {
        self.m_uploaded = uploaded;
        self.m_last_activity = Clock::now();
    }
    return 0;
}

CURLcode Transfer::on_tls_context(CURL*, void* context, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    int loaded = X509_STORE_load_file(store, self.m_options.extra_ca_file.c_str());
    ERR_clear_error();
    return loaded == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void Transfer::configure(CURL* easy, HeaderList& headers, HeaderList& pins) {
    const Request& request = m_request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer);
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, m_options.connect_timeout.count())));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (!m_options.user_agent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    if (!m_options.extra_ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_tls_context);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    }

    bool sends_body = false;
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
        if (sends_body) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool has_content_type = false;
    for (const Header& header : request.headers) {
        if (equal_ignoring_ascii_case(header.name, "content-type"))
            has_content_type = true;
        // libcurl sends a header with an empty value only when it is written with a semicolon.
        append(headers,
               header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // libcurl would otherwise wait for "100 Continue" before large bodies, and label every body
    // as a form; the caller's headers say what the body is.
    append(headers, "Expect:");
    if (sends_body && !has_content_type)
        append(headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    for (const Pin& pin : request.pins) {
        bool bare_ipv6 =
            pin.address.find(':') != std::string::npos && !pin.address.starts_with('[');
        append(pins, fmt::format("{}:{}:{}", pin.host, pin.port,
                                 bare_ipv6 ? "[" + pin.address + "]" : pin.address));
    }
    if (pins)
        curl_easy_setopt(easy, CURLOPT_RESOLVE, pins.get());
    if (m_route == Route::Direct)
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
}

Failure Transfer::own_failure(FailureKind kind, std::string_view summary,
                              std::vector<std::string> causes) const {
    return make_failure(kind, m_request, summary, std::move(causes), status_if_known());
}

// Turns libcurl's outcome into a failure. The causes hold only texts without the request's
// address (libcurl's generic texts, the system's error text, and the detail for the kinds where
// it names no host), so that words in an address are never mistaken for a reason.
Failure Transfer::classify(CURL* easy, CURLcode code) const {
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    const std::string generic = curl_easy_strerror(code);
    const std::string detail = m_error_buffer[0] != '\0' ? std::string(m_error_buffer) : generic;

    FailureKind kind = FailureKind::Other;
    bool with_detail = false;
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            kind = FailureKind::InvalidRequest;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = FailureKind::Dns;
            break;
        case CURLE_COULDNT_CONNECT:
            kind = FailureKind::Connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = m_connected ? FailureKind::TotalTimeout : FailureKind::ConnectTimeout;
            with_detail = true;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            kind = FailureKind::Tls;
            with_detail = true;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            kind = m_head_done ? FailureKind::Body : FailureKind::Send;
            break;
        case CURLE_PARTIAL_FILE:
            kind = FailureKind::Body;
            with_detail = true;
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            kind = FailureKind::Decode;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = FailureKind::Redirect;
            break;
        default:
            break;
    }

    std::vector<std::string> causes{generic};
    if (with_detail && detail != generic)
        causes.push_back(detail);
    if (os_error != 0 && !with_detail)
        causes.push_back(describe_errno(static_cast<int>(os_error)));
    return make_failure(kind, m_request, detail, std::move(causes), status_if_known());
}

Result<HopOutcome> Transfer::run() {
    if (m_cancel.cancelled())
        return own_failure(FailureKind::Cancelled, "cancelled", {"the request was cancelled"});

    HeaderList headers;
    HeaderList pins;
    MultiHandle multi(curl_multi_init());
    EasyHandle easy(curl_easy_init());
    if (!multi || !easy)
        throw std::bad_alloc();
    configure(easy.get(), headers, pins);
    Attached attached(multi.get(), easy.get());
    Waiting waiting(*m_cancel.m_state, multi.get());

    std::optional<Failure> stopped_by_us;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode multi_code = curl_multi_perform(multi.get(), &running);
        if (multi_code != CURLM_OK) {
            stopped_by_us = own_failure(FailureKind::Other, curl_multi_strerror(multi_code),
                                        {curl_multi_strerror(multi_code)});
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE)
                    code = message->data.result;
            }
            break;
        }
        if (m_cancel.cancelled()) {
            stopped_by_us =
                own_failure(FailureKind::Cancelled, "cancelled", {"the request was cancelled"});
            break;
        }
        const Clock::time_point now = Clock::now();
        if (m_deadline && now >= *m_deadline) {
            stopped_by_us = own_failure(
                FailureKind::TotalTimeout, "operation timed out",
                {"operation timed out", fmt::format("the request took longer than {}",
                                                    format_ms(m_options.total_timeout.value_or(
                                                        std::chrono::milliseconds(0))))});
            break;
        }
        if (m_options.read_timeout && m_connected &&
            now - m_last_activity >= *m_options.read_timeout) {
            stopped_by_us = own_failure(
                FailureKind::ReadTimeout, "read timed out",
                {"read timed out",
                 fmt::format("nothing was received for {}", format_ms(*m_options.read_timeout))});
            break;
        }

        Clock::duration wait = std::chrono::seconds(1);
        if (m_deadline)
            wait = std::min(wait, *m_deadline - now);
        if (m_options.read_timeout && m_connected)
            wait = std::min(wait, m_last_activity + *m_options.read_timeout - now);
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        curl_multi_poll(multi.get(), nullptr, 0,
                        static_cast<int>(std::max<std::int64_t>(0, wait_ms)), nullptr);
    }

    if (m_exception)
        std::rethrow_exception(m_exception);
    if (stopped_by_us)
        return std::move(*stopped_by_us);

    if (code == CURLE_WRITE_ERROR && m_redirect)
        code = CURLE_OK;
    if (code == CURLE_WRITE_ERROR && m_stopped) {
        m_response.body_end = BodyEnd::StoppedByReader;
        code = CURLE_OK;
    }
    if (code != CURLE_OK)
        return classify(easy.get(), code);

    m_response.url = m_request.url;
    return HopOutcome{std::move(m_response), m_redirect};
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

        const bool pinned = std::any_of(hop.pins.begin(), hop.pins.end(), [&](const Pin& pin) {
            return equal_ignoring_ascii_case(pin.host, current.host) &&
                   std::to_string(pin.port) == current.port;
        });
        Transfer transfer(options, hop,
                          pinned ? Transfer::Route::Direct : Transfer::Route::MayUseProxy, on_chunk,
                          cancel, deadline);
        HopOutcome outcome = TRY(transfer.run());
        if (!outcome.redirect)
            return std::move(outcome.response);

        const Response& head = outcome.response;
        const bool answer_refused = options.redirects.refused == RedirectPolicy::Refused::Answer;
        std::string location(*head.header("location"));
        auto next = parse_url(location, hop.url);
        if (std::holds_alternative<std::string>(next) ||
            !is_web_scheme(std::get<UrlParts>(next).scheme)) {
            if (answer_refused)
                return std::move(outcome.response);
            return redirect_failure(hop, head, "unusable redirect location",
                                    {"the redirect location is not an http or https address"});
        }
        const UrlParts& target = std::get<UrlParts>(next);
        if (hops_followed >= options.redirects.max_hops) {
            if (answer_refused)
                return std::move(outcome.response);
            return redirect_failure(hop, head, "too many redirects", {"too many redirects"});
        }
        if (options.redirects.check) {
            auto allowed = options.redirects.check(target.url);
            if (!allowed) {
                if (answer_refused)
                    return std::move(outcome.response);
                return redirect_failure(hop, head,
                                        fmt::format("redirect to {} refused", target.url),
                                        {"redirect refused", allowed.error().message});
            }
            // Later pins win over earlier ones for the same host and port.
            for (Pin& pin : allowed.value())
                hop.pins.push_back(std::move(pin));
        }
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
