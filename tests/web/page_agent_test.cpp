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

constexpr const char* k_actions_page = R"(<!doctype html><title>Actions</title>
<div style="position:fixed;top:0;left:0;right:0;height:120px;background:#eee;z-index:5">Banner</div>
<div style="height:2000px"></div>
<button id="under" style="position:fixed;top:40px;left:40px;z-index:1">Hidden button</button>
<p><input type="password" name="pw"></p>
<p><input name="cardNumber"></p>
<p><input name="code" autocomplete="one-time-code"></p>
<p><select name="fruit"><option>Apple</option><option>Banana split</option></select></p>
<p><input name="query" placeholder="Search the shop"></p>
<p><button id="plain">Plain button</button></p>
<p><label><input type="checkbox" id="box"> Remember me</label></p>
<p><input id="kept" aria-label="Kept value"></p>
<form action="/submitted"><input name="term" id="term" value="tea"></form>
<p><input type="range" id="range" min="0" max="10" value="5"></p>
<p><a href="/followed" id="link">Follow this link</a></p>
<script>
  // A field whose page keeps the value itself and refuses typing into the element directly.
  const kept = document.getElementById("kept");
  window.kept_events = [];
  let shown = "";
  Object.defineProperty(kept, "value", {get() { return shown; }, set(v) { shown = v; }});
  kept.addEventListener("beforeinput", (event) => event.preventDefault());
  const native = () => Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").get.call(kept);
  kept.addEventListener("input", () => window.kept_events.push("input:" + native()));
  kept.addEventListener("change", () => window.kept_events.push("change:" + native()));
  window.range_events = 0;
  document.getElementById("range").addEventListener("change", () => { window.range_events += 1; });
</script>)";

constexpr const char* k_icon_page = R"(<!doctype html><title>Icon</title>
<button aria-label="Open search">&#128269;</button>)";

constexpr const char* k_results_page = R"(<!doctype html><title>cats at Engine</title>
<div class="result"><a href="/l/?uddg=https%3A%2F%2Fcats.example%2Fcare&rut=1"><h2>How to care for cats</h2></a>
  <p>Everything about feeding and grooming cats at home. Mar 5, 2025 by the editors</p></div>
<div class="result"><a href="https://www.engine.test/redirect?u=a1aHR0cHM6Ly9kb2dzLmV4YW1wbGUvYm9vaw">Dogs: the complete handbook</a>
  <p>Training, walking and caring for dogs of every size. 2024-12-31T23:30:00-02:00 online</p></div>
<div class="result result--ad"><a href="https://shop.example/buy">Buy cat food cheaply online</a>
  <p>Sponsored result for cat food that should never be listed among the results.</p></div>
<div class="result"><a href="https://birds.example/">Birds of the northern coast</a>
  <p>Field guide to the birds you will meet along the coast in winter. February 30, 2024</p></div>
<div><a href="/settings">Settings of the engine</a><a href="/search?q=more+cats">More results for cats</a></div>)";

constexpr const char* k_captcha_page = R"(<!doctype html><title>Engine</title>
<p>Our systems have detected unusual traffic from your computer network.</p>)";

// One second of silence as 8 kHz, 8-bit mono PCM in a WAV container.
std::string silent_wav() {
    const std::uint32_t samples = 8000;
    std::string wav = "RIFF";
    auto add32 = [&wav](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            wav += static_cast<char>((value >> shift) & 0xff);
    };
    auto add16 = [&wav](std::uint16_t value) {
        wav += static_cast<char>(value & 0xff);
        wav += static_cast<char>(value >> 8);
    };
    add32(36 + samples);
    wav += "WAVEfmt ";
    add32(16);
    add16(1);     // PCM
    add16(1);     // mono
    add32(8000);  // samples per second
    add32(8000);  // bytes per second
    add16(1);     // bytes per frame
    add16(8);     // bits per sample
    wav += "data";
    add32(samples);
    wav.append(samples, static_cast<char>(0x80));
    return wav;
}

struct ActionsFixture {
    PageServer server{{
        {"/actions", {"text/html", k_actions_page}},
        {"/icon", {"text/html", k_icon_page}},
        {"/results", {"text/html", k_results_page}},
        {"/captcha", {"text/html", k_captcha_page}},
        {"/media", {"text/html", R"(<!doctype html><title>Media</title>
            <audio id="clip" src="/clip.wav" preload="auto"></audio>
            <video width="320" height="200" src="/clip.wav" preload="auto"></video>)"}},
        {"/clip.wav", {"audio/wav", silent_wav()}},
        {"/submitted", {"text/html", "<title>Submitted</title>"}},
        {"/followed", {"text/html", "<title>Followed</title>"}},
        {"/long", {"text/html", long_page()}},
    }};
};

ActionsFixture& actions() {
    static auto* shared = new ActionsFixture();
    return *shared;
}

void open_page(const std::string& address) {
    auto& page = fixture();
    ASSERT_TRUE(run_in_window(shell::navigate_child_view(page.view, address)));
    auto settled = run_in_window(browser::settle_quiet(page.view));
    ASSERT_EQ(settled.state.value("url", ""), address);
}

std::string script_value(const std::string& script) {
    auto answer = run_in_window(browser::platform::execute_script(fixture().view, script));
    return answer ? *answer : "failed: " + answer.error().message;
}

// The number "read" gave the element that the selector finds.
int number_of(const std::string& selector) {
    return std::stoi(Json::parse(script_value("document.querySelector(" + Json(selector).dump() +
                                              ").getAttribute('data-vl')"))
                         .get<std::string>());
}

TEST(PageAgentActionsInWindow, PointsAtElementsAndChoosesFields) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    open_page(actions().server.url("/actions"));
    page.call("read");

    auto under = page.call("target", {{"id", number_of("#under")}});
    EXPECT_EQ(under["covered"], true);
    EXPECT_THAT(under.value("label", ""), HasSubstr("button \"Hidden button\""));
    EXPECT_EQ(script_value("document.getElementById('vl-highlight') !== null"), "true");
    auto plain = page.call("target", {{"id", number_of("#plain")}});
    EXPECT_EQ(plain["covered"], false);
    EXPECT_TRUE(plain["x"].is_number() && plain["y"].is_number());
    EXPECT_EQ(page.call("target", {{"id", 777}}),
              (Json{{"error",
                     "Element [777] is not on the page any more. Read the page again "
                     "(browser_read) and use the new numbers."}}));

    const std::string refusal =
        "This is a password or payment field. Ask the user to type it themselves in the browser.";
    for (const char* secret : {"[name=pw]", "[name=cardNumber]", "[name=code]"}) {
        EXPECT_EQ(page.call("focus", {{"id", number_of(secret)}}), (Json{{"refused", refusal}}))
            << secret;
    }

    auto chosen = page.call("focus", {{"id", number_of("[name=fruit]")}, {"text", "banana"}});
    EXPECT_EQ(chosen["selected"], "Banana split");
    EXPECT_EQ(script_value("document.querySelector('[name=fruit]').value"), "\"Banana split\"");
    auto missing = page.call("focus", {{"id", number_of("[name=fruit]")}, {"text", "kiwi"}});
    EXPECT_THAT(missing.value("error", ""),
                ::testing::StartsWith("No option matching \"kiwi\" in ["));

    auto button = page.call("focus", {{"id", number_of("#plain")}, {"text", "x"}});
    EXPECT_THAT(
        button.value("error", ""),
        ::testing::MatchesRegex(
            R"(\[[0-9]+\] button "Plain button" is not a text field\. Text fields on this page: .*searchbox "Search the shop".*\.)"));
    EXPECT_THAT(button.value("error", ""), Not(HasSubstr("cardNumber")));

    auto query = page.call("focus", {{"id", number_of("[name=query]")}, {"text", ""}});
    EXPECT_EQ(query["search"], true);
    EXPECT_EQ(
        script_value(
            "document.activeElement.name + document.activeElement.getAttribute('data-vl-field')"),
        "\"query1\"");
    EXPECT_EQ(page.call("activeText")["search"], true);

    open_page(actions().server.url("/icon"));
    page.call("read");
    auto icon = page.call("focus", {{"id", 1}, {"text", "cats"}});
    EXPECT_EQ(icon["notText"], true);
    EXPECT_EQ(icon["label"], "[1] button \"Open search\"");
}

TEST(PageAgentActionsInWindow, MakesInputInsideThePage) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    open_page(actions().server.url("/actions"));
    page.call("read");

    // A click at the point that "target" reported toggles the box behind its label.
    auto box = page.call("target", {{"id", number_of("#box")}});
    EXPECT_EQ(page.call("synth", {{"kind", "click"}, {"x", box["x"]}, {"y", box["y"]}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(script_value("document.getElementById('box').checked"), "true");

    // Text reaches a field whose page keeps the value itself through the native setter.
    page.call("focus", {{"id", number_of("#kept")}, {"text", ""}});
    EXPECT_EQ(page.call("synth", {{"kind", "text"}, {"text", "hello"}}), (Json{{"ok", true}}));
    EXPECT_EQ(script_value("window.kept_events"), R"(["input:hello","change:hello"])");

    // Arrows step a range input.
    page.call("focus", {{"id", number_of("#range")}});
    ASSERT_EQ(script_value("(document.getElementById('range').focus(), 1)"), "1");
    page.call("synth", {{"kind", "key"},
                        {"type", "down"},
                        {"key", "ArrowRight"},
                        {"code", "ArrowRight"},
                        {"keyCode", 39}});
    page.call("synth", {{"kind", "key"},
                        {"type", "down"},
                        {"key", "ArrowRight"},
                        {"code", "ArrowRight"},
                        {"keyCode", 39}});
    page.call("synth", {{"kind", "key"},
                        {"type", "down"},
                        {"key", "ArrowDown"},
                        {"code", "ArrowDown"},
                        {"keyCode", 40}});
    EXPECT_EQ(script_value("[document.getElementById('range').value, window.range_events]"),
              R"(["6",3])");
    EXPECT_EQ(page.call("synth", {{"kind", "wave"}}), (Json{{"error", "unknown input wave"}}));

    // Enter in a form's field submits the form.
    page.call("focus", {{"id", number_of("#term")}, {"text", ""}});
    page.call(
        "synth",
        {{"kind", "key"}, {"type", "down"}, {"key", "Enter"}, {"code", "Enter"}, {"keyCode", 13}});
    auto settled = run_in_window(browser::settle_quiet(page.view));
    EXPECT_EQ(settled.state["title"], "Submitted");

    // A click on a link follows it.
    open_page(actions().server.url("/actions"));
    page.call("read");
    auto link = page.call("target", {{"id", number_of("#link")}});
    page.call("synth", {{"kind", "click"}, {"x", link["x"]}, {"y", link["y"]}});
    settled = run_in_window(browser::settle_quiet(page.view));
    EXPECT_EQ(settled.state["title"], "Followed");
}

TEST(PageAgentActionsInWindow, ControlsMedia) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    // GStreamer in these test machines' web processes finds no source it can play, so the
    // elements stay without metadata (no duration): the actions and the state text still apply.
    open_page(actions().server.url("/media"));
    page.call("read");
    int audio = number_of("#clip");

    struct Case {
        Json args;
        std::string state;  // the audio's state text afterwards, when given
        std::string error;
    };
    const Case cases[] = {
        {{{"action", "mute"}, {"id", audio}}, "audio (paused, muted)", ""},
        {{{"action", "volume"}, {"value", 40}, {"id", audio}}, "audio (paused, volume 40%)", ""},
        {{{"action", "volume"}, {"id", audio}}, "", "volume needs a \"value\" from 0 to 100."},
        {{{"action", "seek"}, {"value", "soon"}},
         "",
         "seek needs a \"value\" in seconds from the start."},
        {{{"action", "jump"}},
         "",
         "Unknown media action jump (use play, pause, mute, unmute, volume or seek)."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.args.dump());
        auto answer = page.call("media", test.args);
        if (!test.error.empty()) {
            EXPECT_EQ(answer, (Json{{"error", test.error}}));
            continue;
        }
        EXPECT_EQ(answer["ok"], true);
        if (!test.state.empty()) {
            EXPECT_EQ(page.call("mediaState", {{"id", audio}}), (Json{{"label", test.state}}));
        }
    }

    // Without a number the largest element is chosen: the video, numbered and on screen.
    auto video = page.call("media", {{"action", "play"}});
    EXPECT_EQ(video["ok"], true);
    EXPECT_TRUE(video["x"].is_number());
    EXPECT_EQ(video["id"], number_of("video"));
    EXPECT_THAT(page.call("mediaState")["label"].get<std::string>(),
                ::testing::StartsWith("video ("));
    page.call("media", {{"action", "pause"}});
}

TEST(PageAgentActionsInWindow, ReadsSearchResultsAndScrolls) {
    auto& page = fixture();
    ASSERT_NE(page.view, nullptr);
    auto results_address = actions().server.url("/results");
    // The engine's own host is the page's: links back to 127.0.0.1 are the engine's own.
    open_page(results_address);
    auto serp = page.call("serp");
    ASSERT_TRUE(serp["results"].is_array());
    auto& results = serp["results"];
    ASSERT_EQ(results.size(), 3u) << serp.dump();
    EXPECT_EQ(results[0]["title"], "How to care for cats");
    EXPECT_EQ(results[0]["url"], "https://cats.example/care");
    EXPECT_EQ(results[0]["published"], "2025-03-05");
    EXPECT_THAT(results[0]["snippet"].get<std::string>(), HasSubstr("feeding and grooming"));
    EXPECT_EQ(results[1]["url"],
              "https://www.engine.test/redirect?u=a1aHR0cHM6Ly9kb2dzLmV4YW1wbGUvYm9vaw");
    EXPECT_EQ(results[1]["published"], "2025-01-01");
    EXPECT_THAT(results[1]["snippet"].get<std::string>(), Not(HasSubstr("2024-12-31")));
    EXPECT_EQ(results[2]["url"], "https://birds.example/");
    EXPECT_FALSE(results[2].contains("published"));
    EXPECT_EQ(serp["blocked"], false);

    open_page(actions().server.url("/captcha"));
    EXPECT_EQ(page.call("serp"), (Json{{"results", Json::array()}, {"blocked", true}}));

    open_page(actions().server.url("/long"));
    auto down = page.call("scroll", {{"direction", "down"}});
    EXPECT_EQ(down["y"], 720);
    EXPECT_EQ(down["max"], 100 * 30 + 6000 + 16 - 900);
    EXPECT_EQ(page.call("scroll", {{"direction", "up"}})["y"], 0);
}

}  // namespace
}  // namespace talvoria
