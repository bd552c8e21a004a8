// The local API's key in the private keychain of tests/support/with-keychain.sh.

#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "api/local_api.hpp"
#include "api/local_api_support.hpp"
#include "platform/runtime.hpp"
#include "store/secrets.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::local_api {
namespace {

using json = platform::Json;
using namespace std::chrono_literals;
using testing::answer_json;
using testing::ask_raw;
using testing::dispatch_call;
using testing::PageStandIn;
using testing::RawClient;

// Each test starts and ends with no entry for k_key_account, so the tests may run in any order,
// but not side by side on one keychain.
class LocalApiKey : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running too, so the bodies need no check of
        // their own.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        // Deleting an absent entry has to count as success, since TearDown normally leaves none
        // behind.
        ASSERT_TRUE(secrets::delete_entry(k_key_account).ok());
        app.state().emplace<platform::Runtime>(2, 4);
        app.state().emplace<LocalApi>(Timing{5'000ms, 30'000ms, 2'000ms});
    }
    void TearDown() override { (void)secrets::delete_entry(k_key_account); }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Returns the body alone: the JSON text from the page on success, or the error text on
    // refusal. "Connection: close" is needed because ask_raw reads until the server ends the
    // connection.
    std::string ask_models(std::uint16_t port, const std::string& key) {
        return ask_raw(port, fmt::format("GET /v1/models HTTP/1.1\r\nHost: localhost:{}\r\n"
                                         "X-Api-Key: {}\r\nConnection: close\r\n\r\n",
                                         port, key))
            .body;
    }

    // Declared before app, which is built on its path; members are destroyed in reverse, so the
    // app goes before its folder.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
};

TEST_F(LocalApiKey, MakesOneKeyAndKeepsIt) {
    json first = call("local_api_key", {{"regenerate", false}});
    ASSERT_TRUE(first.is_string()) << first;
    // regex_match needs the whole text to fit: "tv-" and 48 hex digits, 51 characters in all.
    EXPECT_TRUE(std::regex_match(first.get<std::string>(), std::regex("tv-[0-9a-f]{48}")));
    EXPECT_EQ(json(secrets::get_password(k_key_account).value()), first);
    EXPECT_EQ(call("local_api_key", {{"regenerate", false}}), first);

    json second = call("local_api_key", {{"regenerate", true}});
    EXPECT_NE(second, first);
    EXPECT_EQ(json(secrets::get_password(k_key_account).value()), second);
}

TEST_F(LocalApiKey, StartsWithTheStoredKey) {
    // The stored text doesn't have the form of a generated key, so a start that replaced it with a
    // fresh one would show in both checks below.
    ASSERT_TRUE(secrets::set_password(k_key_account, "tv-stored").ok());
    // Port 0 lets the system pick a free port, and the answer is the number that was bound.
    json port = call("local_api_start", {{"port", 0}, {"cors", false}});
    ASSERT_TRUE(port.is_number()) << port;
    PageStandIn page(app, [](const json& request, PageStandIn& page) {
        page.send(request["id"], json{{"json", "models"}});
        page.end(request["id"]);
    });
    EXPECT_EQ(ask_models(port, "tv-stored"), R"("models")");
    EXPECT_EQ(secrets::get_password(k_key_account).value(), "tv-stored");
}

TEST_F(LocalApiKey, KeepsAStoredKeyThatCannotBeRead) {
    // Bytes that are no text: the keychain answers, but not with a key.
    const std::vector<std::uint8_t> unreadable = {0xff, 0xfe, 0x00};
    ASSERT_TRUE(secrets::set_secret(k_key_account, unreadable).ok());
    const json refusal = {
        {"error", "The key couldn't be read from the keychain: Password data is not valid UTF-8"}};
    EXPECT_EQ(call("local_api_key", {{"regenerate", false}}), refusal);
    EXPECT_EQ(call("local_api_start", {{"port", 0}, {"cors", false}}), refusal);
    // An unreadable entry must not be treated as an absent one: both refused commands leave its
    // bytes as they were.
    EXPECT_EQ(secrets::get_secret(k_key_account).value(), unreadable);
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "local-api.json"));
}

TEST_F(LocalApiKey, RegeneratingLetsAStreamFinishAndRefusesTheOldKeyAfter) {
    json port = call("local_api_start", {{"port", 0}, {"cors", false}});
    ASSERT_TRUE(port.is_number()) << port;
    const std::string old_key = call("local_api_key", {{"regenerate", false}});

    // Carries the request's id from the page's thread to this one. It is declared before page, so
    // that thread is joined while the promise still exists.
    std::promise<std::string> streaming;
    PageStandIn page(app, [&](const json& request, PageStandIn& page) {
        std::string id = request["id"];
        if (request["kind"] == "chat") {
            page.send(id, json{{"head", {{"status", 200}, {"type", "text/event-stream"}}}});
            page.send(id, json{{"data", "one "}});
            streaming.set_value(id);
            // Returns without an end, which leaves the stream open across the change of key.
            return;
        }
        page.send(id, json{{"json", "models"}});
        page.end(id);
    });
    RawClient client(port);
    client.write(
        fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Authorization: Bearer {}\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\n{{}}",
                    port.get<int>(), old_key));
    // Once "one " has arrived, the old key has been accepted and the stream is running, so the
    // regeneration below falls in the middle of it.
    client.read_until([](const std::string& raw) { return raw.find("one ") != std::string::npos; });
    std::string id = streaming.get_future().get();

    const std::string new_key = call("local_api_key", {{"regenerate", true}});
    ASSERT_NE(new_key, old_key);
    call("local_api_send", {{"id", id}, {"line", R"({"data": "two"})"}});
    call("local_api_end", {{"id", id}});
    EXPECT_EQ(testing::parse_reply(client.read_to_end()).body, "one two");

    // Each ask_models call opens a new connection, so here the old key is checked afresh.
    EXPECT_NE(ask_models(port, old_key).find("UNAUTHORIZED"), std::string::npos);
    EXPECT_EQ(ask_models(port, new_key), R"("models")");
}

}  // namespace
}  // namespace talvoria::local_api
