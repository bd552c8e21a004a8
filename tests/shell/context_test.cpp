/*
 * Pins the values build_context returns for the desktop identifier, then tries the two filters
 * beside it: is_granted for command names and opener_allows for addresses. Both filters are tested
 * by tables that pair an input with the expected answer. A failing row prints its input, so the
 * row can be found without a debugger.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

namespace talvoria::shell {
namespace {

TEST(Context, DescribesTheMainWindowAndThePolicy) {
    auto context = build_context("com.talvoria.desktop");
    EXPECT_EQ(context.main_window.label, "main");
    EXPECT_EQ(context.main_window.title, "Talvoria");
    EXPECT_EQ(context.main_window.width, 1200);
    EXPECT_EQ(context.main_window.height, 800);
    EXPECT_EQ(context.main_window.min_width, 720);
    EXPECT_EQ(context.main_window.min_height, 480);
    EXPECT_EQ(context.version, "0.3.0");
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' data: blob:; media-src 'self' blob:; connect-src 'self' ipc: "
              "http://ipc.localhost");
    // Four bytes for each pixel of a 32 by 32 image, 4096 in total.
    EXPECT_EQ(context.icon_rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(context.plugin_settings["deep-link"]["desktop"]["schemes"],
              talvoria::platform::Json({"talvoria"}));
    // Only the ending is compared, and the two placeholders must still be unfilled in it.
    EXPECT_TRUE(updater_endpoint(context).ends_with("latest/update-{{target}}-{{arch}}.json"));
}

TEST(Context, GrantListAllowsOnlyTheListedShellCommands) {
    struct Case {
        const char* name;
        bool granted;
    };
    // A grant covers one command, not its whole plugin: process restart passes while process exit
    // does not. The last two rows require an exact match, since a capital W or a trailing space is
    // refused.
    for (auto [name, granted] :
         {Case{"plugin:window|set_theme", true}, Case{"plugin:process|restart", true},
          Case{"plugin:dialog|message", true}, Case{"plugin:opener|open_url", true},
          Case{"plugin:notification|notify", true}, Case{"plugin:deep-link|get_current", true},
          Case{"plugin:process|exit", false}, Case{"plugin:dialog|open", false},
          Case{"plugin:dialog|save", false}, Case{"plugin:opener|open_path", false},
          Case{"plugin:webview|create_webview", false}, Case{"plugin:window|set_size", false},
          Case{"plugin:Window|set_theme", false}, Case{"plugin:window|set_theme ", false}}) {
        EXPECT_EQ(is_granted(name), granted) << name;
    }
}

TEST(Context, OpenerScopeAcceptsWebMailAndPhoneAddressesOnly) {
    struct Case {
        const char* address;
        bool allowed;
    };
    // The upper-case row shows that the scheme's letter case does not matter, and httpx that
    // starting with "http" is not enough.
    for (auto [address, allowed] :
         {Case{"https://example.com/a?b", true}, Case{"http://example.com", true},
          Case{"HTTPS://EXAMPLE.COM", true}, Case{"mailto:someone@example.com", true},
          Case{"tel:+15551234", true}, Case{"file:///etc/passwd", false},
          Case{"ftp://example.com", false}, Case{"javascript:alert(1)", false},
          Case{"httpx://example.com", false}, Case{"", false}}) {
        EXPECT_EQ(opener_allows(address), allowed) << address;
    }
}

}  // namespace
}  // namespace talvoria::shell
