#include "connectors/github.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors_sign_in.hpp"
#include "core/account_access.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/github_stand_in.hpp"
#include "support/oauth_stand_in.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::connectors {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::GitHubStandIn;

constexpr std::string_view k_stand_in_token = "gho_stand_in_token";
constexpr std::string_view k_login = "octo-tester";
// Only a hang reaches this.
constexpr std::chrono::seconds k_event_limit{60};

std::string query_field(const platform::FormFields& fields, std::string_view key) {
    for (const auto& [name, value] : fields) {
        if (name == key)
            return value;
    }
    return "(absent)";
}

// ---- the helpers --------------------------------------------------------------------------------

TEST(GithubHelpers, PastedTokensAreCleanedAndChecked) {
    const std::string longest(500, 'x');
    struct Case {
        std::string pasted;
        std::optional<std::string> expected;  // none: refused
    };
    const Case cases[] = {
        {"  Bearer Bearer ghp_abc123 \n", "ghp_abc123"},
        {"\tghp_abc123", "ghp_abc123"},
        {"ghp_!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", "ghp_!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
        {longest, longest},
        {longest + "x", std::nullopt},
        {"ghp abc", std::nullopt},
        {"ghp_ab\tc", std::nullopt},
        {"ghp_\xc3\xa9t\xc3\xa9", std::nullopt},
        {"ghp_\x7f", std::nullopt},
        {"Bearer  ghp_abc123", "ghp_abc123"},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        auto checked = checked_token(c.pasted);
        if (c.expected) {
            ASSERT_TRUE(checked.ok()) << c.pasted.substr(0, 40) << ": " << checked.error().message;
            EXPECT_EQ(*checked, *c.expected);
        } else {
            ASSERT_FALSE(checked.ok()) << c.pasted.substr(0, 40);
            EXPECT_EQ(checked.error().message, "Paste a GitHub personal access token.");
        }
    }
}

TEST(GithubHelpers, EnterpriseHostsAndTheirApiAddresses) {
    const std::string public_api = GitHubStandIn::shared().origin();
    const std::string refused =
        "Give the Enterprise host, like github.example.com or example.ghe.com.";
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> host;  // when accepted
        std::string api;                  // "" when refused
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, public_api},
        {"   ", std::nullopt, public_api},
        {"github.com", std::nullopt, public_api},
        {" https://github.com/ ", std::nullopt, public_api},
        {"github.example.org", "github.example.org", "https://github.example.org/api/v3"},
        {"https://GitHub.Example.org/some/path", "github.example.org",
         "https://github.example.org/api/v3"},
        {"github.example.org:8443", "github.example.org:8443",
         "https://github.example.org:8443/api/v3"},
        {"https://github.example.org:443", "github.example.org",
         "https://github.example.org/api/v3"},
        {"acme.ghe.com", "acme.ghe.com", "https://api.acme.ghe.com"},
        {"10.0.0.7", "10.0.0.7", "https://10.0.0.7/api/v3"},
        {"http://github.example.org", std::nullopt, ""},
        {"http://localhost", std::nullopt, ""},
        {"https://[::1]", std::nullopt, ""},
        {"[2001:db8::1]", std::nullopt, ""},
        {"githubhost", std::nullopt, ""},
        {"https://me:secret@github.example.org", std::nullopt, ""},
        {"ftp://github.example.org", std::nullopt, ""},
        {"https://", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        auto checked = checked_host(c.text);
        if (c.api.empty()) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message, refused);
            continue;
        }
        ASSERT_TRUE(checked.ok()) << checked.error().message;
        EXPECT_EQ(*checked, c.host);
        EXPECT_EQ(github_api(*checked), c.api);
    }
}

TEST(GithubHelpers, OnlyThisSignInsCallbackIsAReply) {
    using Kind = Reply::Kind;
    const std::string longest(256, 'c');
    struct Case {
        std::string target;
        std::optional<Reply> expected;
    };
    const Case cases[] = {
        {"/callback?code=abc-DEF_123&state=s", Reply{Kind::Code, "abc-DEF_123"}},
        {"/callback?state=s&code=" + longest, Reply{Kind::Code, longest}},
        {"/callback?state=s&code=" + longest + "c", std::nullopt},
        {"/callback?state=s&code=", std::nullopt},
        {"/callback?state=s&code=a.b", std::nullopt},
        {"/callback?state=s&code=a%25b", std::nullopt},
        {"/callback?state=s&code=a+b", std::nullopt},
        {"/callback?state=other&code=abc", std::nullopt},
        {"/callback?code=abc", std::nullopt},
        {"/callback?state=s&state=s&code=abc", std::nullopt},
        {"/other?state=s&code=abc", std::nullopt},
        {"/callback?state=s", std::nullopt},
        {"/callback?state=s&code=abc&error=access_denied", Reply{Kind::Code, "abc"}},
        {"/callback?state=s&error=access_denied", Reply{Kind::Error, "access_denied"}},
        {"/callback?state=s&error=access_denied&error_description=Not+today",
         Reply{Kind::Error, "Not today"}},
        {"/callback?state=s&code=abc&iss=https%3A%2F%2Felsewhere.test", Reply{Kind::Code, "abc"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(github_reply(c.target, "s"), c.expected) << c.target.substr(0, 60);
}

TEST(GithubHelpers, TheAuthorizationAddressKeepsItsPairsInOrder) {
    const std::string origin = GitHubStandIn::shared().origin();
    EXPECT_EQ(github_authorize_url("st-1", "ch_2", "http://127.0.0.1:4321/callback"),
              origin +
                  "/login/oauth/authorize?client_id=Qp7rTm2xWk9dHs4vLn6c"
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Fcallback"
                  "&scope=repo+read%3Aorg+workflow&state=st-1&code_challenge=ch_2"
                  "&code_challenge_method=S256&prompt=select_account");
}

TEST(GithubHelpers, RecordsAreReadStrictly) {
    struct Case {
        std::string_view what;
        bool readable;
        std::string_view body;
    };
    const Case users[] = {
        {"profile", true, R"({"login":"octo","name":"Octo","id":1,"extra":{"a":1}})"},
        {"without a name", true, R"({"login":"octo","name":null})"},
        {"login twice", false, R"({"login":"octo","login":"other"})"},
        {"a repeated key further in", false, R"({"login":"octo","plan":{"a":1,"a":2}})"},
        {"login a number", false, R"({"login":7})"},
        {"name a number", false, R"({"login":"octo","name":7})"},
        {"no login", false, R"({"name":"Octo"})"},
        {"an array", false, R"([{"login":"octo"}])"},
        {"not JSON", false, R"({"login":)"},
    };
    for (const Case& c : users)
        EXPECT_EQ(read_user(c.body).ok(), c.readable) << c.what;
    EXPECT_EQ(read_user(R"({"login":"octo","name":"  "})")->name, std::nullopt);

    const Case repos[] = {
        {"list", true, R"([{"full_name":"a/b","private":true},{"full_name":"a/c"}])"},
        {"empty", true, "[]"},
        {"name twice", false, R"([{"full_name":"a/b","full_name":"a/c"}])"},
        {"name a number", false, R"([{"full_name":1}])"},
        {"no name", false, R"([{"name":"b"}])"},
        {"an object", false, R"({"full_name":"a/b"})"},
        {"an element not an object", false, R"(["a/b"])"},
    };
    for (const Case& c : repos)
        EXPECT_EQ(read_repos(c.body).ok(), c.readable) << c.what;
    EXPECT_EQ(read_repos(R"([{"full_name":"a/b"},{"full_name":"a/c"}])")->at(1).full_name, "a/c");

    const Case swaps[] = {
        {"all keys", true,
         R"({"accessToken":"a","refreshToken":"r","expiresIn":28800,"refreshTokenExpiresIn":1})"},
        {"access token only", true, R"({"accessToken":"a"})"},
        {"access token twice", false, R"({"accessToken":"a","accessToken":"b"})"},
        {"a lifetime as text", false, R"({"accessToken":"a","expiresIn":"28800"})"},
        {"a fractional lifetime", false, R"({"accessToken":"a","refreshTokenExpiresIn":1.5})"},
        {"no access token", false, R"({"refreshToken":"r"})"},
    };
    for (const Case& c : swaps)
        EXPECT_EQ(read_swapped(c.body).ok(), c.readable) << c.what;
}

// ---- connecting, against the GitHub stand-in and the account website's
// ---------------------------

// The real keychain, a real database and the GitHub stand-in; the browser is a scripted one and
// the account website a stand-in that exchanges the stand-in's code.
class ConnectorGithub : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        github.configure({});
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        connectors = &app.state().emplace<Connectors>();
        db = &app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        app.set_browser([this](const std::string& address) -> Status {
            if (follow_redirects)
                browser.open(address);
            return ok();
        });
        ASSERT_TRUE(delete_tokens("github", k_login).ok());
    }

    void TearDown() override {
        testing::AccountStandIn::instance().answer_with([](testing::ServerConnection& connection) {
            if (connection.read_request())
                connection.write(testing::http_reply(404));
        });
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(delete_tokens("github", k_login).ok());
            EXPECT_TRUE(secrets::delete_entry(account::k_token_account).ok());
        }
    }

    Json call(std::string name, Json arguments) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // The account website exchanges the stand-in's code for `reply` once the grant it receives
    // carries the verifier of the challenge the browser took to GitHub.
    void exchange_with(std::string reply) {
        ASSERT_TRUE(secrets::set_password(account::k_token_account, "device-7").ok());
        testing::AccountStandIn::instance().answer_with(
            [this, reply](testing::ServerConnection& connection) {
                auto request = connection.read_request();
                if (!request)
                    return;
                {
                    std::lock_guard lock(mutex);
                    exchanges.push_back(*request);
                }
                connection.write(reply);
            });
    }

    shell::EmittedEvent next_event(std::size_t before) {
        if (!app.wait_for_events(before + 1, k_event_limit))
            return {"(none)", nullptr};
        return app.events().at(before);
    }

    // The loopback port named in the last address opened in the browser.
    std::uint16_t loopback_port() {
        auto opened = app.opened_addresses();
        auto query = platform::form_decode(opened.back().substr(opened.back().find('?') + 1));
        return *platform::parse_web_url(query_field(*query, "redirect_uri"))->port;
    }

    std::vector<std::string> listed_pages() {
        std::vector<std::string> pages;
        const Json seen = github.stats();
        for (const Json& request : seen["requests"]) {
            if (request["path"] == "/user/repos")
                pages.push_back(request["query"]["page"].get<std::string>());
        }
        return pages;
    }

    GitHubStandIn& github = GitHubStandIn::shared();
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    Connectors* connectors = nullptr;
    store::Db* db = nullptr;
    bool follow_redirects = true;
    std::mutex mutex;
    std::vector<testing::ReceivedRequest> exchanges;
    // Last, so that its visits end while the servers they reach still answer.
    testing::ScriptedBrowser browser;
};

TEST_F(ConnectorGithub, APastedTokenConnectsAndAReconnectKeepsTheSwitches) {
    Json first = call("connector_connect_token",
                      {{"token", fmt::format(" Bearer {} ", k_stand_in_token)}, {"host", "  "}});
    ASSERT_EQ(first["account"], k_login) << first.dump();
    first.erase("connectedAt");
    EXPECT_EQ(first, (Json{{"id", "github"},
                           {"account", "octo-tester"},
                           {"accountName", "Octo Tester"},
                           {"byToken", true}}));
    auto saved = load_tokens("github", k_login);
    ASSERT_TRUE(saved.ok() && saved->has_value());
    EXPECT_EQ(tokens_json(**saved).dump(), R"({"access":"gho_stand_in_token"})");

    // The profile request as GitHub wants it.
    Json requests = github.stats()["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/user");
    EXPECT_EQ(requests[0]["authorization"], "Bearer gho_stand_in_token");
    EXPECT_EQ(requests[0]["accept"], "application/vnd.github+json");
    EXPECT_EQ(requests[0]["apiVersion"], "2022-11-28");
    EXPECT_TRUE(requests[0]["userAgent"].get<std::string>().starts_with("Talvoria/"));

    call("connector_set_read_only", {{"id", "github"}, {"account", k_login}, {"readOnly", true}});
    call("connector_set_tools_off",
         {{"id", "github"}, {"account", k_login}, {"off", {"delete_file"}}});
    GitHubStandIn::Settings renamed;
    renamed.name = std::nullopt;
    github.configure(renamed);
    Json again = call("connector_connect_token", {{"token", k_stand_in_token}});
    EXPECT_EQ(again["readOnly"], true) << again.dump();
    EXPECT_EQ(again["offTools"], Json::array({"delete_file"}));
    EXPECT_FALSE(again.contains("accountName"));
    EXPECT_EQ(call("connectors_list", Json::object()), Json::array({again}));
}

TEST_F(ConnectorGithub, RefusedTokensAndBadInputAreClearSentences) {
    struct Case {
        Json arguments;
        std::string error;
    };
    const Case cases[] = {
        {{{"token", "gho_someone_elses"}},
         "GitHub refused this token. Check it, and that it hasn't expired."},
        {{{"token", "gho with space"}}, "Paste a GitHub personal access token."},
        {{{"token", k_stand_in_token}, {"host", "http://github.example.org"}},
         "Give the Enterprise host, like github.example.com or example.ghe.com."},
    };
    for (const Case& c : cases) {
        Json answer = call("connector_connect_token", c.arguments);
        EXPECT_EQ(answer["error"], c.error) << c.arguments.dump();
    }
    EXPECT_EQ(call("connectors_list", Json::object()), Json::array());
    EXPECT_EQ(*load_tokens("github", k_login), std::nullopt);
}

TEST_F(ConnectorGithub, RepositoryNamesComeInPagesOfAHundredUpToThree) {
    struct Case {
        int repos;
        std::optional<int> served_page_size;  // none: the size asked for
        std::vector<std::string> pages;
        std::size_t names;
    };
    const Case cases[] = {
        {0, std::nullopt, {"1"}, 0},
        {99, std::nullopt, {"1"}, 99},
        {100, std::nullopt, {"1", "2"}, 100},
        {200, std::nullopt, {"1", "2", "3"}, 200},
        {350, std::nullopt, {"1", "2", "3"}, 300},
        // A server that ignores the page size still gives at most 300 names, and is not asked
        // for more once they are there.
        {350, 150, {"1", "2"}, 300},
        {350, 500, {"1"}, 300},
        {250, 120, {"1", "2", "3"}, 250},
    };
    ASSERT_EQ(call("connector_connect_token", {{"token", k_stand_in_token}})["account"], k_login);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} in pages of {}", c.repos, c.served_page_size.value_or(100)));
        GitHubStandIn::Settings settings;
        settings.repos = c.repos;
        settings.page_size = c.served_page_size;
        github.configure(settings);
        Json names = call("connector_names", {{"id", "github"}, {"account", k_login}});
        ASSERT_TRUE(names.is_array()) << names.dump();
        EXPECT_EQ(names.size(), c.names);
        if (c.names > 0) {
            EXPECT_EQ(names.front(), "octo-tester/repo-1");
            EXPECT_EQ(names.back(), fmt::format("octo-tester/repo-{}", c.names));
        }
        EXPECT_EQ(listed_pages(), c.pages);
    }
    Json query = github.stats()["requests"][0]["query"];
    // The stand-in reports the query with its names in alphabetical order.
    EXPECT_EQ(query, (Json{{"page", "1"}, {"per_page", "100"}, {"sort", "pushed"}}));

    // Another connector has no names, and nothing is asked of GitHub for it.
    github.configure({});
    EXPECT_EQ(call("connector_names", {{"id", "c-0123456789"}, {"account", "example.com"}}),
              Json::array());
    EXPECT_EQ(github.stats()["requests"].size(), 0u);

    // A pasted token GitHub no longer takes cannot be renewed.
    GitHubStandIn::Settings revoked;
    revoked.token = "gho_another";
    github.configure(revoked);
    EXPECT_EQ(call("connector_names", {{"id", "github"}, {"account", k_login}})["error"],
              "GitHub needs to be connected again (Settings → Connectors).");
}

// The whole browser sign-in: the command, GitHub's page, the loopback callback, the exchange at
// the account website, the profile, the keychain, the saved list, the result page and the event.
TEST_F(ConnectorGithub, TheBrowserSignInConnectsTheAccountAndKeepsItsSwitches) {
    exchange_with(testing::http_reply(
        200, R"({"accessToken":"gho_stand_in_token","refreshToken":"ghr_1","expiresIn":28800})",
        {{"Content-Type", "application/json"}}));
    // A connection of this login from before, with the user's switches, and another one.
    Connection earlier;
    earlier.id = "github";
    earlier.account = std::string(k_login);
    earlier.connected_at = 5;
    earlier.allow_risky = true;
    earlier.read_only = true;
    earlier.off_tools = {"push_files"};
    Connection other;
    other.id = "c-0123456789";
    other.account = "example.com";
    other.url = "https://example.com/mcp";
    other.name = "Example";
    ASSERT_TRUE(save_connections(*db, {earlier, other}).ok());

    EXPECT_EQ(call("connector_connect", {{"id", "github"}}), Json(nullptr));
    shell::EmittedEvent event = next_event(0);
    ASSERT_EQ(event.name, "connector-connected") << event.payload.dump();
    browser.finish();

    Json list = call("connectors_list", Json::object());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "c-0123456789");
    EXPECT_EQ(list[1], event.payload);
    Json record = event.payload;
    EXPECT_GT(record["connectedAt"].get<std::int64_t>(), 5);
    record.erase("connectedAt");
    EXPECT_EQ(record, (Json{{"id", "github"},
                            {"account", "octo-tester"},
                            {"accountName", "Octo Tester"},
                            {"readOnly", true},
                            {"offTools", {"push_files"}}}));

    auto tokens = load_tokens("github", k_login);
    ASSERT_TRUE(tokens.ok() && tokens->has_value());
    EXPECT_EQ((*tokens)->access, k_stand_in_token);
    EXPECT_EQ((*tokens)->refresh, "ghr_1");
    EXPECT_TRUE((*tokens)->expires_at.has_value());

    // GitHub's page was asked for this app's sign-in with PKCE, and the account website got the
    // code with the verifier of that challenge and the same redirect address.
    Json authorizations = github.stats()["authorizations"];
    ASSERT_EQ(authorizations.size(), 1u);
    Json asked = authorizations[0];
    EXPECT_EQ(asked["client_id"], "Qp7rTm2xWk9dHs4vLn6c");
    EXPECT_EQ(asked["scope"], "repo read:org workflow");
    EXPECT_EQ(asked["code_challenge_method"], "S256");
    EXPECT_EQ(asked["prompt"], "select_account");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].target, "/api/account/connectors/github/token");
    EXPECT_EQ(exchanges[0].header("authorization"), "Bearer device-7");
    Json grant = Json::parse(exchanges[0].body);
    EXPECT_EQ(grant["grant"], "code");
    EXPECT_EQ(grant["code"], "stand-in-code");
    EXPECT_EQ(grant["redirectUri"], asked["redirect_uri"]);
    EXPECT_EQ(custom_connectors::s256_challenge(grant["codeVerifier"].get<std::string>()),
              asked["code_challenge"].get<std::string>());

    // The browser's tab shows who is connected, and the window came back.
    auto pages = browser.answers();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(testing::answer_body(pages[0]),
              oauth::page_html({"GitHub is connected",
                                "Talvoria can now use your GitHub repositories, issues and pull "
                                "requests.",
                                std::string(k_login), true}));
    EXPECT_EQ(app.presented_count(), 1);
    EXPECT_EQ(app.events().size(), 1u);
}

TEST_F(ConnectorGithub, FailuresAfterTheBrowserShowThePageAndTellTheApp) {
    const std::string tokens_json = R"({"accessToken":"gho_stand_in_token"})";
    struct Case {
        std::string_view what;
        std::optional<std::string> error;
        std::optional<std::string> description;
        std::string exchange;
        std::string message;
        std::string sentence;
    };
    const Case cases[] = {
        {"GitHub's error code", "access_denied", std::nullopt,
         testing::http_reply(200, tokens_json), "access_denied.", "GitHub access wasn't allowed."},
        {"GitHub's error text", "access_denied", "The user said no",
         testing::http_reply(200, tokens_json), "The user said no.",
         "GitHub access wasn't allowed."},
        {"the account website refuses", std::nullopt, std::nullopt,
         testing::http_reply(400, R"({"error":"The code has expired."})"), "The code has expired.",
         "The code has expired."},
        {"GitHub refuses the new token", std::nullopt, std::nullopt,
         testing::http_reply(200, R"({"accessToken":"gho_not_taken"})"),
         "GitHub didn't accept the new sign-in (HTTP 401 Unauthorized).",
         "GitHub didn't accept the new sign-in (HTTP 401 Unauthorized)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GitHubStandIn::Settings settings;
        settings.error = c.error;
        settings.error_description = c.description;
        github.configure(settings);
        exchange_with(c.exchange);
        const std::size_t before = app.events().size();
        ASSERT_EQ(call("connector_connect", {{"id", "github"}}), Json(nullptr));

        shell::EmittedEvent event = next_event(before);
        EXPECT_EQ(event.name, "connector-connect-error");
        EXPECT_EQ(event.payload, (Json{{"error", c.sentence}, {"id", "github"}}));
        browser.finish();
        EXPECT_EQ(testing::answer_body(browser.answers().back()),
                  oauth::page_html({"GitHub wasn't connected", c.message, std::nullopt, false}));
    }
    EXPECT_EQ(call("connectors_list", Json::object()), Json::array());
    EXPECT_EQ(*load_tokens("github", k_login), std::nullopt);
    EXPECT_EQ(app.presented_count(), 0);
}

TEST_F(ConnectorGithub, TheTimeLimitEndsTheWaitWithoutAPage) {
    exchange_with(testing::http_reply(404));
    follow_redirects = false;
    Status started = testing::run_task(*runtime, connect_github(app, *connectors, "github", 200ms));
    ASSERT_TRUE(started.ok()) << started.error().message;
    shell::EmittedEvent event = next_event(0);
    EXPECT_EQ(event.name, "connector-connect-error");
    EXPECT_EQ(event.payload, (Json{{"error",
                                    "Connecting GitHub timed out. Start again when you are "
                                    "ready."},
                                   {"id", "github"}}));
    ASSERT_EQ(app.opened_addresses().size(), 1u);
    EXPECT_EQ(testing::raw_exchange(loopback_port(), "GET /callback HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(exchanges.empty());
}

// A sign-in that another one replaces, or that is cancelled, closes its listeners and says
// nothing: the only event is the one of the sign-in that finished.
TEST_F(ConnectorGithub, ASecondSignInOrACancelEndsTheFirstQuietly) {
    exchange_with(testing::http_reply(200, R"({"accessToken":"gho_stand_in_token"})"));
    follow_redirects = false;
    ASSERT_EQ(call("connector_connect", {{"id", "github"}}), Json(nullptr));
    const std::uint16_t first = loopback_port();
    ASSERT_EQ(call("connector_connect", {{"id", "github"}}), Json(nullptr));
    const std::uint16_t second = loopback_port();
    EXPECT_EQ(call("connector_cancel_connect", Json::object()), Json(nullptr));

    follow_redirects = true;
    ASSERT_EQ(call("connector_connect", {{"id", "github"}}), Json(nullptr));
    EXPECT_EQ(next_event(0).name, "connector-connected");
    browser.finish();
    EXPECT_EQ(app.events().size(), 1u);
    for (std::uint16_t port : {first, second})
        EXPECT_EQ(testing::raw_exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "") << port;
}

TEST_F(ConnectorGithub, WithoutAnAccountSignInNoBrowserOpens) {
    ASSERT_TRUE(secrets::delete_entry(account::k_token_account).ok());
    EXPECT_EQ(call("connector_connect", {{"id", "github"}})["error"],
              "Sign in to your account first (Settings → Account).");
    // The id is checked first.
    EXPECT_EQ(call("connector_connect", {{"id", "gitlab"}})["error"], "Unknown connector: gitlab");
    EXPECT_TRUE(app.opened_addresses().empty());
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(github.stats()["authorizations"].size(), 0u);
}

}  // namespace
}  // namespace talvoria::connectors
