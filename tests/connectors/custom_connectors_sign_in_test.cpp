#include "connectors/custom_connectors_sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/mcp_stand_in.hpp"
#include "support/oauth_stand_in.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::custom_connectors {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::OAuthStandIn;

constexpr std::string_view k_access = "stand-in-access-token";
// Only a hang reaches this.
constexpr std::chrono::seconds k_generous{60};

std::string field(const platform::FormFields& fields, std::string_view key) {
    for (const auto& [name, value] : fields) {
        if (name == key)
            return value;
    }
    return "(absent)";
}

TEST(ConnectorSignInReply, OnlyThisSignInsAnswerEndsTheWait) {
    using Kind = Reply::Kind;
    const std::optional<std::string> issuer = "https://issuer.test";
    const std::string longest(4096, 'c');
    struct Case {
        std::string target;
        std::optional<std::string> issuer;
        std::optional<Reply> expected;
    };
    const Case cases[] = {
        {"/callback?state=s&code=abc", issuer, Reply{Kind::Code, "abc"}},
        {"/callback?code=abc&state=s", std::nullopt, Reply{Kind::Code, "abc"}},
        {"/callback?state=s&code=" + longest, issuer, Reply{Kind::Code, longest}},
        {"/callback?state=s&code=" + longest + "c", issuer, std::nullopt},
        {"/callback?state=s&code=", issuer, std::nullopt},
        {"/callback?state=s&code=a+b", issuer, std::nullopt},
        {"/callback?state=s&code=a%01b", issuer, std::nullopt},
        {"/callback?code=abc", issuer, std::nullopt},
        {"/callback?state=other&code=abc", issuer, std::nullopt},
        {"/callback?state=s&code=abc&code=abd", issuer, std::nullopt},
        {"/favicon.ico?state=s&code=abc", issuer, std::nullopt},
        {"/callback?state=s", issuer, std::nullopt},
        {"/callback?state=s&error=access_denied", issuer, Reply{Kind::Error, "access_denied"}},
        {"/callback?state=s&error=access_denied&error_description=No+thanks", issuer,
         Reply{Kind::Error, "No thanks"}},
        {"/callback?state=s&code=abc&iss=https%3A%2F%2Fissuer.test", issuer,
         Reply{Kind::Code, "abc"}},
        {"/callback?state=s&code=abc&iss=https%3A%2F%2Felsewhere.test", issuer,
         Reply{Kind::Error, "The sign-in answer came from a different server"}},
        {"/callback?state=s&code=abc&iss=https%3A%2F%2Felsewhere.test", std::nullopt,
         Reply{Kind::Code, "abc"}},
    };
    for (const Case& c : cases) {
        auto judged = reply(c.target, "s", c.issuer);
        EXPECT_EQ(judged, c.expected) << c.target.substr(0, 80);
    }
}

// A remote MCP server that accepts only the token our authorization server hands out, and says
// where its sign-in is described; the browser is a scripted one.
class ConnectorSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        connectors = &app.state().emplace<connectors::Connectors>();
        app.set_browser([this](const std::string& address) -> Status {
            if (browser_failure)
                return Error(*browser_failure);
            if (follow_redirects)
                browser.open(address);
            return ok();
        });
    }

    // Starts the authorization server with `settings` and the MCP server it signs in to.
    void start(OAuthStandIn::Settings settings, std::string accepted = std::string(k_access)) {
        authority.emplace(std::move(settings));
        std::string challenge =
            fmt::format("Bearer resource_metadata=\"{}\"", authority->resource_metadata_url());
        mcp.emplace(testing::McpHttpStandIn::ours(
            *runtime, {"--bearer", accepted, "--challenge", challenge}));
        authority->set_resource(mcp->url());
    }

    Status sign_in_with(std::optional<std::string> client_id,
                        std::optional<std::string> client_secret, SignInOptions options = {}) {
        return testing::run_task(
            *runtime, custom_connectors::sign_in(app, *connectors, mcp->url(), std::move(client_id),
                                                 std::move(client_secret), options));
    }

    // The event after the `count` recorded before.
    shell::EmittedEvent next_event(std::size_t before) {
        if (!app.wait_for_events(before + 1, k_generous))
            return {"(none)", nullptr};
        return app.events().at(before);
    }

    // The loopback port named in the last address opened in the browser.
    std::uint16_t loopback_port() {
        auto opened = app.opened_addresses();
        auto query = platform::form_decode(opened.back().substr(opened.back().find('?') + 1));
        auto redirect = platform::parse_web_url(field(*query, "redirect_uri"));
        return *redirect->port;
    }

    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    connectors::Connectors* connectors = nullptr;
    bool follow_redirects = true;
    std::optional<std::string> browser_failure;
    std::optional<OAuthStandIn> authority;
    std::optional<testing::McpHttpStandIn> mcp;
    // Last, so that its visits end while the servers they reach still answer.
    testing::ScriptedBrowser browser;
};

// ---- the ways to a client -----------------------------------------------------------------------

TEST_F(ConnectorSignIn, EachWayToAClientEndsSignedIn) {
    constexpr std::string_view k_document = "https://account.test/oauth/client.json";
    struct Case {
        std::string_view name;
        std::optional<std::string> client_id;
        std::optional<std::string> client_secret;
        bool registration;
        bool documents;
        std::string expected_client;
        std::string expected_secret;
    };
    const Case cases[] = {
        {"registration", std::nullopt, std::nullopt, true, false, "registered-client", "(absent)"},
        {"given", " given-client ", " given-secret ", false, true, "given-client", "given-secret"},
        {"blank given", "  ", "unused", true, false, "registered-client", "(absent)"},
        {"document", std::nullopt, std::nullopt, true, true, std::string(k_document), "(absent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthStandIn::Settings settings;
        settings.registration = c.registration;
        settings.client_documents = c.documents;
        settings.clients["given-client"] = "given-secret";
        start(settings);
        const std::size_t before = app.events().size();

        SignInOptions options;
        options.client_document = std::string(k_document);
        Status started = sign_in_with(c.client_id, c.client_secret, options);
        ASSERT_TRUE(started.ok()) << started.error().message;

        shell::EmittedEvent event = next_event(before);
        ASSERT_EQ(event.name, "connector-signed-in") << event.payload.dump();
        EXPECT_EQ(event.payload["url"], mcp->url());
        EXPECT_EQ(event.payload["needs"], "ready");
        EXPECT_EQ(event.payload["tools"].size(), 5u);

        auto tokens = authority->token_requests();
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(field(tokens[0], "client_id"), c.expected_client);
        EXPECT_EQ(field(tokens[0], "client_secret"), c.expected_secret);
        EXPECT_EQ(authority->refusals(), std::vector<std::string>{});

        auto pending = connectors->pending();
        ASSERT_TRUE(pending && pending->tokens);
        EXPECT_EQ(pending->url, mcp->url());
        EXPECT_EQ(pending->tokens->access, k_access);
        EXPECT_EQ(pending->tokens->refresh, "stand-in-refresh-token");
        ASSERT_TRUE(pending->tokens->oauth);
        EXPECT_EQ(pending->tokens->oauth->client_id, c.expected_client);
        browser.finish();
    }
    EXPECT_EQ(app.presented_count(), 4);
}

// The whole road through the commands: the browser sign-in, then the connector saved with it.
TEST_F(ConnectorSignIn, CommandSignsInAndTheConnectorIsSavedWithItsTokens) {
    if (auto reason = testing::private_keychain_missing())
        GTEST_SKIP() << *reason;
    app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
    start({});

    auto answered = testing::dispatch_call(app, "connector_sign_in", {{"url", mcp->url()}});
    ASSERT_EQ(testing::answer_json(answered), Json(nullptr));
    shell::EmittedEvent event = next_event(0);
    ASSERT_EQ(event.name, "connector-signed-in") << event.payload.dump();
    browser.finish();

    // What the servers saw: a registration for the loopback redirect, and the browser's sign-in
    // request with PKCE and the resource, without a scope nobody named.
    auto registrations = authority->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    auto authorizations = authority->authorizations();
    ASSERT_EQ(authorizations.size(), 1u);
    const std::string redirect = field(authorizations[0], "redirect_uri");
    EXPECT_EQ(registrations[0].dump(),
              fmt::format(R"({{"client_name":"Talvoria","grant_types":["authorization_code",)"
                          R"("refresh_token"],"redirect_uris":["{}"],"response_types":["code"],)"
                          R"("token_endpoint_auth_method":"none"}})",
                          redirect));
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    EXPECT_EQ(field(authorizations[0], "response_type"), "code");
    EXPECT_EQ(field(authorizations[0], "code_challenge_method"), "S256");
    EXPECT_EQ(field(authorizations[0], "resource"), mcp->url());
    EXPECT_EQ(field(authorizations[0], "scope"), "(absent)");
    EXPECT_EQ(field(authorizations[0], "state").size(), 43u);

    // The browser's tab shows the page.
    auto pages = browser.answers();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(pages[0].find("<h1>Signed in</h1>"), std::string::npos);
    EXPECT_NE(pages[0].find("The connector is ready to use in Talvoria."), std::string::npos);

    auto added = testing::answer_json(testing::dispatch_call(
        app, "connector_add_custom", {{"name", "Tools"}, {"url", mcp->url()}}));
    ASSERT_TRUE(added.contains("id")) << added.dump();
    auto tokens = connectors::load_tokens(added["id"].get<std::string>(),
                                          added["account"].get<std::string>());
    ASSERT_TRUE(tokens.ok() && tokens->has_value());
    EXPECT_EQ((*tokens)->access, k_access);
    ASSERT_TRUE((*tokens)->oauth);
    EXPECT_EQ((*tokens)->oauth->token_endpoint, authority->origin() + "/token");
    EXPECT_TRUE(connectors::delete_tokens(added["id"].get<std::string>(),
                                          added["account"].get<std::string>())
                    .ok());
}

// ---- while the browser is away ------------------------------------------------------------------

TEST_F(ConnectorSignIn, StrayRequestsAndAWrongStateLeaveTheWaitGoing) {
    start({});
    follow_redirects = false;
    ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt).ok());
    const std::uint16_t port = loopback_port();
    for (std::string_view target : {"/favicon.ico", "/callback?state=wrong&code=x", "/callback"}) {
        EXPECT_TRUE(testing::raw_exchange(port, fmt::format("GET {} HTTP/1.1\r\n\r\n", target))
                        .starts_with("HTTP/1.1 404 Not Found\r\n"))
            << target;
    }
    browser.open(app.opened_addresses().back());
    shell::EmittedEvent event = next_event(0);
    EXPECT_EQ(event.name, "connector-signed-in") << event.payload.dump();
}

TEST_F(ConnectorSignIn, RefusalsShowTheirPageAndTellThePage) {
    struct Case {
        std::string_view name;
        std::optional<std::string> issuer;
        std::optional<std::string> error;
        std::optional<std::string> description;
        std::string accepted;
        std::string message;
        std::string sentence;
    };
    const Case cases[] = {
        {"another issuer", "https://elsewhere.test", std::nullopt, std::nullopt,
         std::string(k_access), "The sign-in answer came from a different server.",
         "The server didn't allow the sign-in: The sign-in answer came from a different server."},
        {"error code", std::nullopt, "access_denied", std::nullopt, std::string(k_access),
         "access_denied.", "The server didn't allow the sign-in: access_denied."},
        {"error text", std::nullopt, "access_denied", "The user said no", std::string(k_access),
         "The user said no.", "The server didn't allow the sign-in: The user said no."},
        {"token refused by the server", std::nullopt, std::nullopt, std::nullopt, "another-token",
         "The app's access was refused. Reconnect it in Settings → Connectors.",
         "The app's access was refused. Reconnect it in Settings → Connectors."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthStandIn::Settings settings;
        settings.callback_issuer = c.issuer;
        settings.callback_error = c.error;
        settings.callback_error_description = c.description;
        start(settings, c.accepted);
        const std::size_t before = app.events().size();
        ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt).ok());

        shell::EmittedEvent event = next_event(before);
        EXPECT_EQ(event.name, "connector-connect-error");
        EXPECT_EQ(event.payload, (Json{{"error", c.sentence}, {"id", "custom"}}));
        browser.finish();
        std::string page = testing::answer_body(browser.answers().back());
        EXPECT_EQ(page, oauth::page_html({"Not signed in", c.message, std::nullopt, false}));
        EXPECT_FALSE(connectors->pending().has_value());
    }
    EXPECT_EQ(app.presented_count(), 0);
}

TEST_F(ConnectorSignIn, TheTimeLimitEndsTheWaitWithoutAPage) {
    start({});
    follow_redirects = false;
    SignInOptions options;
    options.limit = 200ms;
    ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt, options).ok());
    const std::uint16_t port = loopback_port();
    shell::EmittedEvent event = next_event(0);
    EXPECT_EQ(event.name, "connector-connect-error");
    EXPECT_EQ(event.payload["error"], "Signing in timed out. Start again when you are ready.");
    EXPECT_EQ(testing::raw_exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "");
}

// A sign-in that another one replaces, or that is cancelled, closes its listeners and says
// nothing: the only event is the one of the sign-in that finished.
TEST_F(ConnectorSignIn, ASecondSignInOrACancelEndsTheFirstQuietly) {
    start({});
    follow_redirects = false;
    ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt).ok());
    const std::uint16_t first = loopback_port();
    ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt).ok());
    const std::uint16_t second = loopback_port();
    EXPECT_EQ(testing::answer_json(testing::dispatch_call(app, "connector_cancel_connect", {})),
              Json(nullptr));

    follow_redirects = true;
    ASSERT_TRUE(sign_in_with(std::nullopt, std::nullopt).ok());
    shell::EmittedEvent event = next_event(0);
    EXPECT_EQ(event.name, "connector-signed-in");
    browser.finish();
    EXPECT_EQ(app.events().size(), 1u);
    for (std::uint16_t port : {first, second})
        EXPECT_EQ(testing::raw_exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "") << port;
}

// ---- failures before the browser ----------------------------------------------------------------

TEST_F(ConnectorSignIn, FailuresBeforeTheBrowserAreTheAnswer) {
    OAuthStandIn::Settings closed;
    closed.registration = false;
    start(closed);
    EXPECT_EQ(sign_in_with(std::nullopt, std::nullopt).error().message,
              "This server needs a client ID from its maker. Enter it, or paste an access token "
              "instead.");

    start({});
    browser_failure = "no desktop here";
    EXPECT_EQ(sign_in_with(std::nullopt, std::nullopt).error().message,
              "Could not open the browser: no desktop here");
    // The sign-in it had prepared is gone with its listeners.
    EXPECT_EQ(testing::raw_exchange(loopback_port(), "GET /callback HTTP/1.1\r\n\r\n"), "");

    auto silent = testing::McpHttpStandIn::ours(*runtime, {"--bearer", "t"});
    auto answered = testing::dispatch_call(app, "connector_sign_in", {{"url", silent.url()}});
    EXPECT_EQ(testing::answer_json(answered)["error"],
              "This server doesn't say how to sign in. Paste an access token instead.");
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace talvoria::custom_connectors
