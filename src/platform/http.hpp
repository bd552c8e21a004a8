#pragma once

// The HTTP client every outgoing request goes through. Transfers are blocking calls meant for the
// runtime's blocking pool; `send_async` and `stream_async` run them there for a task. A failed
// transfer is a `Failure` value that says what kind of failure it was and why, so that callers
// can build a sentence for the user (see web::net_error) instead of showing a library's text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace talvoria::platform::http {

// The addresses the system's resolver gives for the name `host`, in its order; empty when it has
// none or the lookup failed. A caller that judges them pins its request to one (see Pin), so that
// the connection does not look the name up again. Blocking: call it on the blocking pool, or in a
// redirect check, which runs there.
std::vector<boost::asio::ip::address> resolve(const std::string& host);

// Sensitive headers (credentials) are dropped when a redirect leaves the original origin.
enum class Sensitive { No, Yes };

struct Header {
    std::string name;
    std::string value;
    Sensitive sensitive = Sensitive::No;
};

// Sends connections for `host`:`port` to `address` (an IPv4 or IPv6 literal) instead of
// resolving the name, so a request reaches exactly the address that was checked. TLS still
// verifies the certificate against the host name.
struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::string address;
};

// Where a request's address came from, which decides where its hops may lead. Whatever the
// reach, a redirect from a public address must lead to a public address: a site elsewhere cannot
// turn the app towards this computer or the user's network.
enum class Reach {
    // The user's own address (typed or configured), reached wherever it is, on their own
    // network too.
    AsGiven,
    // An address another party chose (a link in a record, a metadata document, a release
    // asset): every hop must be a public address, and connects to the address that was judged.
    PublicOnly,
};

// The body bound of `Client::send` for a request that names none. Callers name the bound their
// format needs; this only keeps a forgotten one from taking memory without end.
inline constexpr std::uint64_t k_default_max_body = 4ull << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    std::vector<Pin> pins;
    Reach reach = Reach::AsGiven;
    // The most bytes of the body read, for any status: an answer that declares more, or sends
    // more, fails as TooLarge the moment it does, without more of it being read. `send` holds at
    // most k_default_max_body when this is not set; `stream` reads any length then.
    std::optional<std::uint64_t> max_body;
    // The size a successful (2xx) body must have, such as a download's known size: an answer
    // that declares another length, sends more or ends short fails as WrongSize, as soon as that
    // shows.
    std::optional<std::uint64_t> expected_size;

    // Replaces every header of that name (compared without regard to case) by one value.
    void set_header(std::string_view name, std::string value, Sensitive sensitive = Sensitive::No);
};

// How a response body ended.
enum class BodyEnd {
    Complete,
    StoppedByReader,  // the chunk handler asked to stop; the rest of the body was never read
};

struct Response {
    int status = 0;
    // The final response's headers in the order received, names as the server wrote them.
    std::vector<Header> headers;
    // The address that answered, after any redirects that were followed.
    std::string url;
    // The whole body for `Client::send`; stays empty for `Client::stream`.
    std::string body;
    BodyEnd body_end = BodyEnd::Complete;
    // Whether the address that answered is a public one: the peer's address, or the host's own
    // when the answer may have come through a proxy. Links in the answer inherit it: see
    // `reach_of_links`.
    bool from_public = false;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class FailureKind {
    InvalidRequest,  // the request could not be built: a malformed or non-http(s) address
    Dns,             // the host name could not be resolved
    Connect,         // the connection could not be made: refused, unreachable, reset
    Tls,             // the TLS set-up failed, including certificate verification
    ConnectTimeout,  // the connect limit passed before the connection (and TLS) was set up
    ReadTimeout,     // nothing arrived for the idle read limit
    TotalTimeout,    // the whole-request limit passed
    Send,            // the request could not be sent, or the connection closed before an answer
    Redirect,        // a redirect was refused, led nowhere usable, or repeated too often
    Body,            // the connection broke while the body was read; the part before it arrived
    Decode,          // the body could not be decoded
    Status,          // an error status that a caller turned into a failure (`status_failure`)
    Blocked,         // the address, or a redirect's, leads where the request's reach forbids
    TooLarge,        // the body declared or sent more than the request's bound
    WrongSize,       // a successful body's length was not the size the request expected
    Cancelled,       // the cancel token fired
    Other,
};

struct Failure {
    FailureKind kind = FailureKind::Other;
    // The failure's own text; it names the method and address, so it is for logs, not for
    // matching words (an address may contain anything).
    std::string message;
    // The lower-level reasons, outermost first. They never contain the request's address.
    std::vector<std::string> causes;
    // The status of the response, when one had arrived.
    std::optional<int> status;

    bool is_timeout() const;
    // Whether it failed while setting up the connection (name lookup, connect or TLS).
    bool is_connect() const;
    // The message followed by the causes, for logs.
    std::string describe() const;
    // The causes joined with ": ", without the address the message names (the message when
    // there are no causes).
    std::string reason() const;
};

// How far the addresses named in `response` (links, metadata, assets) may reach: anywhere when it
// came from the user's own network or this computer, only to public addresses when it came from
// a public one.
Reach reach_of_links(const Response& response);

// A response whose status the caller does not accept, as a failure.
Failure status_failure(const Response& response);

// The standard reason phrase of a common status ("Not Found" for 404), or an empty text for a
// status without one here.
std::string_view reason_phrase(int status);

// The outcome of a transfer: the value, or the failure. Works with TRY inside functions that
// answer an http::Result; elsewhere turn the failure into a sentence explicitly.
template <typename T>
using Result = talvoria::Result<T, Failure>;

// Whether a chunk handler wants more of the body.
enum class Flow { Continue, Stop };

// Receives the final response's body in pieces as they arrive, with the response's status and
// headers. Runs on the thread doing the transfer; it should return quickly.
using ChunkHandler = std::function<Flow(const Response& head, std::string_view chunk)>;

// Decides whether a redirect may be followed to `next_url`. An error refuses the hop (its text
// becomes a cause of the redirect failure); a value allows it and may pin the next host to the
// address that was checked.
using RedirectCheck = std::function<talvoria::Result<std::vector<Pin>>(std::string_view next_url)>;

struct RedirectPolicy {
    enum class Mode { None, Follow };

    // What a redirect that is not followed (refused by the check, past `max_hops`, or to no
    // usable address) becomes: a failure, or the redirect response itself, handed back unread.
    enum class Refused { Fail, Answer };

    Mode mode = Mode::Follow;
    RedirectCheck check;  // empty: every hop to an http(s) address is allowed
    int max_hops = 10;
    Refused refused = Refused::Fail;

    // A 3xx response is returned to the caller as it is.
    static RedirectPolicy none() { return {Mode::None, {}, 0, Refused::Fail}; }
    static RedirectPolicy follow(RedirectCheck check = {}, int max_hops = 10) {
        return {Mode::Follow, std::move(check), max_hops, Refused::Fail};
    }
    // Follows what `check` allows, up to `max_hops`; any other redirect is the answer.
    static RedirectPolicy follow_or_answer(RedirectCheck check, int max_hops) {
        return {Mode::Follow, std::move(check), max_hops, Refused::Answer};
    }
};

// Whether the proxy exclusion list `no_proxy` (as the environment's "no_proxy" holds it) names
// `host` at `port`. Entries are separated by commas or white space; "*" names every host; a name
// names itself and the names under it ("example.com" and ".example.com" both name
// "www.example.com"), a final dot of either side aside; an address names itself, and a prefix
// ("10.0.0.0/8", "fd00::/8") every address in it; an entry with a port ("example.com:8080",
// "[::1]:8080") names the host at that port only.
bool no_proxy_names(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The limits of every outbound connection: the time to set it up (a silent address holds nothing
// for longer than this), and the longest stall of a read once it carries data.
inline constexpr std::chrono::milliseconds k_connect_limit{30'000};
inline constexpr std::chrono::milliseconds k_stall_limit{60'000};

struct ClientOptions {
    // Name lookup, TCP connection and TLS set-up together.
    std::chrono::milliseconds connect_timeout = k_connect_limit;
    // From the start of the request until the body has been read, across redirects.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Once connected: the longest time without a byte sent or received.
    std::optional<std::chrono::milliseconds> read_timeout;
    RedirectPolicy redirects = RedirectPolicy::follow();
    std::string user_agent;
    // A PEM file of certificates trusted in addition to the system's (tests use it for their own
    // certificate authority). Empty: the system trust store only.
    std::string extra_ca_file;
};

// Cancels transfers from any thread. Copies share one state; a transfer that is waiting on a
// connection or a silent server notices a cancel at once.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const;

private:
    friend class Transfer;
    struct State;
    std::shared_ptr<State> m_state;
};

class Client {
public:
    // Fails with the library's reason when the client cannot be set up (the TLS library could
    // not start, or the extra certificate file cannot be read).
    static talvoria::Result<Client> create(ClientOptions options = {});

    const ClientOptions& options() const { return m_options; }

    // Sends the request and reads the whole body into the response.
    Result<Response> send(const Request& request, const CancelToken& cancel = {}) const;

    // Sends the request and hands the body to `on_chunk` as it arrives. On a failure after some
    // of the body arrived, that part has already been handed over.
    Result<Response> stream(const Request& request, const ChunkHandler& on_chunk,
                            const CancelToken& cancel = {}) const;

private:
    explicit Client(ClientOptions options) : m_options(std::move(options)) {}

    ClientOptions m_options;
};

// `Client::send` and `Client::stream` on the runtime's blocking pool. The chunk handler runs on
// a blocking-pool thread.
Task<Result<Response>> send_async(Runtime& runtime, Client client, Request request,
                                  CancelToken cancel = {});
Task<Result<Response>> stream_async(Runtime& runtime, Client client, Request request,
                                    ChunkHandler on_chunk, CancelToken cancel = {});

// Runs `work` (called with a cancel token for its transfers) on the blocking pool and waits for it
// without holding a thread. When the waiting task is abandoned (cancelled by a race it lost, or
// destroyed), the token fires, so the connection ends at once instead of running on unseen until
// its time limit.
template <typename T, typename Work>
Task<T> abandonable(Work work) {
    struct Shared {
        std::mutex mutex;
        std::optional<T> value;
        AsyncCondition finished;
        CancelToken cancel;
    };
    auto shared = std::make_shared<Shared>();
    auto& runtime = Runtime::of(co_await boost::asio::this_coro::executor);

    auto run = [](Runtime& runtime, std::shared_ptr<Shared> shared, Work work) -> Task<void> {
        auto blocking = runtime.blocking([&] { return work(shared->cancel); });
        T value = co_await std::move(blocking);
        std::lock_guard lock(shared->mutex);
        shared->value.emplace(std::move(value));
        shared->finished.notify_all();
    };
    runtime.spawn(run(runtime, shared, std::move(work)));

    struct CancelWhenAbandoned {
        Shared& shared;
        ~CancelWhenAbandoned() {
            std::lock_guard lock(shared.mutex);
            if (!shared.value)
                shared.cancel.cancel();
        }
    } guard{*shared};
    co_await shared->finished.wait(shared->mutex, [&] { return shared->value.has_value(); });
    std::lock_guard lock(shared->mutex);
    co_return std::move(*shared->value);
}

}  // namespace talvoria::platform::http
