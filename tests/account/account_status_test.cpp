// Who is signed in, sign-out, the hosted models and the website's pages, through the real command
// table, the private keychain and the account website's stand-in.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "core/account_access.hpp"
#include "core/app_id.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::account {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::AccountStandIn;
using testing::http_reply;
using testing::ReceivedRequest;
using testing::ServerConnection;

const std::string k_status_token = "device-token-status-51";
// The status test pastes this text into its expected answer and compares it with dumped JSON, so
// it has to stay compact and in the member order that the command gives back.
const std::string k_profile_text =
    R"({"user":{"id":"u-7","name":"Grace","email":"grace@example.com"},)"
    R"("plan":{"id":"plan-free","name":"Free","status":"active"}})";

std::string status_json_reply(int status, std::string_view body) {
    return http_reply(status, body, {{"Content-Type", "application/json"}});
}

// A request as the website saw it: "GET /api/account/profile" and its bearer credential.
struct SeenRequest {
    // Method and target with any query still attached, unlike the key that `serve` looks answers
    // up by. An unexpected query therefore shows up when a test compares lines.
    std::string line;
    std::string authorization;
    std::string body;
};

// The website's answers by "METHOD /path" (query left out): raw reply bytes, or a function that
// answers on the connection itself (to hold it, drop it, or wait for the test). Anything else
// gets 404.
using StatusAnswer = std::function<void(ServerConnection&, const ReceivedRequest&)>;

StatusAnswer replies_with(std::string raw) {
    // The closure owns the reply bytes, so the same answer can serve more than one request.
    return [raw = std::move(raw)](ServerConnection& connection, const ReceivedRequest&) {
        connection.write(raw);
    };
}

// The connection closes without an answer.
StatusAnswer drops_connection() {
    return [](ServerConnection&, const ReceivedRequest&) {};
}

// Another program's item under the token's keychain entry: with it beside ours, the entry names
// two items and the keychain refuses to remove "the" token.
class SecondTokenItem {
public:
    // Stored with the same "service" and "account" values as the app's token but under another
    // schema name, which makes it a separate item instead of overwriting ours.
    SecondTokenItem() {
        GError* error = nullptr;
        secret_password_store_sync(&m_schema, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr,
                                   &error, "service", service().c_str(), "account",
                                   std::string(k_token_account).c_str(), nullptr);
        EXPECT_EQ(error, nullptr);
    }
    // libsecret also matches on the schema's name, so this clears the foreign item and leaves the
    // app's own token in place.
    ~SecondTokenItem() {
        secret_password_clear_sync(&m_schema, nullptr, nullptr, "service", service().c_str(),
                                   "account", std::string(k_token_account).c_str(), nullptr);
    }

private:
    static std::string service() { return std::string(app_id()); }
    static SecretSchema make_schema() {
        // Zeroed first: the attribute list ends at the first entry without a name, and with no
        // flags set the schema's name takes part in lookups.
        SecretSchema value{};
        value.name = "org.example.Other";
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }
    SecretSchema m_schema = make_schema();
};

class AccountStatusCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests write and delete real keychain entries, so without the private keychain they
        // are skipped rather than run against the user's own.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        // A token left behind by an earlier run would make the signed-out cases start signed in.
        ASSERT_TRUE(secrets::delete_entry(k_token_account).ok());
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        // No answers yet: until a test calls `serve` itself, each request is recorded and gets
        // 404.
        serve({});
    }

    void TearDown() override {
        // The handler that `serve` installs captures `this`, so it is taken away while `mutex` and
        // `seen` still exist.
        site.reset();
        // GoogleTest runs `TearDown` even after a skip in `SetUp`, so the keychain has to be
        // checked for again before it is touched.
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(secrets::delete_entry(k_token_account).ok());
        }
    }

    // The website answers with `answers` from now on, having forgotten what it saw.
    void serve(std::map<std::string, StatusAnswer> answers) {
        {
            // The lock covers only the clearing and is released before the new handler is
            // installed.
            std::lock_guard lock(mutex);
            seen.clear();
        }
        site.answer_with([this, answers = std::move(answers)](ServerConnection& connection) {
            auto request = connection.read_request();
            if (!request)
                return;
            // The query is cut off for the lookup: "GET /a?b=1" finds the answer for "GET /a".
            // Without a "?", `find` gives `npos` and `substr` keeps the whole target.
            const std::string line =
                request->method + " " + request->target.substr(0, request->target.find('?'));
            {
                // Recorded before the answer is written, so a call that has its reply can count on
                // finding its request in `requests()`. The lock must end before the answer runs:
                // an answer may start another command, whose request comes through this handler
                // and needs the same mutex.
                std::lock_guard lock(mutex);
                seen.push_back({request->method + " " + request->target,
                                request->header("authorization"), request->body});
            }
            auto found = answers.find(line);
            if (found == answers.end()) {
                connection.write(http_reply(404));
                return;
            }
            found->second(connection, *request);
        });
    }

    std::vector<SeenRequest> requests() {
        // Returns a copy made under the lock, so a test can walk through it while the website's
        // side may still be adding requests.
        std::lock_guard lock(mutex);
        return seen;
    }

    // Goes through the command table as the page does, so a failed command comes back as a JSON
    // object with an "error" member rather than as a C++ error.
    Json call(std::string name, Json arguments = Json::object()) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Reads the token directly instead of asking a command, so the tests can check what a command
    // really left behind.
    std::optional<std::string> saved() { return saved_token().value(); }

    AccountStandIn& site = AccountStandIn::instance();
    // Declared before `app`, which is built on this folder's path and is destroyed before it.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    std::mutex mutex;
    std::vector<SeenRequest> seen;
};

// ---- status -------------------------------------------------------------------------------------

TEST_F(AccountStatusCommands, TheStatusFollowsTheWebsitesAnswer) {
    // The extra "news" member must not reach the page: the expected answer holds just the state
    // and the profile.
    const std::string profile_answer = R"({"profile":)" + k_profile_text + R"(,"news":[1]})";
    const std::string signed_out = R"({"state":"signedOut"})";
    struct Case {
        std::string what;
        StatusAnswer answer;
        std::string status;  // the whole answer, or only the start of an "unverified" error
        bool token_kept;
    };
    // Only the website's 401 signs the user out. A 503, a dropped connection or an invalid profile
    // says nothing certain about the token, so the state is "unverified" and the token stays.
    const Case cases[] = {
        {"the profile", replies_with(status_json_reply(200, profile_answer)),
         R"({"state":"signedIn","profile":)" + k_profile_text + "}", true},
        {"the token is no longer accepted",
         replies_with(status_json_reply(401, R"({"message":"Unknown token."})")), signed_out,
         false},
        {"the website is down", replies_with(http_reply(503, "down")),
         R"({"state":"unverified","error":"The account website returned HTTP 503 Service )"
         R"(Unavailable."})",
         true},
        {"the connection drops without an answer", drops_connection(),
         R"({"state":"unverified","error":"Couldn't reach the account website)", true},
        {"a profile without its plan",
         replies_with(
             status_json_reply(200, R"({"profile":{"user":{"id":"u","name":"","email":"e"}}})")),
         R"({"state":"unverified","error":"The account website returned an invalid profile."})",
         true},
        {"a profile with a key given twice",
         replies_with(status_json_reply(
             200, R"({"profile":)" + k_profile_text + R"(,"profile":)" + k_profile_text + "}")),
         R"({"state":"unverified","error":"The account website returned an invalid profile."})",
         true},
    };
    for (const Case& c : cases) {
        // Saved anew for each case, because the 401 case removes it.
        ASSERT_TRUE(save_token(k_status_token).ok());
        serve({{"GET /api/account/profile", c.answer}});
        const std::string answer = call("account_get_status").dump();
        // The text for a dropped connection is given only up to a common start, so the comparison
        // is by prefix; the other cases spell out the whole answer.
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
        EXPECT_EQ(saved().has_value(), c.token_kept) << c.what;
        // One request exactly, so a failed check is not repeated, not even after a dropped
        // connection. The assertion also guards the index on the next line.
        ASSERT_EQ(requests().size(), 1u) << c.what;
        EXPECT_EQ(requests()[0].authorization, "Bearer " + k_status_token) << c.what;

        // Without a token (here after the website refused it) nobody is asked.
        if (!c.token_kept) {
            // The count stays at 1 after this second call, which shows that it was answered
            // without the website.
            EXPECT_EQ(call("account_get_status").dump(), signed_out) << c.what;
            EXPECT_EQ(requests().size(), 1u) << c.what;
        }
    }
}

// Holds the website's answer to a status check, changes the saved token, and then lets the answer
// go. The check must notice that the token it asked about is no longer the saved one and report an
// error instead of acting on the answer.
TEST_F(AccountStatusCommands, ACheckThatOverlapsASignInOrSignOutChangesNothing) {
    struct Case {
        std::string what;
        std::function<void()> meanwhile;
        // The token expected in the keychain afterwards; nothing after a sign-out.
        std::optional<std::string> left;
    };
    const Case cases[] = {
        {"signed out meanwhile",
         [this] { EXPECT_EQ(call("account_sign_out").dump(), R"({"remoteRevoked":true})"); },
         std::nullopt},
        {"another account signed in meanwhile",
         [] { ASSERT_TRUE(save_token("device-token-other").ok()); }, "device-token-other"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(save_token(k_status_token).ok());
        std::promise<void> arrived;
        std::promise<void> release;
        // A `std::function` needs a copyable callable, and a plain future can only be moved, so
        // the answer captures a shared one.
        std::shared_future<void> released = release.get_future().share();
        serve({{"GET /api/account/profile",
                [&arrived, released](ServerConnection& connection, const ReceivedRequest&) {
                    // A promise can be fulfilled only once, so each case allows a single profile
                    // request.
                    arrived.set_value();
                    released.wait();
                    // Refused: acting on it would remove whatever token is saved now.
                    connection.write(http_reply(401));
                }},
               {"DELETE /api/account/device-token", replies_with(http_reply(204))}});

        // Started without waiting for its answer, because the website holds the request until
        // `release` is set.
        auto checking = testing::start_call(app, "account_get_status", Json::object());
        // Once the request has arrived, the check has already read the old token, so the change
        // below falls between its question and its answer.
        ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready) << c.what;
        c.meanwhile();
        release.set_value();
        // The time limit turns a hang into a failed test.
        ASSERT_EQ(checking.wait_for(30s), std::future_status::ready) << c.what;
        EXPECT_EQ(testing::answer_json(checking.get()).dump(),
                  R"({"error":"The account changed while it was being checked."})")
            << c.what;
        // In the second case "device-token-status-51" is refused while "device-token-other" is
        // saved, and the refusal must not cost the user the new token.
        EXPECT_EQ(saved(), c.left) << c.what;
    }
}

TEST_F(AccountStatusCommands, HasTokenTellsWhetherATokenIsSaved) {
    EXPECT_EQ(call("account_has_token"), Json(false));
    // A save that succeeds is not enough: the answer is still false after this one and turns true
    // only with the next.
    ASSERT_TRUE(save_token("").ok());
    EXPECT_EQ(call("account_has_token"), Json(false));
    ASSERT_TRUE(save_token(k_status_token).ok());
    EXPECT_EQ(call("account_has_token"), Json(true));
}

// ---- sign-out -----------------------------------------------------------------------------------

TEST_F(AccountStatusCommands, SignOutRevokesRemovesAndForgetsTheConfiguration) {
    // The file whose removal the test checks; each case writes it again because the sign-out
    // before it deleted it.
    const std::filesystem::path config = app.paths().app_data / "config.json";
    struct Case {
        std::string what;
        std::optional<std::string> token;
        std::optional<StatusAnswer> revoke;  // none: the website is not asked
        std::string answer;
    };
    // A 401 counts as revoked, since the website no longer knows the token, and so does having no
    // token at all. A 500 or a dropped connection gives false.
    const Case cases[] = {
        {"no token", std::nullopt, std::nullopt, R"({"remoteRevoked":true})"},
        {"revoked", k_status_token, replies_with(http_reply(204)), R"({"remoteRevoked":true})"},
        {"the website already forgot the token", k_status_token, replies_with(http_reply(401)),
         R"({"remoteRevoked":true})"},
        {"the website fails", k_status_token, replies_with(http_reply(500)),
         R"({"remoteRevoked":false})"},
        {"the website cannot be reached", k_status_token, drops_connection(),
         R"({"remoteRevoked":false})"},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(config.parent_path());
        ASSERT_TRUE(platform::write_file_atomic(config, R"({"notice":"old"})").ok());
        // The case without a token comes first and relies on `SetUp` having emptied the keychain.
        if (c.token) {
            ASSERT_TRUE(save_token(*c.token).ok());
        }
        std::map<std::string, StatusAnswer> answers;
        // With no answer registered, an unexpected request would get 404 and still be recorded, so
        // the comparison of `lines` below would catch it.
        if (c.revoke)
            answers.emplace("DELETE /api/account/device-token", *c.revoke);
        serve(std::move(answers));

        EXPECT_EQ(call("account_sign_out").dump(), c.answer) << c.what;
        // Checked in the failing cases as well: after a 500 the answer is false, yet the
        // configuration and the token are gone.
        EXPECT_FALSE(std::filesystem::exists(config)) << c.what;
        EXPECT_EQ(saved(), std::nullopt) << c.what;
        std::vector<std::string> lines;
        for (const SeenRequest& request : requests()) {
            lines.push_back(request.line);
            EXPECT_EQ(request.authorization, "Bearer " + k_status_token) << c.what;
        }
        EXPECT_EQ(lines, c.revoke ? std::vector<std::string>{"DELETE /api/account/device-token"}
                                  : std::vector<std::string>{})
            << c.what;
    }
}

// The token disappears between the sign-out's request to the website and its own removal from the
// keychain. Finding nothing left to remove must count as success.
TEST_F(AccountStatusCommands, ATokenThatAStatusCheckRemovedMeanwhileIsSignedOut) {
    ASSERT_TRUE(save_token(k_status_token).ok());
    // While the website revokes the token, a status check finds it refused and removes it.
    serve({{"GET /api/account/profile", replies_with(http_reply(401))},
           {"DELETE /api/account/device-token",
            [this](ServerConnection& connection, const ReceivedRequest&) {
                EXPECT_EQ(call("account_get_status").dump(), R"({"state":"signedOut"})");
                connection.write(http_reply(204));
            }}});
    EXPECT_EQ(call("account_sign_out").dump(), R"({"remoteRevoked":true})");
    EXPECT_EQ(saved(), std::nullopt);
    std::vector<std::string> lines;
    for (const SeenRequest& request : requests())
        lines.push_back(request.line);
    // The DELETE comes first because a request is recorded before its answer runs, and the status
    // check starts only inside that answer.
    EXPECT_EQ(lines, (std::vector<std::string>{"DELETE /api/account/device-token",
                                               "GET /api/account/profile"}));
}

// A failed removal is reported as an error even though the website has confirmed the revocation
// with 204; otherwise the user would be told the sign-out worked while the token is still saved.
TEST_F(AccountStatusCommands, ATokenTheKeychainWillNotRemoveIsTheSignOutsError) {
    ASSERT_TRUE(save_token(k_status_token).ok());
    std::optional<SecondTokenItem> second;
    // While the website revokes, another program's item joins ours under the same entry.
    serve({{"DELETE /api/account/device-token",
            [&second](ServerConnection& connection, const ReceivedRequest&) {
                // Added only now, when the sign-out has already read the token it sends, so the
                // clash affects the removal and not the reading.
                second.emplace();
                connection.write(http_reply(204));
            }}});
    Json answer = call("account_sign_out");
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
        "Could not remove the account token from the system keychain: Entry is matched by 2 "
        "credentials"))
        << answer.dump();
    // Takes the other program's item away, so that the read below finds one match again and can
    // show that our token was left in place.
    second.reset();
    EXPECT_EQ(saved(), k_status_token);
}

// ---- hosted models ------------------------------------------------------------------------------

TEST_F(AccountStatusCommands, HostedAnswersPassThroughAndFailuresAreSentences) {
    // The members are out of alphabetical order and include a null and an empty array. The exact
    // comparison passes only if the command hands the answer on without sorting, dropping or
    // reshaping anything.
    const std::string usage =
        R"({"available":true,"session":{"hours":5,"usedPct":12.5},"imageModels":[{"id":"p-1",)"
        R"("name":"Painter"}],"zeta":null,"alpha":[]})";
    struct Case {
        std::string what;
        std::string command;
        Json arguments;
        std::string path;
        StatusAnswer answer;
        std::string expected;
    };
    // Passed to the command as its "request" argument; the website must receive this inner object
    // alone, not the wrapper around it.
    const Json picture_request = {
        {"model", "p-1"}, {"prompt", "a fox"}, {"width", 1024}, {"height", 768}};
    // The error texts come from different places: the 429 case joins the website's own message
    // with its `resetsAt` as "It resets ...", while 401, 502 and unreadable bodies get the app's
    // own sentences. Both 200 and 201 count as success.
    const Case cases[] = {
        {"usage", "account_hosted_status", Json::object(), "GET /api/hosted/status",
         replies_with(status_json_reply(200, usage)), usage},
        {"a picture",
         "account_hosted_image",
         {{"request", picture_request}},
         "POST /api/hosted/v1/images",
         replies_with(status_json_reply(201, R"({"b64":"iVBOR"})")),
         R"({"b64":"iVBOR"})"},
        {"the sign-in ended", "account_hosted_status", Json::object(), "GET /api/hosted/status",
         replies_with(status_json_reply(401, R"({"message":"Unknown token."})")),
         R"({"error":"Your sign-in has ended. Sign in again on the Account page to use hosted )"
         R"(models."})"},
        {"a used-up allowance",
         "account_hosted_image",
         {{"request", picture_request}},
         "POST /api/hosted/v1/images",
         replies_with(status_json_reply(
             429, R"({"error":{"message":"You've used this week's hosted pictures."},)"
                  R"("resetsAt":"2026-12-21T09:00:00Z"})")),
         R"({"error":"You've used this week's hosted pictures. It resets )"
         R"(2026-12-21T09:00:00Z."})"},
        {"a failure without words", "account_hosted_status", Json::object(),
         "GET /api/hosted/status", replies_with(http_reply(502)),
         R"({"error":"Hosted models aren't available right now (HTTP 502)."})"},
        {"usage that is not JSON", "account_hosted_status", Json::object(),
         "GET /api/hosted/status", replies_with(http_reply(200, "<html>maintenance</html>")),
         R"({"error":"Couldn't read the usage: the connection was interrupted. Try again."})"},
        {"usage naming a member twice", "account_hosted_status", Json::object(),
         "GET /api/hosted/status",
         replies_with(status_json_reply(200, R"({"available":false,"available":true})")),
         R"({"error":"Couldn't read the usage: the connection was interrupted. Try again."})"},
        {"a picture that is not JSON",
         "account_hosted_image",
         {{"request", picture_request}},
         "POST /api/hosted/v1/images",
         replies_with(http_reply(200, "")),
         R"({"error":"Couldn't read the picture: the connection was interrupted. Try again."})"},
    };
    // Saved once for the whole loop, unlike in the status test. The cases after the 401 still
    // expect the bearer token, so a hosted command that is refused must not remove it.
    ASSERT_TRUE(save_token(k_status_token).ok());
    for (const Case& c : cases) {
        serve({{c.path, c.answer}});
        EXPECT_EQ(call(c.command, c.arguments).dump(), c.expected) << c.what;
        // Failures are not retried either: each case, including 502, leaves a single request.
        ASSERT_EQ(requests().size(), 1u) << c.what;
        EXPECT_EQ(requests()[0].authorization, "Bearer " + k_status_token) << c.what;
        if (c.command == "account_hosted_image") {
            EXPECT_EQ(requests()[0].body, picture_request.dump()) << c.what;
        }
    }

    ASSERT_TRUE(secrets::delete_entry(k_token_account).ok());
    // Serving again also clears the recorded requests, so the final check covers just the two
    // calls below, and neither may ask the website.
    serve({});
    EXPECT_EQ(call("account_hosted_status").dump(), R"({"error":"Not signed in."})");
    EXPECT_EQ(call("account_hosted_image", {{"request", picture_request}}).dump(),
              R"({"error":"Not signed in."})");
    EXPECT_TRUE(requests().empty());
}

// Calls `hosted_image` directly, because the short limit is a parameter of the function and not an
// argument of the command.
TEST_F(AccountStatusCommands, AHostedPictureHasItsOwnTimeLimit) {
    ASSERT_TRUE(save_token(k_status_token).ok());
    serve({{"POST /api/hosted/v1/images", [](ServerConnection& connection, const ReceivedRequest&) {
                // Keeps the connection open without answering until the client gives up, so the
                // 200 ms limit is what ends the call.
                connection.wait_until_closed();
            }}});
    // Run on the fixture's runtime, since the function returns a task that no command dispatch is
    // driving here.
    auto late = testing::run_task(*runtime, hosted_image(Json::object(), 200ms));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message,
              "Couldn't reach the account website: it took too long to answer. Try again; if it "
              "keeps happening, check the connection (or the server's address).");
}

// ---- website pages ------------------------------------------------------------------------------

TEST_F(AccountStatusCommands, OnlyTheWebsitesOwnPagesOpen) {
    const std::string origin = site.origin();
    struct Case {
        std::string command;
        Json arguments;
        Json answer;
        std::optional<std::string> opened;
    };
    // The page name is checked against known pages and not merely appended to the origin:
    // "account/settings" is refused though it looks like a path on the website, and so is a
    // complete address elsewhere. A success answers null.
    const Case cases[] = {
        {"account_open_page", {{"page", "account/billing"}}, nullptr, origin + "/account/billing"},
        {"account_open_page", {{"page", "docs"}}, nullptr, origin + "/docs"},
        {"account_open_devices", Json::object(), nullptr, origin + "/account/devices"},
        {"account_open_page",
         {{"page", "account/settings"}},
         {{"error", "Unknown website page: account/settings"}},
         std::nullopt},
        {"account_open_page",
         {{"page", "https://elsewhere.example/account"}},
         {{"error", "Unknown website page: https://elsewhere.example/account"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The app keeps adding to its list of opened addresses during the test, so each case
        // compares with the count before its call.
        const std::size_t before = app.opened_addresses().size();
        EXPECT_EQ(call(c.command, c.arguments), c.answer) << c.arguments.dump();
        const auto opened = app.opened_addresses();
        if (c.opened) {
            // Asserted rather than expected, because `back()` on an empty list is undefined.
            ASSERT_EQ(opened.size(), before + 1) << c.arguments.dump();
            EXPECT_EQ(opened.back(), *c.opened);
        } else {
            // A refused page must not reach the browser at all, in addition to giving an error.
            EXPECT_EQ(opened.size(), before) << c.arguments.dump();
        }
    }

    // From here on opening fails. "pricing" is a known page, so the error below comes from the
    // browser step and carries its reason after the command's own prefix. The app belongs to this
    // test alone, so the change needs no undoing.
    app.set_browser([](const std::string&) -> Status { return Error("no browser is installed"); });
    EXPECT_EQ(call("account_open_page", {{"page", "pricing"}}),
              Json({{"error", "Could not open the browser: no browser is installed"}}));
}

}  // namespace
}  // namespace talvoria::account
