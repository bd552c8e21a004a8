/*
 * Checks how the application's folders follow from the environment and how the resource folder
 * follows from the place of the program. Each row sets HOME and the two XDG variables, passes in
 * its own password database lookup, and compares the folders or the exact error. The variables
 * belong to the whole process and must be in place before Paths::from_environment reads them.
 */
#include "shell/app_handle.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/scoped_variable.hpp"

namespace talvoria::shell {
namespace {

using std::filesystem::path;

using testing::ScopedVariable;

// Gives a home that no row sets in HOME, so the resulting path shows which of the two sources was
// used.
std::optional<path> recorded_home() {
    return path("/home/recorded");
}

std::optional<path> no_entry() {
    return std::nullopt;
}

TEST(Paths, TakeTheHomeFolderFromThePasswordDatabaseWithoutHomeAndFailWithNeither) {
    const std::string no_place =
        "the data folder could not be found: HOME is not set and the password database gives no "
        "home folder for this user (set HOME or XDG_DATA_HOME)";
    struct Case {
        const char* name;
        // No value and an empty string are separate cases, and both must lead to the password
        // database.
        std::optional<std::string> home;
        std::optional<std::string> data_home;
        std::optional<std::string> cache_home;
        Paths::HomeLookup password_home;
        // The data and cache folders, or the error.
        std::string data;
        std::string cache;
        // Empty when the row must succeed; otherwise the data and cache fields are not looked at.
        std::string error;
    };
    // The data folder needs an absolute XDG_DATA_HOME or a home, and having a place for the cache
    // alone does not save the call. The cache can do without either: with only "/xdg/data" given
    // it becomes "/xdg/data/app.test/cache". Relative paths count as not set.
    const Case cases[] = {
        {"HOME comes first",
         "/home/env",
         {},
         {},
         recorded_home,
         "/home/env/.local/share/app.test",
         "/home/env/.cache/app.test",
         ""},
        {"no HOME",
         {},
         {},
         {},
         recorded_home,
         "/home/recorded/.local/share/app.test",
         "/home/recorded/.cache/app.test",
         ""},
        {"empty HOME",
         "",
         {},
         {},
         recorded_home,
         "/home/recorded/.local/share/app.test",
         "/home/recorded/.cache/app.test",
         ""},
        {"relative HOME",
         "relative/home",
         {},
         {},
         recorded_home,
         "/home/recorded/.local/share/app.test",
         "/home/recorded/.cache/app.test",
         ""},
        {"XDG folders need no home",
         {},
         "/xdg/data",
         "/xdg/cache",
         no_entry,
         "/xdg/data/app.test",
         "/xdg/cache/app.test",
         ""},
        {"only the data folder has a place",
         {},
         "/xdg/data",
         {},
         no_entry,
         "/xdg/data/app.test",
         "/xdg/data/app.test/cache",
         ""},
        {"neither HOME nor an entry", {}, {}, "/xdg/cache", no_entry, "", "", no_place},
        {"relative XDG_DATA_HOME and no home", {}, "xdg/data", {}, no_entry, "", "", no_place},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScopedVariable home("HOME", test.home);
        ScopedVariable data_home("XDG_DATA_HOME", test.data_home);
        ScopedVariable cache_home("XDG_CACHE_HOME", test.cache_home);
        auto paths = Paths::from_environment("app.test", test.password_home);
        if (!test.error.empty()) {
            ASSERT_FALSE(paths.ok());
            EXPECT_EQ(paths.error().message, test.error);
            continue;
        }
        ASSERT_TRUE(paths.ok()) << paths.error().message;
        EXPECT_EQ(paths->app_data, path(test.data));
        // Local data shares the data folder and the logs lie below it, so one value in the row
        // settles three fields.
        EXPECT_EQ(paths->app_local_data, path(test.data));
        EXPECT_EQ(paths->app_log, path(test.data) / "logs");
        EXPECT_EQ(paths->app_cache, path(test.cache));
    }
}

TEST(Paths, FindTheResourcesUnderTheSharedDataOfAnInstalledProgramAndBesideABuiltOne) {
    struct Case {
        const char* program_folder;
        const char* resources;
    };
    // Both the folder's name and its parent matter: "/opt/tools/lib/talvoria" turns "lib" into
    // "share", while "/home/ana/lib/build" has the parent but not the name, and
    // "/home/ana/talvoria" the name but not the parent. Those two get "resources" below the
    // program's folder.
    const Case cases[] = {
        {"/usr/lib/talvoria", "/usr/share/talvoria"},
        {"/opt/tools/lib/talvoria", "/opt/tools/share/talvoria"},
        {"/home/ana/talvoria/build", "/home/ana/talvoria/build/resources"},
        {"/home/ana/lib/build", "/home/ana/lib/build/resources"},
        {"/home/ana/talvoria", "/home/ana/talvoria/resources"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resource_folder(c.program_folder), path(c.resources)) << c.program_folder;
    }
}

}  // namespace
}  // namespace talvoria::shell
