#include "media/images_commands.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/release_stand_in.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::images {
namespace {

using json = talvoria::platform::Json;
using testing::answer_json;
using testing::dispatch_call;

// The page's way through the engine: install it, start it for a model, ask, stop.
class ImageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        engine = &app.state().manage(imagegen::ImageEngine::create(tasks, data).value());
        const std::string archive = testing::image_engine_archive(TALVORIA_STAND_IN_IMAGE_ENGINE);
        const std::string asset = imagegen::engine_assets("cpu").at(0);
        release.serve(asset, archive);
        engine->use_releases({release.base(), {{asset, platform::sha256_hex(archive)}}});
        testing::write_model_file(dirs, "flux", "flux.gguf", 16);
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    testing::TempFolder folder;
    std::filesystem::path data = folder / "data";
    testing::ReleaseStandIn release{std::string(imagegen::k_release_tag)};
    shell::HeadlessApp app{folder.path()};
    imagegen::ImageEngine* engine = nullptr;
};

TEST_F(ImageCommands, InstallStartAskAndStop) {
    const json request = {{"modelId", "flux"},
                          {"backend", "cpu"},
                          {"files", {{{"role", "diffusion"}, {"name", "flux.gguf"}}}}};
    EXPECT_EQ(call("image_server_start", {{"request", request}}),
              json({{"error", "The image engine isn't installed yet"}}));

    EXPECT_EQ(call("image_engine_ensure", {{"backend", "cpu"}}), nullptr);
    const auto events = app.events();
    ASSERT_GE(events.size(), 3u);
    for (const auto& event : events)
        EXPECT_EQ(event.name, "image-engine-progress");
    EXPECT_EQ(events.back().payload["phase"], "ready");

    EXPECT_EQ(call("image_server_running"), nullptr);
    EXPECT_EQ(call("image_server_start", {{"request", request}}), nullptr);
    EXPECT_EQ(call("image_server_running"), "flux");
    EXPECT_EQ(call("image_server_stop"), nullptr);
    EXPECT_EQ(call("image_server_running"), nullptr);
    EXPECT_EQ(call("image_server_stop"), nullptr);
}

TEST_F(ImageCommands, ArgumentsAreReadBeforeAnythingRuns) {
    const json answer = call("image_server_start", {{"request", {{"modelId", "flux"}}}});
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("missing field `backend`"), std::string::npos)
        << answer;
    EXPECT_TRUE(call("image_engine_ensure", json::object()).contains("error"));
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace talvoria::commands::images
