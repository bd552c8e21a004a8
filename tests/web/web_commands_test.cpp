/*
 * Sends the web settings and token commands by name through the dispatcher, then compares the JSON
 * answers with what is left in the database row and the keychain. The fixture's start_app builds
 * the application state over a temporary folder, and a test that calls it again plays a restart:
 * the app is replaced while the folder and its database file stay. Tests therefore look at a
 * setting from three sides: the answer to the page, the stored row, and the value read back at
 * start.
 */
#include "web/web_commands.hpp"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::web {
namespace {

using shell::Json;

// The settings commands through the application's real command table, with the address in a
// real "talvoria.db" and the token in the private keychain of tests/support/with-keychain.sh.
class WebSettingsCommands : public ::testing::Test {
protected:
    // A skip or a failed ASSERT returns from here and gtest then leaves the test body out, so no
    // body runs with a null app.
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        // The keychain outlives the fixture, unlike the folder, so a token left by an earlier test
        // would upset the hasToken expectations.
        ASSERT_TRUE(secrets::delete_entry(talvoria::web::k_searxng_token_account).ok());
        start_app();
    }

    // A fresh start of the application's web state from the database file, as at launch.
    void start_app() {
        app = std::make_unique<shell::HeadlessApp>(folder.path());
        db = &app->state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());
        auto& runtime = app->state().emplace<platform::Runtime>(1, 1);
        // Comes last because load_config needs both the database and the runtime. The row is read
        // here, so tests that change it with write_row call start_app afterwards.
        app->state().manage<talvoria::web::WebConfig>(load_config(*db, runtime));
    }

    // The answer as the page gets it; an error becomes {"error": sentence}.
    Json call(std::string name, Json arguments = Json::object()) {
        // The responder fills this local by reference and it is read right after dispatch, so the
        // helper suits only commands that answer before dispatch returns.
        shell::Answer answered;
        shell::Call call{std::move(name),
                         std::move(arguments),
                         {},
                         shell::Responder([&](shell::Answer answer) { answered = answer; })};
        EXPECT_TRUE(dispatch(*app, call));
        if (std::holds_alternative<shell::ErrorText>(answered))
            return Json{{"error", std::get<shell::ErrorText>(answered).text}};
        return std::get<Json>(answered);
    }

    // Takes Json, not a string, so that tests can also send null or a number. Success is answered
    // with a JSON null, hence the comparisons with nullptr.
    Json set_address(Json address) {
        return call("web_settings_set", {{"update", {{"searxngUrl", address}}}});
    }

    std::optional<std::string> stored_row() {
        auto access = db->access().value();
        return store::get_setting(access.connection(), "web.searxng").value();
    }

    // Bypasses the command's validation, to plant values that web_settings_set would refuse. A
    // failed ASSERT here ends only this helper, not the calling test.
    void write_row(std::string_view value) {
        auto access = db->access().value();
        ASSERT_TRUE(store::put_setting(access.connection(), "web.searxng", value).ok());
    }

    // Declared before app and so destroyed after it: the folder outlasts the application that uses
    // the database in it.
    testing::TempFolder folder;
    std::unique_ptr<shell::HeadlessApp> app;
    // Not owned; start_app points it at the new application's store each time.
    store::Db* db = nullptr;
};

TEST_F(WebSettingsCommands, SavesTheAddressNormalisedAndShowsItWithoutTrailingSlash) {
    EXPECT_EQ(call("web_settings"), (Json{{"searxngUrl", nullptr}, {"hasToken", false}}));

    struct Case {
        std::string_view typed, stored, shown;
    };
    // In the second case the outer blanks go, scheme and host become lower case, and :443 is
    // dropped as the default port of https. The row keeps both trailing slashes, while the page
    // sees neither.
    const Case cases[] = {
        {"http://localhost:8888", "http://localhost:8888/", "http://localhost:8888"},
        {"  HTTPS://Search.Example.COM:443/searx//  ", "https://search.example.com/searx//",
         "https://search.example.com/searx"},
        {"http://192.168.1.20:8080/", "http://192.168.1.20:8080/", "http://192.168.1.20:8080"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(set_address(test.typed), nullptr) << test.typed;
        EXPECT_EQ(stored_row(), test.stored) << test.typed;
        EXPECT_EQ(call("web_settings")["searxngUrl"], test.shown) << test.typed;
        EXPECT_EQ(load_config(*db, *app->state().try_get<platform::Runtime>())->searxng()->href(),
                  test.stored)
            << "read back at start";
    }
}

TEST_F(WebSettingsCommands, RefusesBadAddressesAndKeepsThePreviousOne) {
    ASSERT_EQ(set_address("http://localhost:8888"), nullptr);
    struct Case {
        Json typed;
        std::string_view error;
    };
    // An address that parses but has another scheme or any user information gets the first
    // sentence, even with a password and no user name. Text that does not parse, such as an
    // unclosed IPv6 bracket, gets the second.
    const Case cases[] = {
        {"ftp://files.example.com/",
         "Use an http:// or https:// address without a user name or password."},
        {"http://user@localhost:8888/",
         "Use an http:// or https:// address without a user name or password."},
        {"https://:secret@localhost/",
         "Use an http:// or https:// address without a user name or password."},
        {"not a url", "That isn't a web address (e.g. http://localhost:8888)."},
        {"http://[::1/", "That isn't a web address (e.g. http://localhost:8888)."},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(set_address(test.typed), (Json{{"error", test.error}})) << test.typed;
        EXPECT_EQ(stored_row(), "http://localhost:8888/");
        EXPECT_EQ(call("web_settings")["searxngUrl"], "http://localhost:8888");
    }
    // A wrong type is the argument reader's error, and also changes nothing.
    EXPECT_TRUE(set_address(5).contains("error"));
    EXPECT_EQ(call("web_settings")["searxngUrl"], "http://localhost:8888");
}

TEST_F(WebSettingsCommands, AnAbsentAddressChangesNothingAndAnEmptyOneClearsIt) {
    ASSERT_EQ(set_address("http://localhost:8888"), nullptr);
    // A missing key, a null and an unknown key alone all count as no change, and none of them is
    // an error.
    EXPECT_EQ(call("web_settings_set", {{"update", Json::object()}}), nullptr);
    EXPECT_EQ(set_address(nullptr), nullptr);
    EXPECT_EQ(call("web_settings_set", {{"update", {{"other", 1}}}}), nullptr);
    EXPECT_EQ(call("web_settings")["searxngUrl"], "http://localhost:8888");

    // Blanks are trimmed first, so this is an empty address. Clearing leaves a row with an empty
    // string instead of deleting it.
    EXPECT_EQ(set_address(" \t "), nullptr);
    EXPECT_EQ(stored_row(), "");
    EXPECT_EQ(call("web_settings")["searxngUrl"], nullptr);

    // The cleared address stays cleared after a restart.
    start_app();
    EXPECT_EQ(call("web_settings")["searxngUrl"], nullptr);
}

TEST_F(WebSettingsCommands, ARestartReadsTheRowAndIgnoresOneThatNoLongerParses) {
    ASSERT_EQ(set_address("http://searx.lan:8888/"), nullptr);
    start_app();
    EXPECT_EQ(call("web_settings")["searxngUrl"], "http://searx.lan:8888");

    // One value for each reason to refuse: the scheme, the syntax, the user information. Each
    // leaves the application without an address, not with a failed start.
    for (std::string_view unreadable : {"ftp://searx.lan/", "not a url", "http://a:b@host/"}) {
        write_row(unreadable);
        start_app();
        EXPECT_EQ(call("web_settings")["searxngUrl"], nullptr) << unreadable;
        EXPECT_EQ(stored_row(), unreadable) << "the row itself is left alone";
    }
}

TEST_F(WebSettingsCommands, StoresTheTokenTrimmedAndRemovesItOnlyWhenThereIsOne) {
    EXPECT_EQ(
        call("web_token_set", {{"token", ""}}),
        (Json{{"error", "Could not remove the token: No matching entry found in secure storage"}}));

    // Only the blanks at the ends are trimmed; the one inside the token stays.
    EXPECT_EQ(call("web_token_set", {{"token", "  s3cret token \n"}}), nullptr);
    EXPECT_EQ(secrets::get_password("searxng-token").value(), "s3cret token");
    EXPECT_EQ(call("web_settings")["hasToken"], true);

    EXPECT_EQ(call("web_token_set", {{"token", "  "}}), nullptr);
    EXPECT_TRUE(secrets::is_no_entry(secrets::get_password("searxng-token").error()));
    EXPECT_EQ(call("web_settings")["hasToken"], false);
    EXPECT_TRUE(call("web_token_set", {{"token", " "}}).contains("error"));

    // An empty value in the keychain is no token.
    ASSERT_TRUE(secrets::set_password("searxng-token", "").ok());
    // The empty entry is written directly because web_token_set takes an empty token as a removal.
    // hasToken thus depends on the value, not just on the entry being there.
    EXPECT_EQ(call("web_settings")["hasToken"], false);
}

}  // namespace
}  // namespace talvoria::commands::web
