#pragma once

// An OAuth authorization server of ours on 127.0.0.1, for the browser sign-in tests. It serves:
//
//   GET  /.well-known/oauth-authorization-server   its metadata
//   GET  /resource                                  protected-resource metadata naming it, for the
//                                                   MCP server whose address the test gives
//   POST /register                                  dynamic registration (the body is recorded)
//   GET  /authorize                                 a redirect to the given redirect address with
//                                                   a code and the state (and "iss" or an error,
//                                                   when the test asks)
//   POST /token                                     the code for tokens, once the PKCE verifier
//                                                   (S256), the client, its secret, the redirect
//                                                   address and the resource all match
//
// Refusals are answered as OAuth servers answer them: 400 with {"error", "error_description"}.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "support/loopback_http.hpp"

namespace talvoria::testing {

class OAuthStandIn {
public:
    struct Settings {
        // The resource (MCP server address) its protected-resource metadata names.
        std::string resource;
        // Whether it offers registration and accepts client-ID metadata documents.
        bool registration = true;
        bool client_documents = false;
        // Clients that exist before any registration, with their secrets (or none).
        std::map<std::string, std::optional<std::string>> clients;
        // What registration hands out.
        std::string registered_id = "registered-client";
        std::optional<std::string> registered_secret;
        // Added to the callback: "iss" with this value, or an error instead of a code.
        std::optional<std::string> callback_issuer;
        std::optional<std::string> callback_error;
        std::optional<std::string> callback_error_description;
        // What the token endpoint hands out.
        std::string access_token = "stand-in-access-token";
        std::string refresh_token = "stand-in-refresh-token";
    };

    explicit OAuthStandIn(Settings settings);

    // Names the MCP server whose sign-in it is, once that server's address is known.
    void set_resource(std::string resource);

    std::string origin() const { return m_server.origin(); }
    // The issuer its metadata names: its origin.
    std::string issuer() const { return origin(); }
    // Where its protected-resource metadata lies, for an MCP server's WWW-Authenticate header.
    std::string resource_metadata_url() const { return m_server.url("/resource"); }

    // The registration bodies received, the authorization requests' query pairs, and the token
    // requests' form pairs, in order of arrival.
    std::vector<platform::Json> registrations() const;
    std::vector<platform::FormFields> authorizations() const;
    std::vector<platform::FormFields> token_requests() const;
    // The sentences of the token requests it refused.
    std::vector<std::string> refusals() const;

private:
    struct Grant {
        std::string client_id;
        std::string challenge;
        std::string redirect;
        std::string resource;
    };

    void serve(ServerConnection& connection);
    std::string authorize(const platform::FormFields& query);
    std::string token(const platform::FormFields& form);
    std::string refuse(std::string error, std::string description);

    mutable std::mutex m_mutex;
    Settings m_settings;
    std::map<std::string, Grant> m_codes;
    int m_issued = 0;
    std::vector<platform::Json> m_registrations;
    std::vector<platform::FormFields> m_authorizations;
    std::vector<platform::FormFields> m_token_requests;
    std::vector<std::string> m_refusals;
    LoopbackServer m_server;
};

// A browser for the sign-in tests, driven by the test: it fetches an address on its own thread,
// follows redirects to 127.0.0.1 as a browser would, and keeps the last answer.
class ScriptedBrowser {
public:
    ScriptedBrowser() = default;
    ~ScriptedBrowser();
    ScriptedBrowser(const ScriptedBrowser&) = delete;
    ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

    // Starts fetching `address` on a new thread and answers at once.
    void open(std::string address);
    // Waits for the visits started so far to end.
    void finish();

    // The raw answer (head and body) that ended each visit, in order of arrival.
    std::vector<std::string> answers() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_answers;
    std::vector<std::thread> m_threads;
};

// Whether a raw exchange tells the server that nothing more will come after the request.
enum class SendSide { Shut, KeepOpen };

// Sends `request` (raw bytes) to `host` (an IPv4 or IPv6 address) at `port` and answers
// everything the server sent until it closed the connection; "" when it could not connect.
std::string raw_exchange(std::uint16_t port, std::string_view request,
                         SendSide send_side = SendSide::Shut, std::string_view host = "127.0.0.1");

// The value of a header in a raw answer ("" when absent), and its body.
std::string answer_header(std::string_view answer, std::string_view name);
std::string answer_body(std::string_view answer);

}  // namespace talvoria::testing
