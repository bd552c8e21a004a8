#pragma once

// Stand-ins for cloud model providers on 127.0.0.1: each records the requests it receives and
// answers them with whatever the test wants, in the providers' own wire formats; and a stand-in
// for Google's OAuth 2.0 token endpoint that checks the signed token like Google does.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http.hpp"

namespace talvoria::testing {

class ProviderStandIn {
public:
    // Answers one request on its connection (the connection closes when it returns).
    using Answer =
        std::function<void(const ReceivedRequest& request, ServerConnection& connection)>;

    explicit ProviderStandIn(Answer answer);

    std::string origin() const { return m_server.origin(); }
    std::string url(std::string_view path) const { return m_server.url(path); }
    std::uint16_t port() const { return m_server.port(); }

    std::vector<ReceivedRequest> requests() const;
    // The only request received; fails the test when there was not exactly one.
    ReceivedRequest single_request() const;

private:
    Answer m_answer;
    mutable std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    LoopbackServer m_server;
};

// The head of a streamed reply that ends when the connection closes.
std::string stream_head(std::string_view content_type = "text/event-stream");

// Google's token endpoint. It checks the grant type and the assertion (signed with the test RSA
// key, audience its own address, the Cloud Platform scope) and answers with a new access token
// "token-1", "token-2" ... living `expires_in` seconds (no "expires_in" member when negative).
class GoogleTokenStandIn {
public:
    explicit GoogleTokenStandIn(long expires_in = 3600);

    std::string url() const { return m_provider.url("/token"); }
    int tokens_issued() const { return m_issued.load(); }
    // The problems found in the requests so far; empty when every one was valid.
    std::vector<std::string> problems() const;

private:
    void answer(const ReceivedRequest& request, ServerConnection& connection);

    long m_expires_in;
    std::atomic<int> m_issued{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_problems;
    ProviderStandIn m_provider;
};

}  // namespace talvoria::testing
