#pragma once

// A web server on 127.0.0.1 that publishes the documents a test sets, for the sign-in discovery
// of remote MCP servers: protected-resource and authorization-server metadata at whatever paths
// the test chooses, or any other answer (an error status, a body too large, a redirect, an MCP
// server's challenge). Every path it was not given answers 404. It records the path of every
// request. Inside the test network namespace it may serve TLS on one of the namespace's
// addresses instead, to stand in for a site elsewhere.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/loopback_http.hpp"

namespace talvoria::testing {

class MetadataStandIn {
public:
    explicit MetadataStandIn(std::shared_ptr<ssl_ctx_st> tls = nullptr, ListenOn listen_on = {});

    // Answers requests for `path` (without query) with `status`, `body` and `headers`.
    void serve(std::string path, int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {});
    // The same with a JSON document and status 200.
    void serve(std::string path, const nlohmann::json& document);

    // "http://127.0.0.1:PORT{path}".
    std::string url(std::string_view path = "/") const { return m_server.url(path); }
    // "http://127.0.0.1:PORT".
    std::string origin() const { return m_server.origin(); }
    // The request targets in the order they came.
    std::vector<std::string> requested();

private:
    struct Answer {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    std::mutex m_mutex;
    std::map<std::string, Answer, std::less<>> m_answers;
    std::vector<std::string> m_requested;
    LoopbackServer m_server;
};

// The protected-resource document of `server`, naming `issuer` as its authorization server.
inline nlohmann::json resource_document(const std::string& server, const std::string& issuer) {
    return {{"resource", server}, {"authorization_servers", {issuer}}};
}

// Authorization-server metadata whose endpoints are on `origin`.
inline nlohmann::json server_document(const std::string& origin) {
    return {{"issuer", origin},
            {"authorization_endpoint", origin + "/authorize"},
            {"token_endpoint", origin + "/token"},
            {"code_challenge_methods_supported", {"S256"}}};
}

}  // namespace talvoria::testing
