#include "web/page_agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_window.hpp"

namespace talvoria {
namespace {

using browser::Json;
using shell::ChildViewPointer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PageServer;
using testing::run_in_window;
using testing::test_window;

constexpr const char* k_dialog_page = R"(<!doctype html><title>Dialog</title>
<main><h1>Recipes</h1><p>Bake the bread for an hour.</p><a href="/next">Next recipe</a></main>
<div role="dialog" aria-label="Cookies"
     style="position:fixed;bottom:0;left:0;right:0;height:25vh;background:#fff">
  <p>We use cookies.</p><button>Accept all</button><button>No thanks</button>
</div>)";

constexpr const char* k_nested_dialog_page = R"(<!doctype html><title>Nested</title>
<p>Behind it all.</p>
<div role="dialog" style="position:fixed;inset:0">
  <dialog open aria-labelledby="heading" style="width:400px;height:200px">
    <h2 id="heading">Sign in</h2><button aria-label="Close this window">×</button>
    <a href="/help">Help</a>
  </dialog>
</div>)";

constexpr const char* k_form_page = R"(<!doctype html><title>Form</title>
<table><tr><th>Name</th><th>Price</th></tr><tr><td>Tea</td><td>3</td></tr></table>
<div id="host"></div>
<script>
  document.getElementById("host").attachShadow({mode: "open"}).innerHTML =
    "<p>Inside the shadow</p><button>Shadow button</button>";
</script>
<p><label>Card <input name="cardNumber" value="4111111111111111"></label></p>
<p><input autocomplete="billing cc-number" name="pay" value="4242"></p>
<p><input type="password" name="pw"></p>
<p><input name="city" placeholder="City" value="Oslo"></p>
<p><input type="checkbox" checked aria-label="Subscribe"></p>
<p><select name="size"><option>Small</option><option selected>Large</option></select></p>
<ul><li><img src="data:," alt="" width="10"></li><li>Real item</li></ul>)";

// A hundred lines of text, then empty space far below them.
std::string long_page() {
    std::string page = "<!doctype html><title>Long</title><style>p{margin:0;height:30px}</style>";
    for (int line = 1; line <= 100; ++line)
        page += "<p>Line " + std::to_string(line) + " of the long page</p>";
    return page + "<div style=\"height:6000px\"></div>";
}

struct Fixture {
    PageServer server{{
        {"/dialog", {"text/html", k_dialog_page}},
        {"/nested", {"text/html", k_nested_dialog_page}},
        {"/form", {"text/html", k_form_page}},
        {"/long", {"text/html", long_page()}},
        {"/still", {"text/html", "<!doctype html><title>Still</title><p>Nothing moves here."}},
        {"/busy", {"text/html", R"(<!doctype html><title>Busy</title><script>
            setInterval(() => {
              const line = document.createElement("p");
              line.textContent = "Another line of news that keeps the page changing all the time.";
              document.body.append(line);
            }, 100);</script>)"}},
        {"/strict",
         {"text/html",
          R"(<!doctype html><meta http-equiv="Content-Security-Policy" content="script-src 'none'">
             <title>Strict</title><p>No scripts allowed.)"}},
    }};
    ChildViewPointer view;

    Fixture() {
        shell::ChildViewOptions options;
        options.label = "agent-tests";
        options.data_folder = "agent-tests";
        options.placement = shell::ChildPlacement::Offscreen;
        options.bounds = {0, 0, 1280, 900};
        auto made = run_in_window(shell::create_child_view(*test_window().shell, options));
        if (made)
            view = *made;
    }

    // Loads the page and waits until it is complete.
    void open(const std::string& path) {
        ASSERT_TRUE(run_in_window(shell::navigate_child_view(view, server.url(path))));
        auto settled = run_in_window(browser::settle_quiet(view));
        ASSERT_EQ(settled.state.value("url", ""), server.url(path));
    }

    Json call(std::string op, Json args = Json::object()) {
        auto answer = run_in_window(browser::agent(view, op, args));
        EXPECT_TRUE(answer.ok()) << (answer ? "" : answer.error().message);
        return answer ? *answer : Json();
    }
};

Fixture& fixture() {
    static Fixture* shared = new Fixture();
    return *shared;
}

TEST(PageAgentInWindow, ScriptsAnswerTheirJsonTextOrASentence) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    page.open("/strict");
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"undefined", "null"},
        {"'text'", "\"text\""},
        {"({a: 1, b: [true]})", "{\"a\":1,\"b\":[true]}"},
        {"document.title", "\"Strict\""},  // scripts of ours run where the page's may not
    };
    for (const auto& test : cases) {
        auto answer = run_in_window(browser::platform::execute_script(page.view, test.script));
        ASSERT_TRUE(answer.ok()) << test.script << ": " << answer.error().message;
        EXPECT_EQ(*answer, test.expected) << test.script;
    }
    auto failed = run_in_window(
        browser::platform::execute_script(page.view, "(() => { throw new Error('boom'); })()"));
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message, HasSubstr("boom"));

    // A page that keeps its thread busy gets the step given up at the limit.
    auto blocked = run_in_window(browser::platform::execute_script(
        page.view, "(() => { const end = Date.now() + 1500; while (Date.now() < end) {} })()",
        std::chrono::milliseconds(300)));
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message, "The browser took too long to respond");

    EXPECT_EQ(
        page.call("state"),
        (Json{{"url", page.server.url("/strict")}, {"title", "Strict"}, {"ready", "complete"}}));
    EXPECT_EQ(page.call("fly", {{"to", "moon"}}), (Json{{"error", "unknown operation fly"}}));
}

TEST(PageAgentInWindow, ReadsPagesAsNumberedText) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    struct Case {
        const char* name;
        const char* path;
        const char* op;
        Json args;
        std::string expected_text;  // the whole text, when given
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool above;
        bool below;
    };
    const Case cases[] = {
        {"a dialog comes first with its close button",
         "/dialog",
         "read",
         Json::object(),
         "A dialog is covering the page: \"Cookies\". Close it with [2] button \"No thanks\" to "
         "use "
         "the page behind it.\nWe use cookies.\n[1] button \"Accept all\" [2] button \"No "
         "thanks\"\n--- Page behind the dialog ---\n# Recipes\nBake the bread for an hour.\n[3] "
         "link \"Next recipe\"\n",
         {},
         {},
         false,
         false},
        {"plain text leaves the dialog out",
         "/dialog",
         "text",
         Json::object(),
         "# Recipes\nBake the bread for an hour.\nNext recipe\n",
         {},
         {},
         false,
         false},
        {"only the innermost dialog is described",
         "/nested",
         "read",
         Json::object(),
         {},
         {"A dialog is covering the page: \"Sign in\". Close it with [1] button \"Close this "
          "window\" to use the page behind it.\n## Sign in",
          "[2] link \"Help\"", "--- Page behind the dialog ---\nBehind it all.\n"},
         {},
         false,
         false},
        {"tables, shadow roots, secret fields and controls",
         "/form",
         "read",
         Json::object(),
         {},
         {"Name | Price |\nTea | 3 |\n", "Inside the shadow\n[1] button \"Shadow button\"\n",
          "Card [2] textbox \"Card\" (filled)\n", "[3] textbox \"pay\" (filled)\n",
          "[4] password \"pw\" (the user must type this)\n",
          "[5] textbox \"City\" value=\"Oslo\"\n", "[6] checkbox \"Subscribe\" (checked)\n",
          "[7] select \"size\" = \"Large\" (options: Small, Large)\n", "- Real item\n"},
         {"4111", "4242"},
         false,
         false},
        {"plain text skips list items that held only a picture",
         "/form",
         "text",
         Json::object(),
         {},
         {"Card\n", "- Real item\n", "Inside the shadow\nShadow button\n"},
         {"[", "\n-\n"},
         false,
         false},
        {"a small limit still reads 500 characters",
         "/long",
         "text",
         {{"maxChars", 100}},
         {},
         {"Line 1 of the long page\n", "Line 19 of the long page\n"},
         {"Line 30 of"},
         false,
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        page.open(test.path);
        auto answer = page.call(test.op, test.args);
        std::string text = answer.value("text", "");
        if (!test.expected_text.empty()) {
            EXPECT_EQ(text, test.expected_text);
        }
        for (const auto& piece : test.present)
            EXPECT_THAT(text, HasSubstr(piece));
        for (const auto& piece : test.absent)
            EXPECT_THAT(text, Not(HasSubstr(piece)));
        EXPECT_EQ(answer.value("above", !test.above), test.above);
        EXPECT_EQ(answer.value("below", !test.below), test.below);
        EXPECT_EQ(answer.value("url", ""), page.server.url(test.path));
        if (std::string_view(test.op) == "text") {
            EXPECT_LE(text.size(), 500u);
        }
    }
}

TEST(PageAgentInWindow, ReadingStartsAtTheViewport) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    page.open("/long");
    ASSERT_TRUE(run_in_window(browser::platform::execute_script(page.view, "scrollTo(0, 1500)")));
    auto middle = page.call("read");
    // Line 51 starts at 1500 pixels; the line just above the viewport's top is kept too.
    EXPECT_THAT(middle.value("text", ""), ::testing::StartsWith("Line 50 of the long page\n"));
    EXPECT_EQ(middle["above"], true);

    // Below every line the reading starts twenty lines before the end.
    ASSERT_TRUE(run_in_window(browser::platform::execute_script(page.view, "scrollTo(0, 5000)")));
    auto past = page.call("read");
    EXPECT_EQ(past.value("text", ""), [] {
        std::string text;
        for (int line = 81; line <= 100; ++line)
            text += "Line " + std::to_string(line) + " of the long page\n";
        return text;
    }());
    EXPECT_EQ(past["above"], true);
    EXPECT_EQ(past["below"], false);
}

TEST(PageAgentInWindow, SettlesOnAStillPageAndGivesUpOnABusyOne) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    page.open("/still");
    auto still = run_in_window(browser::settle_quiet(page.view));
    EXPECT_TRUE(still.quiet);
    EXPECT_EQ(still.state["title"], "Still");

    ASSERT_TRUE(run_in_window(shell::navigate_child_view(page.view, page.server.url("/busy"))));
    auto started = std::chrono::steady_clock::now();
    auto busy = run_in_window(browser::settle_quiet(page.view));
    EXPECT_FALSE(busy.quiet);
    EXPECT_EQ(busy.state["title"], "Busy");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
}

}  // namespace
}  // namespace talvoria
