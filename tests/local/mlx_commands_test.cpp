/*
 * Sends the MLX commands through the dispatcher of a headless app, on a platform where MLX cannot
 * run, and checks both the answers and the progress event that a refused request leaves behind.
 */
#include "local/mlx_commands.hpp"

#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::mlx {
namespace {

using json = talvoria::platform::Json;

TEST(MlxCommands, AnswerThatThisEditionCannotRunMlx) {
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    auto& tasks = app.state().emplace<platform::Runtime>(1, 1);
    // The engine runtime is created on the task runtime, so that one has to be in the app's state
    // first.
    app.state().manage(talvoria::runtime::Runtime::create(tasks, folder / "data").value());

    EXPECT_EQ(testing::answer_json(testing::dispatch_call(app, "mlx_supported", json::object())),
              false);
    EXPECT_EQ(testing::answer_json(testing::dispatch_call(app, "mlx_ensure", {{"kind", "vision"}})),
              json({{"error",
                     "MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or "
                     "newer."}}));
    auto events = app.events();
    // One event in total, so the question about support emitted none. The assertion stops here on
    // failure because the next lines index the list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "runtime-progress");
    EXPECT_EQ(events[0].payload,
              json({{"backend", "mlx"},
                    {"phase", "failed"},
                    {"receivedBytes", 0},
                    {"totalBytes", nullptr},
                    {"error",
                     "MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or "
                     "newer."}}));
}

}  // namespace
}  // namespace talvoria::commands::mlx
