/*
 * Measures what the application's data folder holds, by writing files of known sizes and comparing
 * the reported numbers. One test goes through the dispatched command and reads its answer as name
 * and size pairs; the other calls the functions beneath it directly. Both work in a temporary
 * folder of their own, so the expected sizes are exact.
 */
#include "local/disk_usage_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "local/disk_usage.hpp"
#include "platform/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::disk_usage {
namespace {

namespace fs = std::filesystem;
using json = talvoria::platform::Json;

void write_bytes(const fs::path& file, std::size_t count) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(count, 's');
}

TEST(StorageUsage, ListsEachModelAndCountsLinksByTheirOwnLength) {
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    app.state().emplace<platform::Runtime>(1, 2);
    const fs::path data = app.paths().app_data;
    write_bytes(data / "talvoria.db", 1000);
    write_bytes(data / "models" / "a" / "a.gguf", 2000);
    write_bytes(data / "models" / "a" / "model.json", 30);
    write_bytes(data / "runtime" / "llama" / "bin" / "llama-server", 500);
    write_bytes(folder / "outside" / "huge.bin", 100'000);
    // A link inside a model folder counts its own length (that of the target's path), not the
    // target's size.
    const fs::path target = folder / "outside" / "huge.bin";
    fs::create_symlink(target, data / "models" / "a" / "linked.gguf");
    fs::create_directories(data / "models" / "empty");

    auto answer =
        testing::answer_json(testing::dispatch_call(app, "storage_usage", json::object()));
    ASSERT_TRUE(answer.is_array()) << answer;
    // Keyed by name, so the order in which the entries are answered doesn't matter.
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& entry : answer)
        sizes[entry[0]] = entry[1];
    // The map is compared whole, so an extra entry such as "outside" fails too. For "models/a" the
    // sum is 2030 plus the length of the link's target path, which varies with the temporary
    // folder.
    EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{
                         {"talvoria.db", 1000},
                         {"models/a", 2000 + 30 + target.native().size()},
                         {"models/empty", 0},
                         {"runtime", 500}}));
}

TEST(StorageUsage, AMissingDataFolderHasNoEntries) {
    testing::TempFolder folder;
    EXPECT_TRUE(talvoria::disk_usage::storage_entries(folder / "missing").empty());
    EXPECT_EQ(talvoria::disk_usage::size_of(folder / "missing"), 0u);
}

}  // namespace
}  // namespace talvoria::commands::disk_usage
