#pragma once

// What the files of the HTTP client share: the cancel token's state, and the transfer that runs
// one hop of a request. Not for use outside platform/http*.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "platform/deleter.hpp"
#include "platform/http.hpp"

namespace talvoria::platform::http {

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    // Transfers waiting on this token; a cancel wakes each of them from its poll.
    std::mutex mutex;
    std::vector<CURLM*> waiting;
};

using Clock = std::chrono::steady_clock;
using HeaderList = Owned<curl_slist, curl_slist_free_all>;

// A failure whose summary begins with the request's method and address.
Failure make_failure(FailureKind kind, const Request& request, std::string_view summary,
                     std::vector<std::string> causes, std::optional<int> status = {});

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
    // `proxy` is the proxy the hop goes through, empty to go directly: the client's one decision,
    // which libcurl is handed in place of its own reading of the environment.
    Transfer(const ClientOptions& options, const Request& request, std::string proxy,
             const ChunkHandler* on_chunk, const CancelToken& cancel,
             std::optional<Clock::time_point> deadline)
        : m_options(options),
          m_request(request),
          m_proxy(std::move(proxy)),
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
    // The outcome of a transfer that libcurl completed: the response, with the address that
    // answered judged, or a failure when a body of an expected size ended short of it.
    Result<HopOutcome> finish(CURL* easy);
    Failure classify(CURL* easy, CURLcode code) const;
    Failure own_failure(FailureKind kind, std::string_view summary,
                        std::vector<std::string> causes) const;
    std::optional<int> status_if_known() const {
        return m_head_done ? std::optional<int>(m_response.status) : std::nullopt;
    }

    // The body bound that applies to this transfer, if any.
    std::optional<std::uint64_t> body_limit() const;
    // Refuses the head when it declares a body longer than the bound, or a successful body of
    // another length than the expected one; nothing when the body may be read.
    std::optional<Failure> judge_declared_length() const;
    // Refuses the body once `m_received` passes the bound or the expected size.
    std::optional<Failure> judge_received_length() const;
    bool expects_size() const;

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_connected(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static CURLcode on_tls_context(CURL*, void* context, void* self);

    const ClientOptions& m_options;
    const Request& m_request;
    std::string m_proxy;
    const ChunkHandler* m_on_chunk;
    CancelToken m_cancel;
    std::optional<Clock::time_point> m_deadline;

    Response m_response;
    bool m_head_done = false;
    bool m_redirect = false;
    bool m_stopped = false;
    bool m_connected = false;
    std::uint64_t m_received = 0;
    // Why the body was refused for its size, when it was.
    std::optional<Failure> m_size_failure;
    std::exception_ptr m_exception;
    Clock::time_point m_last_activity = Clock::now();
    curl_off_t m_uploaded = 0;
    char m_error_buffer[CURL_ERROR_SIZE] = {};
};

}  // namespace talvoria::platform::http
