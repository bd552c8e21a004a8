/*
 * Checks how request paths resolve to assets, that the page unpacks whole, and which content type
 * a path is given.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvoria::shell::assets {
namespace {

// Addresses such as "/chat" belong to the page itself, so they must load it. The empty path and a
// missing script get the same answer, not an empty one.
TEST(Assets, UnknownPathsFallBackToThePage) {
    for (const char* path : {"/", "", "/chat", "/settings/appearance", "/assets/missing.js"}) {
        auto asset = resolve(path);
        ASSERT_TRUE(asset.has_value()) << path;
        EXPECT_EQ(asset->path, "/index.html") << path;
    }
}

TEST(Assets, ThePageDecompressesToAnHtmlDocumentWithTheRootElement) {
    auto page = find("/index.html");
    ASSERT_TRUE(page.has_value());
    auto bytes = decompress(*page);
    ASSERT_TRUE(bytes.ok());
    std::string text(bytes->begin(), bytes->end());
    // The size kept with an asset is that of its unpacked bytes.
    EXPECT_EQ(text.size(), page->size);
    EXPECT_NE(text.find("id=\"root\""), std::string::npos);
}

TEST(Assets, ContentTypesFollowTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    // The ".CSS" row shows that the case of the extension does not matter; a name without one gets
    // the general binary type.
    for (auto [path, type] : {Case{"/index.html", "text/html; charset=utf-8"},
                              Case{"/assets/index-Cu_EjSWw.js", "text/javascript; charset=utf-8"},
                              Case{"/assets/index.CSS", "text/css; charset=utf-8"},
                              Case{"/assets/KaTeX_Main-Regular.woff2", "font/woff2"},
                              Case{"/assets/logo.svg", "image/svg+xml"},
                              Case{"/assets/blob", "application/octet-stream"}}) {
        EXPECT_EQ(content_type(path), type) << path;
    }
}

}  // namespace
}  // namespace talvoria::shell::assets
