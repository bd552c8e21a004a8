/*
 * Plays both ends of an OAuth code sign-in. On the server side, authorize() stores a grant under a
 * fresh code, and token() takes that grant out again and compares the exchange with it field by
 * field. Connection handlers and the test share the settings, grants and logs under one mutex,
 * which authorize() and token() lock themselves. On the browser side, each visit runs on its own
 * thread, sends plain requests through raw_exchange() and follows Location headers; finish() must
 * run before the answers can be relied on to be complete.
 */
#include "support/oauth_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"

namespace talvoria::testing {

namespace {

using platform::Json;

// The first value under the name; an absent field and an empty one both give "", so use
// has_field() where the difference matters.
std::string field(const platform::FormFields& fields, std::string_view key) {
    for (const auto& [name, value] : fields) {
        if (name == key)
            return value;
    }
    return {};
}

bool has_field(const platform::FormFields& fields, std::string_view key) {
    for (const auto& pair : fields) {
        if (pair.first == key)
            return true;
    }
    return false;
}

// No query and a query that cannot be decoded both give an empty list, which authorize() then
// refuses for its missing fields.
platform::FormFields query_of(std::string_view target) {
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return {};
    auto decoded = platform::form_decode(target.substr(mark + 1));
    return decoded ? *decoded : platform::FormFields{};
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

// m_server is the last member, so the mutex, settings and logs its handler uses are built before
// it and destroyed after it.
OAuthStandIn::OAuthStandIn(Settings settings)
    : m_settings(std::move(settings)),
      m_server([this](ServerConnection& connection) { serve(connection); }) {}

void OAuthStandIn::set_resource(std::string resource) {
    std::lock_guard lock(m_mutex);
    m_settings.resource = std::move(resource);
}

// This and the three getters below return copies made under the lock, so a test can inspect them
// while the server goes on recording.
std::vector<Json> OAuthStandIn::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

std::vector<platform::FormFields> OAuthStandIn::authorizations() const {
    std::lock_guard lock(m_mutex);
    return m_authorizations;
}

std::vector<platform::FormFields> OAuthStandIn::token_requests() const {
    std::lock_guard lock(m_mutex);
    return m_token_requests;
}

std::vector<std::string> OAuthStandIn::refusals() const {
    std::lock_guard lock(m_mutex);
    return m_refusals;
}

void OAuthStandIn::serve(ServerConnection& connection) {
    while (auto request = connection.read_request()) {
        Settings settings;
        {
            // Copied so that the lock is released before the branches below: authorize(), token()
            // and the registration branch lock m_mutex again, and a std::mutex locked twice by one
            // thread would deadlock.
            std::lock_guard lock(m_mutex);
            settings = m_settings;
        }
        const std::string path(path_of(request->target));
        const std::string json_type = "application/json";
        std::string reply;
        if (request->method == "GET" && path == "/.well-known/oauth-authorization-server") {
            Json metadata = {
                {"issuer", issuer()},
                {"authorization_endpoint", m_server.url("/authorize")},
                {"token_endpoint", m_server.url("/token")},
                {"code_challenge_methods_supported", {"S256"}},
                {"client_id_metadata_document_supported", settings.client_documents},
            };
            if (settings.registration)
                metadata["registration_endpoint"] = m_server.url("/register");
            reply = http_reply(200, metadata.dump(), {{"Content-Type", json_type}});
        } else if (request->method == "GET" && path == "/resource") {
            Json metadata = {{"resource", settings.resource},
                             {"authorization_servers", {issuer()}}};
            reply = http_reply(200, metadata.dump(), {{"Content-Type", json_type}});
        } else if (request->method == "POST" && path == "/register" && settings.registration) {
            // Parsing without exceptions: a body that is not JSON becomes a discarded value and is
            // still recorded and answered with 201.
            Json body = Json::parse(request->body, nullptr, false);
            std::lock_guard lock(m_mutex);
            m_registrations.push_back(body);
            // From here on authorize() and token() know the client. Registering again hands out
            // the same id and overwrites the same entry.
            m_settings.clients[m_settings.registered_id] = m_settings.registered_secret;
            Json answer = {{"client_id", m_settings.registered_id}};
            if (m_settings.registered_secret)
                answer["client_secret"] = *m_settings.registered_secret;
            reply = http_reply(201, answer.dump(), {{"Content-Type", json_type}});
        } else if (request->method == "GET" && path == "/authorize") {
            reply = authorize(query_of(request->target));
        } else if (request->method == "POST" && path == "/token") {
            auto form = platform::form_decode(request->body);
            reply = token(form ? *form : platform::FormFields{});
        } else {
            // Also reached by a known path with another method, and by /register while
            // registration is switched off.
            reply = http_reply(404);
        }
        if (!connection.write(reply))
            return;
    }
}

std::string OAuthStandIn::authorize(const platform::FormFields& query) {
    std::lock_guard lock(m_mutex);
    // Recorded before any check, so the test sees refused requests too.
    m_authorizations.push_back(query);
    const std::string client_id = field(query, "client_id");
    const std::string redirect = field(query, "redirect_uri");
    // A client-ID metadata document names the client by its https address.
    const bool known = m_settings.clients.contains(client_id) ||
                       (m_settings.client_documents && client_id.starts_with("https://"));
    // Answered with 400 rather than a redirect, as the client and its redirect address are not
    // established yet.
    if (field(query, "response_type") != "code" || !known || redirect.empty() ||
        field(query, "code_challenge_method") != "S256" || field(query, "code_challenge").empty())
        return http_reply(400, "bad authorization request");

    platform::FormFields answer;
    // With an error set no code is issued and no grant stored, but the state and any "iss" still
    // go back with the redirect.
    if (m_settings.callback_error) {
        answer.emplace_back("error", *m_settings.callback_error);
        if (m_settings.callback_error_description)
            answer.emplace_back("error_description", *m_settings.callback_error_description);
    } else {
        // Counted up before use, so the first code is "code-1" and no two grants share one.
        std::string code = fmt::format("code-{}", ++m_issued);
        m_codes[code] =
            Grant{client_id, field(query, "code_challenge"), redirect, field(query, "resource")};
        answer.emplace_back("code", code);
    }
    answer.emplace_back("state", field(query, "state"));
    if (m_settings.callback_issuer)
        answer.emplace_back("iss", *m_settings.callback_issuer);
    std::string location = fmt::format("{}?{}", redirect, platform::form_encode(answer));
    return http_reply(302, {}, {{"Location", location}});
}

// The caller must hold m_mutex. The description is logged before it is moved into the body.
std::string OAuthStandIn::refuse(std::string error, std::string description) {
    m_refusals.push_back(description);
    Json body = {{"error", std::move(error)}, {"error_description", std::move(description)}};
    return http_reply(400, body.dump(), {{"Content-Type", "application/json"}});
}

std::string OAuthStandIn::token(const platform::FormFields& form) {
    std::lock_guard lock(m_mutex);
    m_token_requests.push_back(form);
    if (field(form, "grant_type") != "authorization_code")
        return refuse("unsupported_grant_type", "only codes are exchanged here");
    auto found = m_codes.find(field(form, "code"));
    if (found == m_codes.end())
        return refuse("invalid_grant", "unknown code");
    // Copied because the erase below destroys the entry. The erase comes before the remaining
    // checks, so an exchange refused by one of them has spent its code as well.
    Grant grant = found->second;
    // A code is good for one exchange.
    m_codes.erase(found);

    const std::string client_id = field(form, "client_id");
    if (client_id != grant.client_id)
        return refuse("invalid_client", "another client");
    auto client = m_settings.clients.find(client_id);
    // Stays empty both for a client listed without a secret and for one known only by its metadata
    // document address, which is not in the map.
    std::optional<std::string> secret;
    if (client != m_settings.clients.end())
        secret = client->second;
    // A client with a secret must send exactly that one; a client without must not send the field
    // at all, not even empty.
    if (secret ? field(form, "client_secret") != *secret : has_field(form, "client_secret"))
        return refuse("invalid_client", "wrong client secret");
    std::string verifier = field(form, "code_verifier");
    // The S256 challenge encodes the 32 raw digest bytes, so the 64 hex digits are turned back
    // into bytes first; encoding the hex text would never match.
    auto digest = platform::hex_decode(platform::sha256_hex(verifier));
    if (!digest || platform::base64url_encode(*digest) != grant.challenge)
        return refuse("invalid_grant", "the verifier does not match the challenge");
    if (field(form, "redirect_uri") != grant.redirect)
        return refuse("invalid_grant", "another redirect address");
    // The resource must match twice: the one named at /authorize, and the one set now. A
    // set_resource() call between the two steps makes the exchange fail.
    if (field(form, "resource") != grant.resource || grant.resource != m_settings.resource)
        return refuse("invalid_target", "another resource");

    Json answer = {{"access_token", m_settings.access_token},
                   {"token_type", "Bearer"},
                   {"refresh_token", m_settings.refresh_token},
                   {"expires_in", 3600}};
    return http_reply(200, answer.dump(), {{"Content-Type", "application/json"}});
}

// ---- the scripted browser -----------------------------------------------------------------------

std::string raw_exchange(std::uint16_t port, std::string_view request, SendSide send_side,
                         std::string_view host) {
    // Large enough for either address family; the branches fill it in and set the length that
    // connect() needs.
    sockaddr_storage storage{};
    socklen_t length = 0;
    const std::string host_text(host);
    if (host_text.find(':') != std::string::npos) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host_text.c_str(), &address.sin6_addr) != 1)
            return {};
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host_text.c_str(), &address.sin_addr) != 1)
            return {};
        length = sizeof address;
    }
    int socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return {};
    // Only a hung server reaches this limit.
    timeval limit{60, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        std::size_t sent = 0;
        // send() may take only part of the bytes, so the loop goes on from where it stopped. After
        // a failure the answer is still read, since the server may have replied early.
        while (sent < request.size()) {
            ssize_t count =
                ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += static_cast<std::size_t>(count);
        }
        // Closes only the sending half: the server reads end of input while its answer can still
        // arrive.
        if (send_side == SendSide::Shut)
            ::shutdown(socket, SHUT_WR);
        char buffer[4096];
        for (;;) {
            ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            // Zero means the server closed, a negative count an error or the time limit; in each
            // case what came so far is returned.
            if (count <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(socket);
    return answer;
}

// The first header of that name wins, compared without regard to case. In "HTTP/1.1 302
// Found\r\nLocation: /x" the first line break is at 18, so the first header line starts at 20 and
// gives "/x".
std::string answer_header(std::string_view answer, std::string_view name) {
    // Cut at the blank line so that text in the body is never taken for a header.
    std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
    std::size_t start = head.find("\r\n");
    while (start != std::string_view::npos) {
        start += 2;
        // On the last line this is npos; substr then stops at the end of the head, and the loop
        // ends.
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            platform::ascii_lower(line.substr(0, colon)) == platform::ascii_lower(name))
            return std::string(platform::trim_white_space(line.substr(colon + 1)));
        start = end;
    }
    return {};
}

std::string answer_body(std::string_view answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

// Joining is required: destroying a std::thread that is still joinable ends the program.
ScriptedBrowser::~ScriptedBrowser() {
    finish();
}

void ScriptedBrowser::open(std::string address) {
    std::lock_guard lock(m_mutex);
    m_threads.emplace_back([this, address = std::move(address)] {
        std::string next = address;
        std::string answer;
        // Redirects to this computer are followed, as a browser follows them.
        for (int hop = 0; hop < 5 && !next.empty(); ++hop) {
            auto url = platform::parse_web_url(next);
            // An address that cannot be parsed or has no port ends the visit, and the answer that
            // led there is the one kept.
            if (!url || !url->port)
                break;
            std::string target = url->pathname();
            if (url->query)
                target += "?" + *url->query;
            answer =
                raw_exchange(*url->port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                     "Connection: close\r\n\r\n",
                                                     target, *url->port));
            // Empty when the answer has no Location header, which ends the loop.
            next = answer_header(answer, "Location");
        }
        std::lock_guard done(m_mutex);
        m_answers.push_back(std::move(answer));
    });
}

void ScriptedBrowser::finish() {
    std::vector<std::thread> threads;
    {
        // The threads are taken out under the lock but joined without it: each needs m_mutex to
        // store its answer, so joining while holding it would deadlock.
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
}

std::vector<std::string> ScriptedBrowser::answers() const {
    std::lock_guard lock(m_mutex);
    return m_answers;
}

}  // namespace talvoria::testing
