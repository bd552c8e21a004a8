#include "cloud/cloud.hpp"

#include <gtest/gtest.h>

namespace talvoria::cloud {
namespace {

TEST(CloudState, LoadsSavedConnectionsAndHoldsWhatItCannotRead) {
    platform::Runtime runtime(1, 1);
    const std::string stored = R"([
        {"id":"custom-11111111","kind":"custom","name":"Local","settings":{"baseUrl":"http://127.0.0.1:1/v1"}},
        {"id":"openai","kind":"openai","name":"Stray"},
        {"id":"x","kind":"mistral"},
        {"id":"azure-22222222","kind":"azure","name":"A","name":"B"},
        "not an object",
        {"id":"vertex-33333333","kind":"vertex","name":"V","settings":{"region":"us","region":"eu"}},
        {"id":"hosted","kind":"hosted","name":"Hosted models"}
    ])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);

    auto saved = cloud.saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, "custom-11111111");
    EXPECT_EQ(saved[1].id, "hosted");
    auto unreadable = cloud.unreadable();
    ASSERT_EQ(unreadable.size(), 4u) << "unknown kind, two repeated keys, a text";
    EXPECT_EQ(unreadable[0]["kind"], "mistral");
    EXPECT_EQ(unreadable[1]["id"], "azure-22222222");
    EXPECT_EQ(unreadable[2], "not an object");
    EXPECT_EQ(unreadable[3]["id"], "vertex-33333333");

    auto found = cloud.get("custom-11111111");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->settings.base_url, "http://127.0.0.1:1/v1");
    auto built = cloud.get("anthropic");
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->kind, Kind::Anthropic);
    EXPECT_EQ(built->name, "Anthropic");
    EXPECT_EQ(cloud.get("openai")->name, "OpenAI") << "the built-in, not the stray stored one";
    EXPECT_EQ(cloud.get("custom-99").error().message, "That cloud connection no longer exists.");

    for (const std::optional<std::string>& nothing :
         {std::optional<std::string>(), std::optional<std::string>("{\"a\":1}"),
          std::optional<std::string>("not json")}) {
        Cloud empty(runtime, platform::system_clock(), Endpoints(), make_client().value(), nothing);
        EXPECT_TRUE(empty.saved().empty());
        EXPECT_TRUE(empty.unreadable().empty());
    }
}

TEST(CloudState, StoredFormKeepsUnreadableEntriesAfterTheSavedOnes) {
    platform::Runtime runtime(1, 1);
    const std::string stored =
        R"([{"kind":"mistral","x":1},{"id":"custom-1","kind":"custom","name":"Old"}])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);
    Connection added{"azure-2", Kind::Azure, "A", {}};
    added.settings.base_url = "https://a.openai.azure.com";
    added.settings.models = {"gpt"};
    cloud.upsert(added);
    Connection renamed{"custom-1", Kind::Custom, "New", {}};
    cloud.upsert(renamed);
    EXPECT_EQ(cloud.saved_json(),
              R"([{"id":"custom-1","kind":"custom","name":"New","settings":{"baseUrl":"",)"
              R"("region":"","bedrockAuth":"","accessKeyId":"","projectId":"","clientEmail":"",)"
              R"("privateKeyId":"","models":[]}},{"id":"azure-2","kind":"azure","name":"A",)"
              R"("settings":{"baseUrl":"https://a.openai.azure.com","region":"","bedrockAuth":"",)"
              R"("accessKeyId":"","projectId":"","clientEmail":"","privateKeyId":"",)"
              R"("models":["gpt"]}},{"kind":"mistral","x":1}])");
}

TEST(CloudState, StoredFormKeepsEveryConnectionWhenANameIsNotUtf8) {
    platform::Runtime runtime(1, 1);
    const std::string stored = R"([{"id":"custom-1","kind":"custom","name":"Kept"}])";
    Cloud cloud(runtime, platform::system_clock(), Endpoints(), make_client().value(), stored);
    cloud.upsert(Connection{"azure-2", Kind::Azure, "Bad \xff name", {}});
    const std::string text = cloud.saved_json();
    EXPECT_NE(text.find(R"("name":"Kept")"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad \xEF\xBF\xBD name"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvoria::cloud
