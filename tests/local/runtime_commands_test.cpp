#include "local/runtime_commands.hpp"

#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::runtime {
namespace {

using nlohmann::json;
using testing::answer_json;
using testing::dispatch_call;

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        engines = &app.state().manage(talvoria::runtime::Runtime::create(tasks, data).value());
        testing::install_stand_in_engine(*engines);
        testing::write_model_file(dirs, "tiny", "tiny.gguf", 2 * 1024 * 1024);
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    testing::TempFolder folder;
    std::filesystem::path data = folder / "data";
    shell::HeadlessApp app{folder.path()};
    talvoria::runtime::Runtime* engines = nullptr;
};

TEST_F(ServerCommands, StartListAndStop) {
    EXPECT_EQ(call("servers_list"), json::array());

    json request = {{"role", "chat-tiny"},
                    {"modelId", "tiny"},
                    {"backend", "cpu"},
                    {"contextSize", 2048},
                    {"unknownMember", true}};
    json started = call("server_start", {{"request", request}, {"file", "tiny.gguf"}});
    ASSERT_TRUE(started.contains("port")) << started;
    EXPECT_EQ(started, json({{"role", "chat-tiny"},
                             {"modelId", "tiny"},
                             {"port", started["port"]},
                             {"contextSize", 2048},
                             {"vision", false},
                             {"onCpu", false}}));
    EXPECT_EQ(call("servers_list"), json::array({started}));

    EXPECT_EQ(call("server_stop", {{"role", "chat-tiny"}}), nullptr);
    EXPECT_EQ(call("servers_list"), json::array());
    EXPECT_EQ(call("server_stop", {{"role", "chat-tiny"}}), nullptr);
}

TEST_F(ServerCommands, ReportsLoadingWhileTheModelLoads) {
    testing::ScopedVariable step{"TALVORIA_STAND_IN_STEP_MS", "100"};
    testing::ScopedVariable chunk{"TALVORIA_STAND_IN_CHUNK_BYTES", "524288"};
    json request = {{"role", "autocomplete"},
                    {"modelId", "tiny"},
                    {"backend", "cpu"},
                    {"contextSize", 1'000'000}};
    json started = call("server_start", {{"request", request}, {"file", "tiny.gguf"}});
    EXPECT_EQ(started["contextSize"], 131072);

    std::vector<json> progress;
    for (const auto& event : app.events()) {
        if (event.name == "server-progress")
            progress.push_back(event.payload);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["role"], "autocomplete");
    EXPECT_EQ(progress.back()["modelId"], "tiny");
    EXPECT_EQ(progress.back()["totalBytes"], 2 * 1024 * 1024);
}

TEST_F(ServerCommands, RefusesMalformedRequests) {
    json missing_role = {{"modelId", "tiny"}, {"backend", "cpu"}, {"contextSize", 2048}};
    json answer = call("server_start", {{"request", missing_role}, {"file", "tiny.gguf"}});
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_NE(answer["error"].get<std::string>().find("role"), std::string::npos) << answer;

    json wrong_kind = {{"role", "chat-tiny"},
                       {"modelId", "tiny"},
                       {"backend", "cpu"},
                       {"contextSize", 2048},
                       {"mlx", "audio"}};
    answer = call("server_start", {{"request", wrong_kind}, {"file", "tiny.gguf"}});
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_NE(answer["error"].get<std::string>().find("unknown variant `audio`"), std::string::npos)
        << answer;
}

}  // namespace
}  // namespace talvoria::commands::runtime
