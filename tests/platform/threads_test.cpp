#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A processor of the kernel's topology files: its package and its core within the package.
void processor(const fs::path& root, unsigned number, int package, int core) {
    auto topology = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(number)) / "topology";
    write(topology / "physical_package_id", std::to_string(package) + "\n");
    write(topology / "core_id", std::to_string(core) + "\n");
}

// Eight processors: two packages of two cores, each core running two threads (processor n and
// n + 4 share a core).
void eight_processors(const fs::path& root) {
    for (unsigned number = 0; number < 8; ++number)
        processor(root, number, static_cast<int>(number % 4) / 2, static_cast<int>(number % 2));
}

TEST(ComputeThreads, CountsThePhysicalCoresAllowedWithinTheQuota) {
    struct Case {
        const char* name;
        std::vector<unsigned> allowed;
        std::string cgroup;                                      // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files;  // below /sys/fs/cgroup
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {"every processor, no limit", {0, 1, 2, 3, 4, 5, 6, 7}, "0::/\n", {}, 4},
        {"two threads of one core", {0, 4}, "0::/\n", {}, 1},
        {"two processors on two cores", {0, 1}, "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, 2},
        {"a quota of one and a half processors",
         {0, 1, 2, 3},
         "0::/user/app\n",
         {{"user/app/cpu.max", "150000 100000\n"}},
         2},
        {"an enclosing group's smaller quota",
         {0, 1, 2, 3},
         "0::/user/app\n",
         {{"user/app/cpu.max", "400000 100000\n"}, {"user/cpu.max", "100000 100000\n"}},
         1},
        {"the older hierarchy's quota",
         {0, 1, 2, 3},
         "4:cpu,cpuacct:/box\n2:memory:/box\n",
         {{"cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n"},
          {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         2},
        {"the older hierarchy without a limit",
         {0, 1, 2, 3},
         "4:cpu,cpuacct:/box\n",
         {{"cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         4},
        {"an unreadable limit is none", {0, 1}, "0::/\n", {{"cpu.max", "lots\n"}}, 2},
    };
    for (const auto& test : cases) {
        testing::TempFolder root;
        eight_processors(root.path());
        write(root / "proc/self/cgroup", test.cgroup);
        for (const auto& [name, text] : test.files)
            write(root / "sys/fs/cgroup" / name, text);
        EXPECT_EQ(compute_threads_in(root.path(), test.allowed), test.expected) << test.name;
    }
}

TEST(ComputeThreads, CountsEachProcessorWhereTheTopologyIsUnknown) {
    testing::TempFolder root;
    write(root / "proc/self/cgroup", "0::/\n");
    EXPECT_EQ(compute_threads_in(root.path(), std::vector<unsigned>{0, 1, 2}), 3u);
    write(root / "sys/fs/cgroup/cpu.max", "200000 100000\n");
    EXPECT_EQ(compute_threads_in(root.path(), std::vector<unsigned>{0, 1, 2}), 2u);
    EXPECT_EQ(cpu_quota(root.path()), std::optional<unsigned>(2));
    EXPECT_GE(compute_threads(), 1u);
}

}  // namespace
}  // namespace talvoria::platform
