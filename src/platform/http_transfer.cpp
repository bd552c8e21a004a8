// One hop of a request: libcurl's transfer on a multi handle of its own, with the request's
// limits, pins and cancel token, up to the response or the head of a redirect.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/addresses.hpp"
#include "platform/http_internal.hpp"
#include "platform/text.hpp"

namespace talvoria::platform::http {

namespace {

using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using MultiHandle = Owned<CURLM, curl_multi_cleanup>;

// Adds one line to an owned libcurl list. `curl_slist_append` returns the head of the grown list,
// or null with the old list left as it was, so on the throw `list` still owns its earlier nodes.
void append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        throw std::bad_alloc();
    (void)list.release();
    // The old head was released first because the grown list contains the same nodes: a reset
    // while `list` still held them would free what `grown` points to.
    list.reset(grown);
}

// 300 and 304 are left out, so such an answer is handed back as a response even when it names a
// location.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string format_ms(std::chrono::milliseconds duration) {
    return fmt::format("{} ms", duration.count());
}

// Nineteen digits are the most that cannot overflow: 9999999999999999999 is still below 2^64,
// while twenty digits may not be. A missing, empty, longer or non-numeric value counts as no
// declared length, which leaves the judging to the bytes that arrive.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> text) {
    if (!text || text->empty() || text->size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Opens each connection's socket close-on-exec from the start: a program the app starts (or the
// app restarting itself) must not inherit it, or an answer the app has cancelled would stay
// connected for as long as that program runs.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Setting the flag in the call itself leaves no moment in which another thread could start a
    // program between the opening of the socket and a later `fcntl`.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// An explicit bound applies with or without a chunk handler. With a handler and no bound the
// result is empty, meaning unlimited, since the pieces are not collected here; a body kept in
// memory falls back to the default bound.
std::optional<std::uint64_t> Transfer::body_limit() const {
    if (m_request.max_body || m_on_chunk != nullptr)
        return m_request.max_body;
    return k_default_max_body;
}

// Only a successful answer is held to the expected size, so an error page of another length still
// reaches the caller with its status. The result depends on the parsed status, so it means nothing
// before the head is complete.
bool Transfer::expects_size() const {
    return m_request.expected_size && m_response.status >= 200 && m_response.status <= 299 &&
           m_request.method != "HEAD";
}

std::optional<Failure> Transfer::judge_declared_length() const {
    // These answers have no body, whatever length they name: the length is the resource's.
    if (m_request.method == "HEAD" || m_response.status == 204 || m_response.status == 304)
        return std::nullopt;
    const auto declared = parse_length(m_response.header("content-length"));
    if (!declared)
        return std::nullopt;
    // The bound is tested before the expected size and so decides the kind of failure. With a
    // bound of 100 and 50 bytes expected, a declared 120 is TooLarge and a declared 40 is
    // WrongSize; a length equal to the bound passes.
    if (const auto limit = body_limit(); limit && *declared > *limit) {
        return own_failure(FailureKind::TooLarge, "answer too large",
                           {fmt::format("the answer is larger than {} bytes", *limit)});
    }
    if (expects_size() && *declared != *m_request.expected_size) {
        return own_failure(FailureKind::WrongSize, "answer of the wrong size",
                           {fmt::format("the answer declared {} bytes where {} were expected",
                                        *declared, *m_request.expected_size)});
    }
    return std::nullopt;
}

// Runs for each piece, so it can only tell that a body is too long. One that ends short is caught
// in `finish`, once no more can come.
std::optional<Failure> Transfer::judge_received_length() const {
    if (const auto limit = body_limit(); limit && m_received > *limit) {
        return own_failure(FailureKind::TooLarge, "answer too large",
                           {fmt::format("the answer is larger than {} bytes", *limit)});
    }
    if (expects_size() && m_received > *m_request.expected_size) {
        return own_failure(FailureKind::WrongSize, "answer of the wrong size",
                           {fmt::format("the answer is longer than the {} bytes expected",
                                        *m_request.expected_size)});
    }
    return std::nullopt;
}

// libcurl calls this once per complete header line. Returning anything but `total` ends the
// transfer with CURLE_WRITE_ERROR; `run` then looks at the flags and failures stored here to learn
// what that error stands for.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    const size_t total = size * count;
    self.m_last_activity = Clock::now();
    // Trailers after a chunked body come through here too; they are not part of the head.
    if (self.m_head_done)
        return total;

    // The data is not null-terminated, so its length goes with it. The trimming has to take off
    // the line ending, because an empty `line` is what marks the end of the head below.
    std::string_view line = trim_ascii_space(std::string_view(data, total));
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) response's head is replaced by the next one.
        self.m_response.headers.clear();
        self.m_response.status = 0;
        size_t space = line.find(' ');
        // The code needs a space and three characters after it: in "HTTP/2 204" the space is at 6
        // and the size is 10, which just passes. A status line that is shorter or has other
        // characters there leaves the status at 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            std::string_view code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                self.m_response.status =
                    (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
        return total;
    }
    if (line.empty()) {
        // The blank line after an interim head does not finish the head; the next status line
        // clears what was gathered and starts over.
        if (self.m_response.status >= 100 && self.m_response.status < 200)
            return total;
        // Must be set before the length is judged: `status_if_known` reports the status only once
        // the head is done, and a refusal below should carry it.
        self.m_head_done = true;
        // A redirect status without a Location header has nowhere to lead, so it is treated as an
        // ordinary answer and its body is read.
        if (self.m_options.redirects.mode == RedirectPolicy::Mode::Follow &&
            is_redirect_status(self.m_response.status) && self.m_response.header("location")) {
            // The redirect is followed: its body is of no use, so the hop ends here.
            self.m_redirect = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // An answer that says it is too large is refused before any of its body is read.
        self.m_size_failure = self.judge_declared_length();
        return self.m_size_failure ? CURL_WRITEFUNC_ERROR : total;
    }
    // The test looks at the raw data because `line` has already lost its leading space. It comes
    // before the search for a colon, or a continued value that contains one would be taken for a
    // new header.
    if ((data[0] == ' ' || data[0] == '\t') && !self.m_response.headers.empty()) {
        // An obsolete folded line continues the previous header's value.
        Header& previous = self.m_response.headers.back();
        previous.value += ' ';
        previous.value += line;
        return total;
    }
    // Only the first colon separates name from value, so colons within a value, as in a URL, are
    // kept. A line without one is skipped and the transfer goes on.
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
    // Counted before the piece is judged or handed on, so the total also includes a piece that is
    // refused or at which the reader stops. `finish` compares this total with the expected size.
    self.m_received += total;
    // The bound is judged before the piece is kept, so that no more than the bound is ever held.
    self.m_size_failure = self.judge_received_length();
    if (self.m_size_failure)
        return CURL_WRITEFUNC_ERROR;
    if (self.m_on_chunk == nullptr) {
        self.m_response.body.append(data, total);
        return total;
    }
    // An exception must not unwind through libcurl: it is kept and rethrown once the transfer
    // has been taken apart.
    try {
        // The handler sees the response with its head filled in and its body empty, since the
        // pieces go only to the handler. A stop is not a failure: `run` turns the resulting write
        // error back into success.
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

// libcurl calls this when the connection is ready and the request is about to be sent. From here
// the idle limit applies, counted from this moment rather than from the construction of the
// transfer, and a timeout no longer counts as a connect timeout.
int Transfer::on_connected(void* self_pointer, char*, char*, int, int) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    self.m_connected = true;
    self.m_last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl also calls this at intervals when nothing moves, so only a changed upload count may
// refresh the activity time; otherwise the idle limit would never be reached. Returning 0 lets the
// transfer continue.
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

// Adds the extra certificates to the store of the context libcurl has prepared. A file that cannot
// be loaded ends the connection attempt, and `classify` reports it as a Tls failure.
CURLcode Transfer::on_tls_context(CURL*, void* context, void* self_pointer) {
    auto& self = *static_cast<Transfer*>(self_pointer);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    int loaded = X509_STORE_load_file(store, self.m_options.extra_ca_file.c_str());
    // OpenSSL keeps its errors in a queue per thread; entries left over from the loading could be
    // taken for the result of a later TLS call.
    ERR_clear_error();
    return loaded == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// libcurl does not copy the body, the two lists, the error buffer or the callback pointers. The
// request, the lists and this object must therefore outlive the use of the easy handle.
void Transfer::configure(CURL* easy, HeaderList& headers, HeaderList& pins) {
    const Request& request = m_request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself: each hop ends at its head, and `run` reports the
    // redirect to its caller.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for its timeouts, which act on the whole process and do
    // not suit a program with threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Otherwise a proxy's answer to CONNECT would reach `on_header`, and its blank line would mark
    // the head as done before the real answer began.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_buffer);
    // At least 1 ms, because libcurl reads 0 as its own long default and not as no time at all.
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
    // The progress callback is called only when progress reporting is switched on, which this
    // option does by being 0.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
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
        // POST, PUT and PATCH send a body even when it is empty, so that the request states a
        // length of zero. Other methods, such as DELETE, or GET in this branch, send one only when
        // there is something in it.
        sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
        if (sends_body) {
            // The pointer is only borrowed, and the size is given separately so that zero bytes
            // within the body do not cut it short.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
        // Setting the post fields makes libcurl send a POST, and setting nothing makes it send a
        // GET; this replaces the method's name and leaves the handling of the body as chosen
        // above.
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
    // A name with a colon and nothing after it removes the header libcurl would add, unlike the
    // semicolon form above. It is left out when the caller has named a type.
    if (sends_body && !has_content_type)
        append(headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    // Each entry has the form host:port:address. Colons also separate the fields, so an IPv6
    // address is put in brackets unless it already has them.
    for (const Pin& pin : request.pins) {
        bool bare_ipv6 =
            pin.address.find(':') != std::string::npos && !pin.address.starts_with('[');
        append(pins, fmt::format("{}:{}:{}", pin.host, pin.port,
                                 bare_ipv6 ? "[" + pin.address + "]" : pin.address));
    }
    if (pins)
        curl_easy_setopt(easy, CURLOPT_RESOLVE, pins.get());
    // Both are always set: an empty proxy means none, whatever the environment says, and an empty
    // exclusion list keeps libcurl from reading "no_proxy" itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, m_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

// Builds the failures this class decides on itself, as opposed to those libcurl reports through
// `classify`. The status is included only if the head was complete.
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
    // The buffer stays empty when libcurl had nothing more specific to say. The detail always
    // becomes the summary, but joins the causes only for the kinds that set `with_detail`.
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
            // No overall limit is set on the easy handle, so before `on_connected` has run a
            // timeout is that of connecting.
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
            // The same network error means different things by its moment: before the head is
            // complete no answer was obtained, after it the answer's body was cut off.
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
    // The system's text is added only where the detail is held back. A refused connection thus
    // gives libcurl's generic text followed by the system's reason.
    if (os_error != 0 && !with_detail)
        causes.push_back(describe_errno(static_cast<int>(os_error)));
    return make_failure(kind, m_request, detail, std::move(causes), status_if_known());
}

// Drives the hop to its end and settles what that end means. One object serves one run, since the
// flags and counters are not reset and `finish` moves the response out.
Result<HopOutcome> Transfer::run() {
    if (m_cancel.cancelled())
        return own_failure(FailureKind::Cancelled, "cancelled", {"the request was cancelled"});

    // The order of these declarations matters, as they are destroyed in reverse: the token forgets
    // the multi handle, the easy handle is detached, both handles are cleaned up, and only then
    // are the lists freed that libcurl was pointing to.
    HeaderList headers;
    HeaderList pins;
    MultiHandle multi(curl_multi_init());
    EasyHandle easy(curl_easy_init());
    if (!multi || !easy)
        throw std::bad_alloc();
    configure(easy.get(), headers, pins);
    Attached attached(multi.get(), easy.get());
    // Registered before the loop first checks the token, so a cancel either is seen by that check
    // or finds the handle in the list to wake it.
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
        // Completion is looked at before the cancel and the limits, so an answer that has fully
        // arrived is not discarded because a limit passed in the same round.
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
        // Until the connection is ready only the connect timeout and the deadline apply; a slow
        // connection is not reported as a silent server.
        if (m_options.read_timeout && m_connected &&
            now - m_last_activity >= *m_options.read_timeout) {
            stopped_by_us = own_failure(
                FailureKind::ReadTimeout, "read timed out",
                {"read timed out",
                 fmt::format("nothing was received for {}", format_ms(*m_options.read_timeout))});
            break;
        }

        // Waits for whatever comes first, at most one second. With 300 ms left to the deadline and
        // 100 ms left of the idle limit, the wait is 100 ms. Both remainders are positive here,
        // because the checks above have just passed.
        Clock::duration wait = std::chrono::seconds(1);
        if (m_deadline)
            wait = std::min(wait, *m_deadline - now);
        if (m_options.read_timeout && m_connected)
            wait = std::min(wait, m_last_activity + *m_options.read_timeout - now);
        // Rounded up, since a remainder of 0.4 ms cut to 0 would make the loop spin without
        // waiting until the limit was reached.
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        curl_multi_poll(multi.get(), nullptr, 0,
                        static_cast<int>(std::max<std::int64_t>(0, wait_ms)), nullptr);
    }

    // The handler's exception comes before the result code, which in that case is only the write
    // error that `on_body` provoked.
    if (m_exception)
        std::rethrow_exception(m_exception);
    // When the loop was left for a reason of its own, `code` still reads CURLE_OK, so this must be
    // tested before it.
    if (stopped_by_us)
        return std::move(*stopped_by_us);

    if (m_size_failure)
        return std::move(*m_size_failure);
    // Only the write error that `on_header` caused is forgiven; a redirect hop that ended with
    // another error is still a failure.
    if (code == CURLE_WRITE_ERROR && m_redirect)
        code = CURLE_OK;
    if (code == CURLE_WRITE_ERROR && m_stopped) {
        m_response.body_end = BodyEnd::StoppedByReader;
        code = CURLE_OK;
    }
    if (code != CURLE_OK)
        return classify(easy.get(), code);
    return finish(easy.get());
}

Result<HopOutcome> Transfer::finish(CURL* easy) {
    // A longer body was refused while it arrived, so a difference here means a short one: 600
    // bytes received where 1000 were expected is WrongSize. A redirect and a body the reader
    // stopped are incomplete on purpose and are not checked.
    if (!m_redirect && m_response.body_end == BodyEnd::Complete && expects_size() &&
        m_received != *m_request.expected_size) {
        return own_failure(FailureKind::WrongSize, "answer of the wrong size",
                           {fmt::format("the answer ended after {} of the {} bytes expected",
                                        m_received, *m_request.expected_size)});
    }
    // The string belongs to the easy handle, so it is parsed here while the handle still exists.
    char* peer = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) {
        const auto address = parse_ip_literal(peer);
        // An address that cannot be parsed does not count as public.
        m_response.from_public = address && !is_private_address(*address);
    }
    m_response.url = m_request.url;
    return HopOutcome{std::move(m_response), m_redirect};
}

}  // namespace talvoria::platform::http
