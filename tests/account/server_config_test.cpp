// The service's configuration for this device and its cached copy, through the real command table,
// the private keychain and the account website's stand-in.

#include "account/server_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "core/account_access.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::server_config {
namespace {

using platform::Json;
using testing::http_reply;
using testing::ServerConnection;

const std::string k_config_token = "device-token-config-3";

TEST(ServerConfigFile, TheQueryIsFormEncoded) {
    EXPECT_EQ(with_query("https://example.com/api/config/me", "linux", "0.3.0"),
              "https://example.com/api/config/me?platform=linux&appVersion=0.3.0");
    // An address that already has a query is continued with & instead of a second question mark.
    // Values are escaped so that each stays one value: in "a b&c" the space becomes + and the &
    // becomes %26, and the plus in 1.0+rc becomes %2B because a bare plus would be read back as a
    // space.
    EXPECT_EQ(with_query("https://example.com/c?x=1", "a b&c", "1.0+rc"),
              "https://example.com/c?x=1&platform=a+b%26c&appVersion=1.0%2Brc");
}

TEST(ServerConfigFile, OnlyAnObjectIsACachedCopy) {
    testing::TempFolder folder;
    const std::filesystem::path file = folder.path() / "config.json";
    struct Case {
        std::string what;
        std::optional<std::string> text;
        // The dumped text read_saved should give; no value means the file does not count as a
        // copy.
        std::optional<std::string> read;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"an object", R"({"notice":{"text":"hi"},"a":1})", R"({"notice":{"text":"hi"},"a":1})"},
        {"a list", "[1,2]", std::nullopt},
        {"an object naming a member twice", R"({"notice":{"text":"hi"},"notice":null})",
         std::nullopt},
        {"cut short", R"({"notice":{"te)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts without a file, so the missing case finds nothing and no case can pass
        // on the text of the one before.
        std::filesystem::remove(file);
        if (c.text) {
            ASSERT_TRUE(platform::write_file_atomic(file, *c.text).ok());
        }
        auto read = read_saved(file);
        EXPECT_EQ(read ? std::optional<std::string>(read->dump()) : std::nullopt, c.read) << c.what;
    }

    // A folder in place of the file is unreadable, and no copy can be saved there.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_EQ(read_saved(file), std::nullopt);
    EXPECT_FALSE(save(file, Json::object()).ok());
}

TEST(ServerConfigFile, AReaderNeverSeesAHalfWrittenCopyWhileSavesOverlap) {
    testing::TempFolder folder;
    // The settings folder is not made here, so the first save has to make it.
    const std::filesystem::path file = folder.path() / "settings" / "config.json";
    // Large enough that a copy is written in several pieces.
    std::vector<Json> values;
    // Each value repeats one letter 262144 times and names the same letter as its writer, so a
    // file mixed from both equals neither.
    for (char mark : {'a', 'b'})
        values.push_back(
            {{"notice", std::string(256 * 1024, mark)}, {"writer", std::string(1, mark)}});

    std::atomic<bool> writing = true;
    std::atomic<int> torn = 0;
    std::thread reader([&] {
        while (writing) {
            // The reader may start before the first save. Once the file is there, a read that
            // finds nothing counts as torn too, which would catch a save that removes the old copy
            // before the new one is in place.
            if (!std::filesystem::exists(file))
                continue;
            auto read = read_saved(file);
            if (!read || (*read != values[0] && *read != values[1]))
                ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (const Json& value : values) {
        // The threads hold references into values, which is not changed after this point, so the
        // elements stay where they are until the joins.
        writers.emplace_back([&file, &value] {
            for (int round = 0; round < 20; ++round)
                EXPECT_TRUE(save(file, value).ok());
        });
    }
    for (auto& writer : writers)
        writer.join();
    // The flag falls only after both writers are joined, so the reader runs through all 40 saves;
    // the reader is joined before torn is judged.
    writing = false;
    reader.join();
    EXPECT_EQ(torn, 0);
    auto last = read_saved(file);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(*last == values[0] || *last == values[1]);
    // No temporary file is left beside the copy.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

// ---- the command --------------------------------------------------------------------------------

class ServerConfigCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        // A token left in the keychain would make the signed-out test ask the website, so every
        // test begins without one.
        ASSERT_TRUE(secrets::delete_entry(account::k_token_account).ok());
        app.state().emplace<platform::Runtime>(2, 4);
        answer_config(http_reply(404));
    }

    void TearDown() override {
        site.reset();
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(secrets::delete_entry(account::k_token_account).ok());
        }
    }

    // The website answers the configuration request with `raw` (empty: drops the connection),
    // and the sign-out's revocation with 204.
    void answer_config(std::string raw) {
        site.answer_with([this, raw = std::move(raw)](ServerConnection& connection) {
            auto request = connection.read_request();
            if (!request)
                return;
            {
                // The request is recorded before it is answered, so by the time a command has its
                // answer the request is already in the lists.
                std::lock_guard lock(mutex);
                targets.push_back(request->method + " " + request->target);
                authorizations.push_back(request->header("authorization"));
            }
            if (request->method == "DELETE")
                connection.write(http_reply(204));
            else if (!raw.empty())
                connection.write(raw);
        });
    }

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return targets;
    }

    // Gives the answer as dumped text, so an answer of nothing reads as "null".
    std::string config(Json arguments = Json::object()) {
        return testing::answer_json(testing::dispatch_call(app, "account_config", arguments))
            .dump();
    }

    // Reads the file itself instead of asking the command, so a test can tell what was saved from
    // what was answered.
    std::optional<std::string> cached() {
        auto value = read_saved(app.paths().app_data / "config.json");
        return value ? std::optional<std::string>(value->dump()) : std::nullopt;
    }

    testing::AccountStandIn& site = testing::AccountStandIn::instance();
    testing::TempFolder folder;
    // Built on the temporary folder and therefore declared after it: the folder has to exist first
    // and is removed last.
    shell::HeadlessApp app{folder.path()};
    std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::string> authorizations;
};

TEST_F(ServerConfigCommand, AFreshObjectIsCachedAndOtherAnswersFallBackToTheCache) {
    const std::string first = R"({"announcements":[{"id":"n1"}],"unsupported":false})";
    ASSERT_TRUE(account::save_token(k_config_token).ok());
    answer_config(http_reply(200, first, {{"Content-Type", "application/json"}}));
    EXPECT_EQ(config(), first);
    EXPECT_EQ(cached(), first);
    // Without arguments the query names linux and this build's own version, which the version
    // macro adds to the text as a literal.
    EXPECT_EQ(seen(), std::vector<std::string>{
                          "GET /api/config/me?platform=linux&appVersion=" TALVORIA_VERSION});
    EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer " + k_config_token});

    struct Case {
        std::string what;
        std::string raw;
    };
    const Case cases[] = {
        {"a JSON list", http_reply(200, "[1,2,3]")},
        {"text that is not JSON", http_reply(200, "maintenance")},
        {"an object naming a member twice",
         http_reply(200, R"({"announcements":[],"unsupported":false,"unsupported":true})")},
        {"an error with an object", http_reply(500, R"({"announcements":[]})")},
        {"the connection drops", ""},
    };
    for (const Case& c : cases) {
        answer_config(c.raw);
        // The first answer must come back and the file must stay untouched: none of these answers
        // may replace a good copy, not even the valid object that came with status 500.
        EXPECT_EQ(config(), first) << c.what;
        EXPECT_EQ(cached(), first) << c.what;
    }

    // The page's arguments, when it gives any that say something, are passed on.
    answer_config(http_reply(200, R"({"b":2})"));
    EXPECT_EQ(config({{"platform", "macos"}, {"appVersion", "9.9.9"}}), R"({"b":2})");
    // Blank text and null count as not given, so the defaults go out, as the last target below
    // shows.
    EXPECT_EQ(config({{"platform", "  "}, {"appVersion", nullptr}}), R"({"b":2})");
    auto targets_now = seen();
    // Guards the index below: with fewer than two targets, the unsigned subtraction would wrap
    // around.
    ASSERT_GE(targets_now.size(), 2u);
    EXPECT_EQ(targets_now[targets_now.size() - 2],
              "GET /api/config/me?platform=macos&appVersion=9.9.9");
    EXPECT_EQ(targets_now.back(), "GET /api/config/me?platform=linux&appVersion=" TALVORIA_VERSION);
}

TEST_F(ServerConfigCommand, SignedOutTheServiceIsNotAskedAndSignOutForgetsTheCopy) {
    // A copy left from an earlier sign-in is still answered while no token is saved.
    std::filesystem::create_directories(app.paths().app_data);
    ASSERT_TRUE(save(app.paths().app_data / "config.json", Json{{"kept", true}}).ok());
    EXPECT_EQ(config(), R"({"kept":true})");
    EXPECT_TRUE(seen().empty());

    ASSERT_TRUE(account::save_token(k_config_token).ok());
    // The 204 for the DELETE is what makes remoteRevoked true.
    EXPECT_EQ(testing::answer_json(testing::dispatch_call(app, "account_sign_out", Json::object()))
                  .dump(),
              R"({"remoteRevoked":true})");
    EXPECT_EQ(config(), "null");
    // The DELETE is the only request of the whole test: the configuration was asked for once
    // before the sign-in and once after the sign-out, and neither reached the website.
    EXPECT_EQ(seen(), std::vector<std::string>{"DELETE /api/account/device-token"});
}

TEST_F(ServerConfigCommand, ACopyThatCannotBeSavedLeavesTheAnswerFresh) {
    // A file where the data folder should be: nothing can be saved below it.
    std::filesystem::create_directories(app.paths().app_data.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(app.paths().app_data, "not a folder").ok());
    ASSERT_TRUE(account::save_token(k_config_token).ok());
    answer_config(http_reply(200, R"({"fresh":1})"));
    // The failed save must not turn into an error or into an empty answer from the cache.
    EXPECT_EQ(config(), R"({"fresh":1})");
}

}  // namespace
}  // namespace talvoria::server_config
