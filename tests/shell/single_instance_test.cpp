#include "shell/single_instance.hpp"

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/flood.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::shell {
namespace {

using Arguments = std::vector<std::string>;

TEST(LaunchMessage, TakesTheLinesUpToTheFirstEmptyOne) {
    struct Case {
        std::string message;
        std::optional<Arguments> arguments;
    };
    std::string many;
    Arguments first_64;
    for (int index = 0; index < 70; ++index) {
        many += std::to_string(index) + "\n";
        if (index < 64)
            first_64.push_back(std::to_string(index));
    }
    const Case cases[] = {
        {"talvoria://open\n--flag\n\n", Arguments{"talvoria://open", "--flag"}},
        {"\n", Arguments{}},
        {"one\n\nafter the end\n\n", Arguments{"one"}},
        // Nothing is said until the empty line comes.
        {"one\ntwo\n", std::nullopt},
        {"one\ntwo", std::nullopt},
        {"", std::nullopt},
        {many + "\n", first_64},
    };
    for (const Case& test : cases)
        EXPECT_EQ(launch_arguments(test.message), test.arguments) << test.message;
}

TEST(SingleInstanceListener, HearsASecondLaunchWhileAnotherProgramFloodsItsSocket) {
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    const std::string app_id = "com.talvoria.flood-test";
    auto first = SingleInstance::claim(app_id, folder.path(), {});
    ASSERT_TRUE(first);
    std::vector<Arguments> heard;  // on the main thread only
    first->listen(runtime,
                  [&heard](Arguments arguments) { heard.push_back(std::move(arguments)); });

    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", 200}},
        {"messages cut short", {testing::Hold::Once, "talvoria://forged\n", 200}},
    };
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing::Flood flood(SingleInstance::socket_name(app_id, folder.path()), test.plan);
        flood.wait_until_held();
        const Arguments launch = {"talvoria://open/" + std::to_string(heard.size())};
        EXPECT_EQ(SingleInstance::claim(app_id, folder.path(), launch), nullptr);
        // The arguments reach the main thread, which this test's thread is.
        const std::size_t before = heard.size();
        for (int turn = 0; turn < 60'000 && heard.size() == before; ++turn) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(heard.size(), before + 1);
        EXPECT_EQ(heard.back(), launch);
    }
}

}  // namespace
}  // namespace talvoria::shell
