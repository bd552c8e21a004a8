/*
 * Runs the hardware_probe command from dispatch to answer on the real machine. The models folder
 * is deliberately not created beforehand, as the command has to do that itself.
 */
#include "local/probe_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "local/models.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::probe {
namespace {

using namespace std::chrono_literals;

TEST(HardwareProbe, CreatesTheModelsFolderAndReportsThisComputer) {
    testing::TempFolder folder;
    shell::HeadlessApp app(folder.path());
    app.state().emplace<platform::Runtime>(2, 2);
    const auto own = folder / "data" / "models";
    app.state().emplace<talvoria::models::ModelDirs>(
        own, std::vector<talvoria::models::ModelDirs::SourceFolder>{});

    // The command may answer from another thread after dispatch has returned, so the answer
    // travels through a promise. It is set once; a second answer would throw.
    std::promise<shell::Answer> answered;
    shell::Call call{
        "hardware_probe", shell::Json::object(), {}, shell::Responder([&](shell::Answer answer) {
            answered.set_value(std::move(answer));
        })};
    ASSERT_TRUE(dispatch(app, call));
    auto answer = answered.get_future();
    // Generous: only a hang would reach it.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto value = answer.get();
    // Confirms the kind of answer first, because std::get would throw on any other alternative.
    ASSERT_TRUE(std::holds_alternative<shell::Json>(value));
    const auto& json = std::get<shell::Json>(value);

    EXPECT_TRUE(std::filesystem::is_directory(own));
    EXPECT_EQ(json["platform"], "linux");
    EXPECT_GE(json["threads"].get<std::uint32_t>(), 1u);
    EXPECT_GT(json["totalMemoryBytes"].get<std::uint64_t>(), 0u);
    // The temporary folder lies on some mounted volume, so its free space is known.
    EXPECT_TRUE(json["freeDiskBytes"].is_number_unsigned()) << json.dump();
    EXPECT_TRUE(json["linux"]["cpuinfo"].is_string());
    // Keys that belong to other platforms are left out altogether, not written as null.
    EXPECT_FALSE(json.contains("gpuWorkingSetBytes"));
    EXPECT_FALSE(json.contains("windows"));
}

}  // namespace
}  // namespace talvoria::commands::probe
