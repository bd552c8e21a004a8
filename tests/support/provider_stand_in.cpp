/*
 * Records each request a loopback server receives, then passes it to a callback that writes the
 * reply. The token endpoint is built on this with a callback of its own, which checks the form and
 * the signed assertion, then answers with either a numbered token or a 400. In both classes a
 * mutex guards the list that the handler appends to and the test reads, and readers get a copy.
 */
#include "support/provider_stand_in.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "support/test_keys.hpp"

namespace talvoria::testing {

// The server is the last member declared, so the callback, mutex and list exist before a
// connection can reach the handler, and they outlive the server on destruction.
ProviderStandIn::ProviderStandIn(Answer answer)
    : m_answer(std::move(answer)), m_server([this](ServerConnection& connection) {
          auto request = connection.read_request();
          if (!request)
              return;
          {
              // The lock is released before the callback runs, so a callback that keeps its
              // connection open does not block requests(), and its request is already listed
              // there.
              std::lock_guard lock(m_mutex);
              m_requests.push_back(*request);
          }
          m_answer(*request, connection);
      }) {}

std::vector<ReceivedRequest> ProviderStandIn::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

ReceivedRequest ProviderStandIn::single_request() const {
    auto all = requests();
    // EXPECT_EQ marks the test as failed but does not stop it, so an empty list must still yield a
    // value: a default request.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ReceivedRequest{} : all.front();
}

std::string stream_head(std::string_view content_type) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n\r\n",
                       content_type);
}

GoogleTokenStandIn::GoogleTokenStandIn(long expires_in)
    : m_expires_in(expires_in),
      m_provider([this](const ReceivedRequest& request, ServerConnection& connection) {
          answer(request, connection);
      }) {}

std::vector<std::string> GoogleTokenStandIn::problems() const {
    std::lock_guard lock(m_mutex);
    return m_problems;
}

void GoogleTokenStandIn::answer(const ReceivedRequest& request, ServerConnection& connection) {
    using Json = nlohmann::json;
    std::vector<std::string> found;
    // Failures are gathered rather than returned at the first, so one bad request reports
    // everything wrong with it.
    auto check = [&](bool condition, std::string problem) {
        if (!condition)
            found.push_back(std::move(problem));
    };
    // Bad base64 gives a null value and bad JSON a discarded one, without throwing; neither is an
    // object, so the is_object() checks below report both.
    auto part = [](std::string_view text) {
        auto bytes = platform::base64url_decode(text);
        return bytes.ok() ? Json::parse(platform::to_string(bytes.value()), nullptr, false)
                          : Json();
    };

    check(request.method == "POST" && request.target == "/token", "not a POST to /token");
    check(request.header("content-type") == "application/x-www-form-urlencoded", "not a form body");
    auto fields = platform::form_decode(request.body);
    std::string grant;
    std::string assertion;
    if (fields.ok()) {
        for (const auto& [name, value] : fields.value()) {
            if (name == "grant_type")
                grant = value;
            else if (name == "assertion")
                assertion = value;
        }
    }
    check(grant == "urn:ietf:params:oauth:grant-type:jwt-bearer", "wrong grant type");
    // For "aa.bb.cc" the dots are at 2 and 5: the header is "aa", the claims "bb" and the
    // signature "cc". With no dot at all, first + 1 wraps to 0 and the second search fails too.
    const auto first = assertion.find('.');
    const auto second = assertion.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        found.push_back("the assertion is not a signed token");
    } else {
        Json header = part(std::string_view(assertion).substr(0, first));
        Json claims = part(std::string_view(assertion).substr(first + 1, second - first - 1));
        auto signature = platform::base64url_decode(std::string_view(assertion).substr(second + 1));
        check(header.is_object() && header.value("alg", "") == "RS256", "not RS256");
        check(claims.is_object() && claims.value("aud", "") == url(), "wrong audience");
        check(claims.is_object() &&
                  claims.value("scope", "") == "https://www.googleapis.com/auth/cloud-platform",
              "wrong scope");
        check(claims.is_object() && claims.value("exp", 0) == claims.value("iat", 0) + 3600,
              "wrong lifetime");
        // The signature covers the header and claims as sent, still encoded and with the dot
        // between them, so the text is not rebuilt from the parsed JSON.
        check(signature.ok() &&
                  rs256_signature_is_valid(std::string_view(assertion).substr(0, second),
                                           platform::to_string(signature.value())),
              "bad signature");
    }

    if (!found.empty()) {
        {
            // Stored before the reply goes out, so a client that has seen the 400 will find its
            // problems listed.
            std::lock_guard lock(m_mutex);
            m_problems.insert(m_problems.end(), found.begin(), found.end());
        }
        connection.write(http_reply(400, R"({"error":"invalid_grant"})"));
        return;
    }
    // Refused requests have returned by now and use up no number, so the first valid one gets
    // "token-1".
    Json token = {{"access_token", fmt::format("token-{}", ++m_issued)}, {"token_type", "Bearer"}};
    if (m_expires_in >= 0)
        token["expires_in"] = m_expires_in;
    connection.write(http_reply(200, token.dump(), {{"Content-Type", "application/json"}}));
}

}  // namespace talvoria::testing
