/*
 * Checks the MLX rules that can be judged without a Mac: which systems are supported, where the
 * engine's folder lies, and how a kind is read from its name.
 */
#include "local/mlx.hpp"

#include <gtest/gtest.h>

namespace talvoria::mlx {
namespace {

// Darwin, arm64 and a major version of at least 14 must hold together. So 13.6 fails on its 13,
// and a missing version or one that is no number counts as unsupported instead of raising an
// error.
TEST(Mlx, SupportedOnlyOnRecentMacsWithAppleSilicon) {
    struct Case {
        std::string os, arch;
        std::optional<std::string_view> version;
        bool supported;
    };
    const std::vector<Case> cases = {
        {"darwin", "arm64", "14.2", true},
        {"darwin", "arm64", "14", true},  // a version without a dot is read whole
        {"darwin", "arm64", "26.1", true},
        {"darwin", "arm64", "13.6", false},
        {"darwin", "arm64", "fourteen", false},
        {"darwin", "arm64", std::nullopt, false},
        {"darwin", "x86_64", "14.2", false},
        // Linux kernels number past 14 too; the number says nothing there.
        {"linux", "x86_64", "6.1", false},
        {"linux", "arm64", "15.0", false},
    };
    for (const auto& [os, arch, version, supported] : cases) {
        EXPECT_EQ(supported_on(os, arch, version), supported)
            << os << " " << arch << " " << version.value_or("none");
    }
    EXPECT_FALSE(mlx::supported()) << "this edition runs on Linux";
}

TEST(Mlx, KeepsItsFolderBelowTheRuntimeFolderAndIsNeverInstalled) {
    Mlx engine("/data/runtime");
    EXPECT_EQ(engine.folder(), std::filesystem::path("/data/runtime/mlx-20261009"));
    EXPECT_FALSE(engine.installed(Kind::Text));
    EXPECT_FALSE(engine.installed(Kind::Vision));
}

TEST(Mlx, ReadsItsKind) {
    // The type_identity argument only carries the wanted type, which the text alone could not tell
    // the overload. An unknown name is an error that lists the accepted ones.
    EXPECT_EQ(read_record("text", std::type_identity<Kind>()).value(), Kind::Text);
    EXPECT_EQ(read_record("vision", std::type_identity<Kind>()).value(), Kind::Vision);
    EXPECT_EQ(read_record("audio", std::type_identity<Kind>()).error().message,
              "unknown variant `audio`, expected `text` or `vision`");
}

}  // namespace
}  // namespace talvoria::mlx
