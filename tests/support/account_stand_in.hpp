#pragma once

// The account service's stand-in for the whole test program. Loading the program points
// TALVORIA_ACCOUNT_URL at it before any test runs, so no test can reach the real service and the
// variable, read once, always names this server.
//
// By default it answers 404 to everything; a test either gives it a handler of its own
// (`answer_with`) or has it serve the website's sign-in paths (`serve_sign_in`):
//
//   POST   /api/account/desktop-auth-request   records the sign-in {state, codeChallenge,
//                                              redirectUri, ...}; 201 (or the status asked for)
//   GET    /auth/desktop?state=S                the website's sign-in page, signed in at once:
//                                              302 to the sign-in's redirectUri with a fresh
//                                              code and the state
//   POST   /api/account/device-token            {code, verifier}: the scripted answers first, in
//                                              order; then 201 {deviceToken, profile} once the
//                                              code is one it issued, unused, and the verifier
//                                              matches its sign-in's S256 challenge; 400 for an
//                                              unknown or used code, 403 {message} for a wrong
//                                              verifier
//   DELETE /api/account/device-token            records the bearer token; 204 (or the status
//                                              asked for)
//   GET    /auth/desktop/complete?result=R      records R; 200 with a short page

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/loopback_http.hpp"

namespace talvoria::testing {

// One scripted answer to a code exchange: a reply as raw bytes, or none at all (the connection
// is held open until the client gives up).
struct ExchangeReply {
    std::string raw;
    bool hold = false;
};

struct SignInSite {
    int register_status = 201;
    int revoke_status = 204;
    std::deque<ExchangeReply> exchange_replies;
    std::string device_token = "device-token-7f3a9c";
    platform::Json profile = {
        {"user", {{"id", "u-41"}, {"name", "Ada Lovelace"}, {"email", "ada@example.com"}}},
        {"plan", {{"id", "plan-pro"}, {"name", "Pro"}, {"status", "active"}}}};
};

// How the stand-in answers problem reports (POST /api/feedback): the status and the raw body.
struct FeedbackDesk {
    int status = 204;
    std::string body;
    std::string content_type = "application/json";
};

// A problem report as the stand-in received it.
struct ReceivedReport {
    std::string authorization;  // the Authorization header's value
    std::string content_type;
    std::string body;
};

class AccountStandIn {
public:
    static AccountStandIn& instance();

    // How the stand-in answers from now on; the default answers 404 to everything.
    void answer_with(LoopbackServer::Handler handler);
    // Serves the sign-in paths above from now on, having forgotten what it saw before.
    void serve_sign_in(SignInSite site = {});
    // Answers 404 to everything again.
    void reset();

    // "http://127.0.0.1:PORT".
    std::string origin() const { return m_server.origin(); }

    // Replaces the scripted answers to the code exchanges still to come.
    void script_exchanges(std::deque<ExchangeReply> replies);

    // A code for the sign-in with `state`, as the website shows it to a user to copy.
    std::string issue_code(const std::string& state);

    // What the sign-in paths received, in order: the sign-in requests' and exchanges' bodies, the
    // revoked tokens and the completion pages' results.
    std::vector<platform::Json> registrations() const;
    std::vector<platform::Json> exchanges() const;
    std::vector<std::string> revoked_tokens() const;
    std::vector<std::string> completions() const;

    // Takes problem reports from now on (and nothing else), having forgotten earlier ones.
    void serve_feedback(FeedbackDesk desk = {});
    // The reports received since then, in order.
    std::vector<ReceivedReport> feedback_reports() const;

private:
    AccountStandIn();
    void serve_site(ServerConnection& connection);

    struct Registration {
        std::string challenge;
        std::string redirect;
    };

    mutable std::mutex m_mutex;
    LoopbackServer::Handler m_handler;
    SignInSite m_site;
    std::map<std::string, Registration> m_sign_ins;  // by state
    std::map<std::string, std::string> m_codes;      // code → state, while unused
    std::vector<platform::Json> m_registrations;
    std::vector<platform::Json> m_exchanges;
    std::vector<std::string> m_revoked;
    std::vector<std::string> m_completions;
    std::vector<ReceivedReport> m_reports;
    LoopbackServer m_server;
};

}  // namespace talvoria::testing
