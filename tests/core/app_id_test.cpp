#include "core/app_id.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace talvoria {
namespace {

TEST(AppId, LinkSchemeFollowsTheBuildsIdentifier) {
    const std::string release(release_app_id());
    struct Case {
        std::string identifier;
        std::string scheme;
    };
    const Case cases[] = {
        {release, "talvoria"},
        {release + ".dev", "talvoria-dev"},
        {release + ".test", "talvoria-test"},
        {release + ".beta", "talvoria"},
        {release + ".dev.x", "talvoria"},
        {release + "dev", "talvoria"},
        {"org.example.desktop.dev", "talvoria"},
        {"", "talvoria"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(link_scheme_for(item.identifier), item.scheme) << item.identifier;
    }
}

TEST(AppId, TheBuildsIdentifierGivesTheBuildsScheme) {
    EXPECT_EQ(release_app_id(), "com.talvoria.desktop");
    std::string_view kind = TALVORIA_BUILD_KIND;
    std::string expected = kind == "release" ? "talvoria" : "talvoria-" + std::string(kind);
    EXPECT_EQ(link_scheme_for(build_app_id()), expected);
}

// The identifier is process-wide and written once, so this runs in a process of its own.
TEST(AppId, IsRememberedOnceAndReadersSeeTheReleaseIdentifierBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto remember = [] {
        const std::string dev = std::string(release_app_id()) + ".dev";
        bool unset_reads_release = app_id() == release_app_id() && link_scheme() == "talvoria";
        bool first_write = set_app_id(dev);
        bool second_write = set_app_id("com.other.desktop");
        bool remembered = app_id() == dev && link_scheme() == "talvoria-dev";
        std::fprintf(stderr, "unset reads release %d, first write %d, second write %d, read %d\n",
                     unset_reads_release, first_write, second_write, remembered);
        std::exit(unset_reads_release && first_write && !second_write && remembered ? 0 : 1);
    };
    EXPECT_EXIT(remember(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvoria
