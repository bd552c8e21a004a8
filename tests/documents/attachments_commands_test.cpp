#include "documents/attachments_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/runtime.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(AttachmentsRead, ReadsTheFirstTenPathsInTheirOrder) {
    TempFolder folder;
    std::vector<fs::path> paths;
    for (int index = 0; index < 12; ++index) {
        // Names that sort differently from the order of the drop.
        auto path = folder / ("file-" + std::to_string(11 - index) + ".txt");
        std::ofstream(path) << std::string(static_cast<std::size_t>(index) + 1, 'x');
        paths.push_back(path);
    }
    paths[3] = folder / "missing.txt";

    platform::Runtime runtime(1, 1);
    auto read = testing::run_task(runtime, read_all(runtime, paths, folder / "attachments"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read->size(), 10u);
    for (std::size_t index = 0; index < 10; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ((*read)[index].name, paths[index].filename().string());
        if (index == 3) {
            EXPECT_TRUE((*read)[index].error.has_value());
        } else {
            EXPECT_EQ((*read)[index].size, index + 1);
            EXPECT_FALSE((*read)[index].error.has_value());
        }
    }
}

}  // namespace
}  // namespace talvoria::commands::attachments
