/*
 * Answers a test program's account traffic from one loopback server whose behaviour is a handler
 * that tests swap at run time. Each connection runs a copy of the current handler; the sign-in
 * handler carries state between requests: a registration stores a challenge and redirect under its
 * state, a code points to that state, and the exchange follows the code back to check the
 * verifier. One non-recursive mutex guards the handler, the site settings and the records.
 * Requests are recorded before they are answered, so a client holding its reply can already find
 * its request in the accessors.
 */
#include "support/account_stand_in.hpp"

#include <cstdlib>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/url.hpp"

namespace talvoria::testing {

namespace {

void site_not_found(ServerConnection& connection) {
    if (connection.read_request())
        connection.write(http_reply(404));
}

std::string site_json_reply(int status, const platform::Json& body) {
    return http_reply(status, body.dump(), {{"Content-Type", "application/json"}});
}

// The first pair with the key wins. A missing query, an undecodable one and an absent key all give
// an empty string, so callers can't tell these from an empty value.
std::string site_query_value(const std::string& target, std::string_view key) {
    std::size_t mark = target.find('?');
    if (mark == std::string::npos)
        return {};
    auto pairs = platform::form_decode(target.substr(mark + 1));
    if (!pairs)
        return {};
    for (const auto& [name, value] : *pairs) {
        if (name == key)
            return value;
    }
    return {};
}

// Without a '?', find gives npos and substr keeps the whole target.
std::string site_path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::string site_text_member(const platform::Json& body, const char* key) {
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The server is the last member declared, so the mutex, handler and records exist before a
// connection can use them and outlive the server at destruction.
AccountStandIn::AccountStandIn()
    : m_handler(site_not_found), m_server([this](ServerConnection& connection) {
          LoopbackServer::Handler handler;
          {
              // The lock covers only the copy: serve_site and the feedback handler take the same
              // mutex and would deadlock if called under it. A request already running keeps its
              // handler when a test installs another.
              std::lock_guard lock(m_mutex);
              handler = m_handler;
          }
          handler(connection);
      }) {
    ::setenv("TALVORIA_ACCOUNT_URL", (m_server.origin() + "/").c_str(), 1);
}

AccountStandIn& AccountStandIn::instance() {
    static AccountStandIn stand_in;
    return stand_in;
}

void AccountStandIn::answer_with(LoopbackServer::Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

// Swaps the handler only; the records and site settings stay readable until the next serve call
// clears or replaces them.
void AccountStandIn::reset() {
    answer_with(site_not_found);
}

// Settings, records and handler change under one lock, so no request meets the new handler with
// old records. Feedback reports are left alone.
void AccountStandIn::serve_sign_in(SignInSite site) {
    std::lock_guard lock(m_mutex);
    m_site = std::move(site);
    m_sign_ins.clear();
    m_codes.clear();
    m_registrations.clear();
    m_exchanges.clear();
    m_revoked.clear();
    m_completions.clear();
    m_handler = [this](ServerConnection& connection) { serve_site(connection); };
}

// Call this after serve_sign_in, which replaces the whole site and its scripted replies with it.
void AccountStandIn::script_exchanges(std::deque<ExchangeReply> replies) {
    std::lock_guard lock(m_mutex);
    m_site.exchange_replies = std::move(replies);
}

// Takes the mutex itself, so callers must not hold it. The state isn't checked here; a code for an
// unregistered state fails at the exchange with 403.
std::string AccountStandIn::issue_code(const std::string& state) {
    std::string code = platform::base64url_encode(platform::random_bytes(32));
    std::lock_guard lock(m_mutex);
    m_codes[code] = state;
    return code;
}

void AccountStandIn::serve_site(ServerConnection& connection) {
    auto request = connection.read_request();
    if (!request)
        return;
    const std::string path = site_path_of(request->target);
    // A body that can't be parsed becomes null JSON and is still recorded.
    platform::Json body = platform::parse_lenient(request->body).value_or(platform::Json());

    if (request->method == "POST" && path == "/api/account/desktop-auth-request") {
        std::lock_guard lock(m_mutex);
        m_registrations.push_back(body);
        // Registering a state again replaces its challenge and redirect, while m_registrations
        // keeps both bodies. This happens even when register_status is an error.
        m_sign_ins[site_text_member(body, "state")] = {site_text_member(body, "codeChallenge"),
                                                       site_text_member(body, "redirectUri")};
        connection.write(http_reply(m_site.register_status));
        return;
    }
    if (request->method == "GET" && path == "/auth/desktop") {
        const std::string state = site_query_value(request->target, "state");
        std::string redirect;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_sign_ins.find(state);
            if (found != m_sign_ins.end())
                redirect = found->second.redirect;
        }
        // Covers both an unknown state and a registration that had no redirectUri string.
        if (redirect.empty()) {
            connection.write(http_reply(404));
            return;
        }
        const std::string code = issue_code(state);
        const std::string location =
            redirect + "?" + platform::form_encode({{"code", code}, {"state", state}});
        connection.write(http_reply(302, "", {{"Location", location}}));
        return;
    }
    if (request->method == "POST" && path == "/api/account/device-token") {
        std::optional<ExchangeReply> scripted;
        std::string reply;
        {
            std::lock_guard lock(m_mutex);
            m_exchanges.push_back(body);
            // A scripted reply is used up without looking at the code, which stays valid. With two
            // scripted replies, the third exchange is the first to be checked.
            if (!m_site.exchange_replies.empty()) {
                scripted = m_site.exchange_replies.front();
                m_site.exchange_replies.pop_front();
            } else {
                const std::string code = site_text_member(body, "code");
                auto issued = m_codes.find(code);
                if (issued == m_codes.end()) {
                    reply = site_json_reply(400, {{"message", "Unknown or used code."}});
                } else {
                    const Registration& sign_in = m_sign_ins[issued->second];
                    const std::string verifier = site_text_member(body, "verifier");
                    // The challenge encodes the digest's 32 raw bytes, not its 64 hex characters,
                    // so the hex is decoded first.
                    auto digest = platform::hex_decode(platform::sha256_hex(verifier));
                    // Erased before the comparison, so a wrong verifier also spends the code: the
                    // first try gets 403, a second with the right verifier 400. The sign_in
                    // reference points into the other map and stays valid.
                    m_codes.erase(issued);
                    if (platform::base64url_encode(*digest) != sign_in.challenge) {
                        reply = site_json_reply(
                            403, {{"message", "This sign-in couldn't be verified."}});
                    } else {
                        reply = site_json_reply(201, {{"deviceToken", m_site.device_token},
                                                      {"profile", m_site.profile}});
                    }
                }
            }
        }
        // Waits with the mutex released, so tests can still read the records or change the handler
        // while the client hangs. The reply's raw bytes are ignored.
        if (scripted && scripted->hold) {
            connection.wait_until_closed();
            return;
        }
        connection.write(scripted ? scripted->raw : reply);
        return;
    }
    if (request->method == "DELETE" && path == "/api/account/device-token") {
        std::string authorization = request->header("authorization");
        std::lock_guard lock(m_mutex);
        // "Bearer abc" is recorded as "abc"; a value without that exact prefix is kept whole, so a
        // test can see what was sent instead.
        m_revoked.push_back(authorization.starts_with("Bearer ") ? authorization.substr(7)
                                                                 : authorization);
        connection.write(http_reply(m_site.revoke_status));
        return;
    }
    if (request->method == "GET" && path == "/auth/desktop/complete") {
        {
            std::lock_guard lock(m_mutex);
            // A missing result is recorded as an empty string, so the visit still counts.
            m_completions.push_back(site_query_value(request->target, "result"));
        }
        connection.write(
            http_reply(200, "You can close this tab.", {{"Content-Type", "text/plain"}}));
        return;
    }
    // A known path with another method ends here too, such as GET on the device-token path, and
    // leaves no record.
    connection.write(http_reply(404));
}

// Returns a copy made under the lock, so the test can inspect it while the server goes on
// recording.
std::vector<platform::Json> AccountStandIn::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

std::vector<platform::Json> AccountStandIn::exchanges() const {
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

std::vector<std::string> AccountStandIn::revoked_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_revoked;
}

std::vector<std::string> AccountStandIn::completions() const {
    std::lock_guard lock(m_mutex);
    return m_completions;
}

void AccountStandIn::serve_feedback(FeedbackDesk desk) {
    std::lock_guard lock(m_mutex);
    m_reports.clear();
    // The desk lives in the handler itself, so its settings last exactly as long as the handler
    // and leave the sign-in site untouched.
    m_handler = [this, desk = std::move(desk)](ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        if (request->method != "POST" || site_path_of(request->target) != "/api/feedback") {
            connection.write(http_reply(404));
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(
                {request->header("authorization"), request->header("content-type"), request->body});
        }
        connection.write(http_reply(desk.status, desk.body, {{"Content-Type", desk.content_type}}));
    };
}

std::vector<ReceivedReport> AccountStandIn::feedback_reports() const {
    std::lock_guard lock(m_mutex);
    return m_reports;
}

namespace {

// Starts the stand-in while the program loads, before any test can read the variable.
[[maybe_unused]] const bool k_started = (AccountStandIn::instance(), true);

}  // namespace

}  // namespace talvoria::testing
