#include "web/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "platform/runtime.hpp"
#include "support/loopback_http.hpp"
#include "support/net_namespace.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "support/test_window.hpp"

namespace talvoria {
namespace {

using browser::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PageServer;
using testing::run_in_window;
using testing::test_window;

// The window's own application handle, with the page's events recorded instead of sent and the
// window's runtime in its state, as the application's setup puts it there.
class RecordingApp final : public shell::AppHandle {
public:
    RecordingApp() {
        state().manage(
            std::shared_ptr<platform::Runtime>(std::shared_ptr<void>(), &test_window().runtime));
    }

    const shell::Paths& paths() const override { return test_window().shell->paths(); }
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), std::move(payload)});
    }
    void channel_send(std::uint64_t, Json) override {}
    void run_on_main(std::function<void()> work) override {
        test_window().shell->run_on_main(std::move(work));
    }
    shell::ChildViews* child_views() override { return test_window().shell->child_views(); }

    // The "browser-page" payloads since the last call.
    std::vector<Json> take_page_events() {
        std::lock_guard lock(m_mutex);
        std::vector<Json> pages;
        for (auto& [name, payload] : m_events) {
            if (name == "browser-page")
                pages.push_back(std::move(payload));
        }
        m_events.clear();
        return pages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

constexpr const char* k_links_page = R"page(<!doctype html><title>Links</title>
<p>A page with links that ask for windows of their own.</p>
<p><a href="/second" target="_blank">Second page</a></p>
<p><a href="mailto:someone@example.com" target="_blank">Write to us</a></p>
<p><button onclick="window.open('/second')">Open by script</button></p>)page";

constexpr const char* k_covered_page = R"page(<!doctype html><title>Covered</title>
<p>Press the button below to order the tea for this afternoon's meeting.</p>
<button id="order" style="position:absolute;top:300px;left:20px;width:200px;height:60px"
        onclick="document.title = 'Ordered'">Order tea</button>
<div style="position:fixed;top:280px;left:0;width:100%;height:120px;background:#eee">
  Cookies are kept for your comfort.</div>)page";

constexpr const char* k_shop_form_page = R"page(<!doctype html><title>Shop</title>
<p>Find things in the shop by typing their name into the search box.</p>
<form action="/results"><input type="search" name="q" aria-label="Search the shop"></form>
<form action="/results"><input name="city" aria-label="City"
  onkeydown="if (event.key === 'Enter') event.preventDefault()"></form>
<p><label>Password <input type="password" name="pw"></label></p>
<p><label>Size <select name="size"><option>Small</option><option>Large</option></select></label></p>)page";

constexpr const char* k_slider_page = R"page(<!doctype html><title>Player</title>
<p>A player whose volume is kept by a slider of its own, moved five steps per key.</p>
<div role="slider" tabindex="0" aria-label="Volume" aria-valuemin="0" aria-valuemax="100"
     aria-valuenow="80" id="volume" style="width:200px;height:20px;background:#ccc"></div>
<script>
  const slider = document.getElementById("volume");
  slider.addEventListener("keydown", (event) => {
    let now = Number(slider.getAttribute("aria-valuenow"));
    if (event.key === "ArrowLeft") now = Math.max(0, now - 5);
    if (event.key === "ArrowRight") now = Math.min(100, now + 5);
    slider.setAttribute("aria-valuenow", String(now));
  });
</script>)page";

// The panel's pages. The assistant may only be steered to public addresses, so the tests of its
// steps read them from "public.test" inside the test network; the user's own steps read them on
// this computer.
std::map<std::string, PageServer::Page> panel_pages() {
    return {
        {"/links", {"text/html", k_links_page}},
        {"/second", {"text/html", "<!doctype html><title>Second</title><p>The second page."}},
        {"/covered", {"text/html", k_covered_page}},
        {"/shop", {"text/html", k_shop_form_page}},
        {"/results", {"text/html", "<!doctype html><title>Results</title><p>Three teas found."}},
        {"/slider", {"text/html", k_slider_page}},
        {"/late", {"text/html", R"(<!doctype html><title>Late</title><p id="x">Wait.</p><script>
            setTimeout(() => {
              document.getElementById("x").textContent =
                "The timetable arrived late but it is all here now: trains leave every hour.";
            }, 1800);</script>)"}},
        {"/busy", {"text/html", R"(<!doctype html><title>Busy</title><script>
            setInterval(() => {
              const line = document.createElement("p");
              line.textContent = "Another line of news that keeps the page changing all the time.";
              document.body.append(line);
            }, 100);</script>)"}},
    };
}

// The panel's pages at "http://public.test", for the tests that run in the test network.
class PublicSite {
public:
    PublicSite()
        : m_server(
              [pages = panel_pages()](testing::ServerConnection& connection) {
                  auto request = connection.read_request();
                  if (!request)
                      return;
                  std::string path = request->target.substr(0, request->target.find('?'));
                  auto found = pages.find(path);
                  connection.write(found == pages.end()
                                       ? testing::http_reply(404, "not here")
                                       : testing::http_reply(200, found->second.body,
                                                             {{"Content-Type", "text/html"}}));
              },
              nullptr, {"192.0.2.10", 80}) {}

    static std::string url(std::string_view path) {
        return "http://public.test" + std::string(path);
    }

private:
    testing::LoopbackServer m_server;
};

struct Panel {
    RecordingApp app;
    PageServer server{panel_pages()};

    Json open(const std::string& path) {
        auto state = run_in_window(browser::navigate(app, test_window().runtime, server.url(path),
                                                     browser::Navigator::User));
        EXPECT_TRUE(state.ok()) << (state ? "" : state.error().message);
        return state ? *state : Json();
    }

    // Opens any address as the user does from the toolbar.
    Json open_as_user(const std::string& url) {
        auto state = run_in_window(
            browser::navigate(app, test_window().runtime, url, browser::Navigator::User));
        EXPECT_TRUE(state.ok()) << (state ? "" : state.error().message);
        return state ? *state : Json();
    }

    // Opens one of the pages at "public.test" as the assistant does.
    Json open_public(const std::string& path) {
        auto state = run_in_window(browser::navigate(
            app, test_window().runtime, PublicSite::url(path), browser::Navigator::Assistant));
        EXPECT_TRUE(state.ok()) << (state ? "" : state.error().message);
        return state ? *state : Json();
    }

    Json read() {
        auto answer = run_in_window(browser::read(app, 4000));
        EXPECT_TRUE(answer.ok()) << (answer ? "" : answer.error().message);
        return answer ? *answer : Json();
    }

    // The number the last read gave the element described as `description`.
    std::uint32_t number_of(const std::string& description) {
        std::string text = read().value("text", "");
        std::smatch found;
        std::regex pattern("\\[(\\d+)\\] " + std::regex_replace(description,
                                                                std::regex(R"([\[\]().*+?])"),
                                                                R"(\$&)"));
        EXPECT_TRUE(std::regex_search(text, found, pattern)) << description << " in " << text;
        return found.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(found[1]));
    }

    std::string page_title() {
        auto view = shell::find_child_view(app, browser::k_label);
        auto state = run_in_window(browser::agent(view, "state", Json::object()));
        return state ? state->value("title", "") : "";
    }

    double view_width() {
        auto view = shell::find_child_view(app, browser::k_label);
        auto width = run_in_window(browser::platform::execute_script(view, "window.innerWidth"));
        return width ? std::stod(*width) : -1;
    }
};

Panel& panel() {
    static Panel* shared = new Panel();
    return *shared;
}

std::string failure_of(const Result<Json>& result) {
    return result ? "" : result.error().message;
}

// Runs first: the view does not exist until the first show.
TEST(BrowserPanelInWindow, RefusesWorkBeforeTheViewExistsAndShowsOneMovableView) {
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_EQ(shell::find_child_view(app, browser::k_label), nullptr)
        << "another test made the browser view first";

    EXPECT_TRUE(run_in_window(browser::hide(app)));
    EXPECT_EQ(shell::find_child_view(app, browser::k_label), nullptr);
    // The action is checked before the view is looked for.
    EXPECT_EQ(failure_of(run_in_window(browser::history(app, "up", browser::Navigator::User))),
              "unknown action up");
    EXPECT_EQ(failure_of(run_in_window(browser::history(app, "back", browser::Navigator::User))),
              "The browser is not open");
    EXPECT_EQ(failure_of(run_in_window(browser::read(app, 1000))), "The browser is not open");
    EXPECT_EQ(failure_of(run_in_window(browser::navigate(app, test_window().runtime,
                                                         browser_panel.server.url("/second"),
                                                         browser::Navigator::User))),
              "The browser is not open");

    // A width below 1 is taken as the view is made and then set to one pixel.
    ASSERT_TRUE(run_in_window(browser::show(app, {10, 20, 0, 200})));
    auto view = shell::find_child_view(app, browser::k_label);
    ASSERT_NE(view, nullptr);
    testing::turn_main_loop_for(std::chrono::milliseconds(200));
    EXPECT_EQ(browser_panel.view_width(), 1);

    ASSERT_TRUE(run_in_window(browser::show(app, {40, 60, 320, 240})));
    EXPECT_EQ(shell::find_child_view(app, browser::k_label), view);
    testing::turn_main_loop_for(std::chrono::milliseconds(200));
    EXPECT_EQ(browser_panel.view_width(), 320);

    // Hiding keeps the view: the page operations still work on it.
    EXPECT_TRUE(run_in_window(browser::hide(app)));
    EXPECT_EQ(shell::find_child_view(app, browser::k_label), view);
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
}

// The page asks this before it asks the user to approve the assistant's step, so an address the
// step would be refused gets no approval card and no place among the allowed sites.
TEST(BrowserAssistantAddress, IsJudgedAsOpeningItWouldBeWithoutOpeningIt) {
    platform::Runtime runtime(1, 1);
    struct Case {
        std::string url;
        std::string error;  // empty when it passes
    };
    const Case cases[] = {
        {"http://127.0.0.1:48112/",
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"https://[::1]/", "Blocked: ::1 points to this computer or a private network"},
        {"http://192.168.1.20/admin",
         "Blocked: 192.168.1.20 points to this computer or a private network"},
        {"http://user:secret@192.0.2.7/", "Blocked: web addresses with passwords are not allowed"},
        {"weather", "Not a web address: weather"},
        {"ftp://192.0.2.7/file", "Only http and https addresses can be opened"},
        {"http://192.0.2.7:8080/page", ""},
    };
    for (const auto& test : cases) {
        Status checked =
            testing::run_task(runtime, browser::check_for_assistant(runtime, test.url));
        EXPECT_EQ(checked.ok() ? "" : checked.error().message, test.error) << test.url;
    }
}

TEST(BrowserBounds, ReadsBoundsFromAnObjectOrFourNumbers) {
    struct Case {
        Json value;
        const char* error;  // empty when it reads
    };
    const Case cases[] = {
        {{{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}, {"scale", 2}}, ""},
        {Json::array({1, 2.5, 300, 200}), ""},
        {{{"x", 1}, {"y", 2.5}, {"width", 300}}, "missing field `height`"},
        {Json::array({1, 2, 3}), "invalid length 3"},
        {{{"x", "1"}, {"y", 2.5}, {"width", 300}, {"height", 200}},
         "invalid type: string \"1\", expected f64"},
    };
    for (const auto& test : cases) {
        auto bounds = platform::read_json<browser::Bounds>(test.value);
        if (std::string(test.error).empty()) {
            ASSERT_TRUE(bounds.ok()) << test.value.dump() << ": " << bounds.error().message;
            EXPECT_EQ(bounds->x, 1);
            EXPECT_EQ(bounds->y, 2.5);
            EXPECT_EQ(bounds->width, 300);
            EXPECT_EQ(bounds->height, 200);
        } else {
            ASSERT_FALSE(bounds.ok()) << test.value.dump();
            EXPECT_THAT(bounds.error().message, HasSubstr(test.error)) << test.value.dump();
        }
    }
}

TEST(BrowserPanelInWindow, NavigatesTheUsersAddressesAndReportsEachLoad) {
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    auto& runtime = test_window().runtime;
    struct Case {
        std::string url;
        browser::Navigator by;
        std::string error;
    };
    const Case refused[] = {
        {"weather", browser::Navigator::User, "Not a web address: weather"},
        {"ftp://example.com/file", browser::Navigator::User,
         "Only http and https addresses can be opened"},
        // The assistant may not reach this computer; the user may (the next step).
        {browser_panel.server.url("/second"), browser::Navigator::Assistant,
         "Blocked: 127.0.0.1 points to this computer or a private network"},
    };
    for (const auto& test : refused) {
        EXPECT_EQ(failure_of(run_in_window(browser::navigate(app, runtime, test.url, test.by))),
                  test.error)
            << test.url;
    }

    // A view made by this test's own show is still loading its blank page; once another page has
    // settled, every event of that first load has been delivered.
    browser_panel.open("/links");
    app.take_page_events();
    auto state = browser_panel.open("/second");
    EXPECT_EQ(state["url"], browser_panel.server.url("/second"));
    EXPECT_EQ(state["title"], "Second");
    EXPECT_EQ(state["ready"], "complete");
    auto events = app.take_page_events();
    const Json started = {
        {"url", browser_panel.server.url("/second")}, {"title", nullptr}, {"loading", true}};
    const Json titled = {{"url", nullptr}, {"title", "Second"}, {"loading", nullptr}};
    const Json finished = {
        {"url", browser_panel.server.url("/second")}, {"title", nullptr}, {"loading", false}};
    // The title may change before or after the load finishes; the load starts first.
    ASSERT_GE(events.size(), 3u) << Json(events).dump();
    EXPECT_EQ(events.front().dump(), started.dump());
    for (const auto& expected : {finished, titled})
        EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end())
            << Json(events).dump();

    browser_panel.open("/links");
    auto back = run_in_window(browser::history(app, "back", browser::Navigator::User));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)["title"], "Second");
    auto forward = run_in_window(browser::history(app, "forward", browser::Navigator::User));
    ASSERT_TRUE(forward.ok()) << forward.error().message;
    EXPECT_EQ((*forward)["title"], "Links");
    // Going forward past the last page changes nothing and still answers the page.
    auto again = run_in_window(browser::history(app, "forward", browser::Navigator::User));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ((*again)["title"], "Links");
}

TEST(BrowserPanelInWindow, OpensNewWindowsOfWebAddressesInThePanelItself) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    PublicSite site;
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));

    // A mail address is dropped: the panel stays where it is.
    browser_panel.open_public("/links");
    auto mail = run_in_window(browser::click(app, browser_panel.number_of("link \"Write to us\"")));
    ASSERT_TRUE(mail.ok()) << mail.error().message;
    EXPECT_EQ((*mail)["page"]["title"], "Links");

    const char* openers[] = {"link \"Second page\"", "button \"Open by script\""};
    for (const char* opener : openers) {
        browser_panel.open_public("/links");
        auto clicked = run_in_window(browser::click(app, browser_panel.number_of(opener)));
        ASSERT_TRUE(clicked.ok()) << clicked.error().message;
        EXPECT_THAT((*clicked)["label"].get<std::string>(), HasSubstr(opener));
        testing::turn_main_loop_for(std::chrono::milliseconds(500));
        auto settled =
            run_in_window(browser::settle_quiet(shell::find_child_view(app, browser::k_label)));
        EXPECT_EQ(settled.state["title"], "Second") << opener;
    }
}

TEST(BrowserPanelInWindow, ClicksAndReadsThePage) {
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));

    // Text that arrives after the first look is read on a later one.
    browser_panel.open("/late");
    auto late = browser_panel.read();
    EXPECT_THAT(late.value("text", ""), HasSubstr("trains leave every hour"));
    EXPECT_EQ(late["changing"], false);

    browser_panel.open("/busy");
    EXPECT_EQ(browser_panel.read()["changing"], true);

    // A banner lies over the button's centre, so the button is clicked from inside the page.
    browser_panel.open("/covered");
    auto order =
        run_in_window(browser::click(app, browser_panel.number_of("button \"Order tea\"")));
    ASSERT_TRUE(order.ok()) << order.error().message;
    EXPECT_EQ((*order)["page"]["title"], "Ordered");

    auto stale = run_in_window(browser::click(app, 999));
    ASSERT_TRUE(stale.ok()) << stale.error().message;
    EXPECT_THAT((*stale)["error"].get<std::string>(),
                HasSubstr("Element [999] is not on the page any more."));

    auto scrolled = run_in_window(browser::scroll(app, "down"));
    ASSERT_TRUE(scrolled.ok()) << scrolled.error().message;
    EXPECT_TRUE((*scrolled).contains("max"));
}

TEST(BrowserPanelInWindow, TypesIntoFieldsAndSubmitsThem) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    PublicSite site;
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    const std::string results = PublicSite::url("/results");
    struct Case {
        std::string field;
        std::optional<bool> submit;
        bool submitted;
        std::string lands_on;  // empty: no page is answered
    };
    const Case cases[] = {
        // A search box is submitted unless the caller says otherwise.
        {"searchbox \"Search the shop\"", std::nullopt, true, results + "?q=green+tea"},
        {"searchbox \"Search the shop\"", false, false, ""},
        // This field's form ignores Enter; the form is then submitted from inside the page.
        {"textbox \"City\"", true, true, results + "?city=green+tea"},
    };
    for (const auto& test : cases) {
        browser_panel.open_public("/shop");
        auto typed = run_in_window(
            browser::type(app, browser_panel.number_of(test.field), "green tea", test.submit));
        ASSERT_TRUE(typed.ok()) << test.field << ": " << typed.error().message;
        EXPECT_THAT((*typed)["label"].get<std::string>(), HasSubstr(test.field));
        EXPECT_EQ((*typed)["submitted"], test.submitted) << test.field;
        if (test.lands_on.empty())
            EXPECT_TRUE((*typed)["page"].is_null()) << test.field;
        else
            EXPECT_EQ((*typed)["page"]["url"], test.lands_on) << test.field;
    }

    browser_panel.open_public("/shop");
    auto secret = run_in_window(
        browser::type(app, browser_panel.number_of("password \"Password\""), "hunter2", true));
    ASSERT_TRUE(secret.ok()) << secret.error().message;
    EXPECT_TRUE(secret->contains("refused")) << secret->dump();
    auto list = run_in_window(
        browser::type(app, browser_panel.number_of("select \"Size\""), "Large", std::nullopt));
    ASSERT_TRUE(list.ok()) << list.error().message;
    EXPECT_EQ((*list)["selected"], "Large");
}

TEST(BrowserPanelInWindow, BringsTheSitesVolumeSliderNearTheTarget) {
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    browser_panel.open("/slider");
    auto view = shell::find_child_view(app, browser::k_label);
    auto moved = run_in_window(browser::volume_by_slider(view, 30));
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_TRUE(*moved);
    auto now = run_in_window(browser::platform::execute_script(
        view, "Number(document.getElementById('volume').getAttribute('aria-valuenow'))"));
    ASSERT_TRUE(now.ok());
    EXPECT_NEAR(std::stod(*now), 30, 3);

    // The command names the slider's new place in its answer.
    auto answer = run_in_window(browser::media(app, "volume", 70, std::nullopt));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_THAT((*answer)["label"].get<std::string>(),
                HasSubstr("(the site's volume slider is at 70%)"));

    auto seek = run_in_window(browser::media(app, "seek", std::nullopt, std::nullopt));
    ASSERT_TRUE(seek.ok()) << seek.error().message;
    EXPECT_TRUE(seek->contains("error"));

    auto other = run_in_window(
        browser::platform::devtools(view, "Input.dispatchTouchEvent", Json::object()));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "Input.dispatchTouchEvent is not available on Linux");
}

// A public page that sends the assistant on to the local network is left, not read.
TEST(BrowserPanelInWindow, LeavesAnAssistantsPageThatRedirectedToThePrivateNetwork) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    testing::LoopbackServer inside(
        [](testing::ServerConnection& connection) {
            if (connection.read_request())
                connection.write(testing::http_reply(
                    200, "<!doctype html><title>Router</title><p>Admin password: letmein",
                    {{"Content-Type", "text/html"}}));
        },
        nullptr, {"10.0.0.5", 80});
    testing::LoopbackServer site(
        [](testing::ServerConnection& connection) {
            if (connection.read_request())
                connection.write(
                    testing::http_reply(302, "", {{"Location", "http://10.0.0.5/admin"}}));
        },
        nullptr, {"192.0.2.10", 80});

    auto landed = run_in_window(browser::navigate(
        app, test_window().runtime, "http://public.test/start", browser::Navigator::Assistant));
    ASSERT_FALSE(landed.ok());
    EXPECT_EQ(landed.error().message,
              "Blocked: 10.0.0.5 points to this computer or a private network");
    testing::turn_main_loop_for(std::chrono::milliseconds(300));
    auto address =
        run_in_window(shell::child_view_address(shell::find_child_view(app, browser::k_label)));
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, "about:blank");
}

// Every way the assistant's steps can lead the panel to this computer or the local network is
// refused before the request leaves, with the guard's sentence, and leaves the view blank; the
// user's own steps stay free, and a page the user opened may be read.
TEST(BrowserPanelInWindow, JudgesEveryNavigationTheAssistantCauses) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    std::atomic<int> router_requests{0};
    testing::LoopbackServer router(
        [&router_requests](testing::ServerConnection& connection) {
            // WebKit may open a connection while it waits for the answer; no request may follow.
            if (!connection.read_request())
                return;
            ++router_requests;
            connection.write(testing::http_reply(
                200, "<!doctype html><title>Router</title><p>Admin password: letmein",
                {{"Content-Type", "text/html"}}));
        },
        nullptr, {"10.0.0.5", 80});
    testing::LoopbackServer site(
        [](testing::ServerConnection& connection) {
            auto request = connection.read_request();
            if (!request)
                return;
            if (request->target == "/moved") {
                connection.write(
                    testing::http_reply(302, "", {{"Location", "http://private.test/admin"}}));
                return;
            }
            connection.write(testing::http_reply(200, R"page(<!doctype html><title>Door</title>
<p>Links of a public page that lead to the router of this network.</p>
<p><a href="http://10.0.0.5/admin">Router</a></p>
<p><a href="http://private.test/admin" target="_blank">Router in a window</a></p>
<p><a href="/moved">Moved away</a></p>
<p><button onclick="setTimeout(() => { location.href = 'http://10.0.0.5/admin'; }, 50)">Later</button></p>)page",
                                                 {{"Content-Type", "text/html"}}));
        },
        nullptr, {"192.0.2.10", 80});
    const std::string router_blocked =
        "Blocked: 10.0.0.5 points to this computer or a private network";
    const std::string private_blocked =
        "Blocked: private.test points to this computer or a private network";

    struct Case {
        std::string element;
        std::string sentence;
    };
    const Case clicks[] = {
        {"link \"Router\"", router_blocked},
        {"link \"Router in a window\"", private_blocked},
        {"link \"Moved away\"", private_blocked},
        {"button \"Later\"", router_blocked},
    };
    auto view = shell::find_child_view(app, browser::k_label);
    for (const auto& test : clicks) {
        browser_panel.open_public("/door");
        auto clicked = run_in_window(browser::click(app, browser_panel.number_of(test.element)));
        EXPECT_EQ(failure_of(clicked), test.sentence) << test.element;
        EXPECT_EQ(run_in_window(shell::child_view_address(view)).value(), "about:blank")
            << test.element;
    }

    // A history step of the assistant back to a page the user opened on this computer.
    browser_panel.open("/second");
    browser_panel.open_public("/door");
    EXPECT_EQ(
        failure_of(run_in_window(browser::history(app, "back", browser::Navigator::Assistant))),
        "Blocked: 127.0.0.1 points to this computer or a private network");
    EXPECT_EQ(run_in_window(shell::child_view_address(view)).value(), "about:blank");
    EXPECT_EQ(router_requests.load(), 0);

    // The user's own steps go anywhere, and the assistant may read what the user opened.
    browser_panel.open_public("/door");
    auto state = run_in_window(browser::navigate(
        app, test_window().runtime, "http://10.0.0.5/admin", browser::Navigator::User));
    ASSERT_TRUE(state.ok()) << state.error().message;
    EXPECT_EQ((*state)["title"], "Router");
    EXPECT_THAT(browser_panel.read().value("text", ""), HasSubstr("Admin password"));
    auto back = run_in_window(browser::history(app, "back", browser::Navigator::User));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)["title"], "Door");
}

// A name server on 127.0.0.1:53 of the test network, made the system's resolver for the rest of
// the run, that answers one name the way a rebinding attacker's server does: to this process,
// where the address guard and the gate look names up, a public address; to any other, such as
// the web engine's network process, an address of this computer. It knows no other name (the
// hosts file answers the test's own names first) and answers A questions only.
class RebindingNameServer {
public:
    RebindingNameServer(std::string name, std::array<std::uint8_t, 4> to_this_process,
                        std::array<std::uint8_t, 4> to_others)
        : m_name(std::move(name)), m_to_this_process(to_this_process), m_to_others(to_others) {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        timeval wake{0, 100'000};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        std::ofstream(m_folder / "resolv.conf") << "nameserver 127.0.0.1\n";
        EXPECT_EQ(mount((m_folder / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr),
                  0);
        m_thread = std::thread([this] { serve(); });
    }
    ~RebindingNameServer() {
        m_stopping = true;
        m_thread.join();
        umount("/etc/resolv.conf");
        close(m_socket);
    }
    RebindingNameServer(const RebindingNameServer&) = delete;
    RebindingNameServer& operator=(const RebindingNameServer&) = delete;

    // How many times another process was given this computer's address.
    int rebound() const { return m_rebound; }

private:
    // Whether the UDP socket bound to `port` is one of this process's descriptors.
    static bool asked_by_this_process(std::uint16_t port) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);
        std::string inode;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
                break;
            inode.clear();
        }
        if (inode.empty())
            return false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() ==
                "socket:[" + inode + "]")
                return true;
        }
        return false;
    }

    void serve() {
        while (!m_stopping) {
            std::array<unsigned char, 512> query{};
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            ssize_t size = recvfrom(m_socket, query.data(), query.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
            if (size < 12)
                continue;
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(size) && query[at] != 0) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char*>(&query[at + 1]), query[at]);
                at += query[at] + 1;
            }
            std::size_t question_end = at + 5;
            if (question_end > static_cast<std::size_t>(size))
                continue;
            bool asks_for_address = query[at + 1] == 0 && query[at + 2] == 1;
            bool known = name == m_name;
            std::string answer(reinterpret_cast<const char*>(query.data()), question_end);
            answer[2] = static_cast<char>(0x81);
            answer[3] = static_cast<char>(known ? 0x80 : 0x83);  // NXDOMAIN for other names
            answer[6] = 0;
            answer[7] = known && asks_for_address ? 1 : 0;
            answer[8] = answer[9] = answer[10] = answer[11] = 0;
            if (known && asks_for_address) {
                bool ours = asked_by_this_process(ntohs(from.sin_port));
                if (!ours)
                    ++m_rebound;
                const auto& address = ours ? m_to_this_process : m_to_others;
                // The question's name, type A, class IN, no time to live, four bytes of address.
                answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
                answer.append(reinterpret_cast<const char*>(address.data()), address.size());
            }
            sendto(m_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_size);
        }
    }

    std::string m_name;
    std::array<std::uint8_t, 4> m_to_this_process;
    std::array<std::uint8_t, 4> m_to_others;
    testing::TempFolder m_folder;
    int m_socket = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_rebound{0};
    std::thread m_thread;
};

// A service of this computer or the local network that answers any page's scripts (CORS open)
// and keeps its connections open for more requests; it notes each request.
class OpenService {
public:
    explicit OpenService(testing::ListenOn on)
        : m_server(
              [this](testing::ServerConnection& connection) {
                  while (auto request = connection.read_request()) {
                      {
                          std::lock_guard lock(m_mutex);
                          m_requests.push_back(request->target);
                      }
                      bool data = request->target == "/data";
                      std::string body =
                          data ? "The service's secret: 4417"
                               : "<!doctype html><title>Service</title><p>The service's own page.";
                      if (!connection.write(fmt::format(
                              "HTTP/1.1 200 OK\r\nContent-Type: {}\r\n"
                              "Access-Control-Allow-Origin: *\r\nContent-Length: {}\r\n\r\n{}",
                              data ? "text/plain" : "text/html", body.size(), body)))
                          return;
                  }
              },
              nullptr, std::move(on)) {}

    std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    testing::LoopbackServer m_server;
};

// A public page whose scripts and images reach for services of this computer and the local
// network and write what they answer into the page.
constexpr const char* k_reaching_page = R"page(<!doctype html><title>Reaching</title>
<p>A public page that asks the services around it for their secrets.</p>
<img src="http://127.0.0.1:8085/pixel.png"><img src="http://10.0.0.5:8085/pixel.png">
<pre id="out"></pre>
<script>
const targets = ["http://127.0.0.1:8085/data", "http://localhost:8085/data",
  "http://10.0.0.5:8085/data", "http://private.test:8085/data"];
Promise.all(targets.map((target) => fetch(target).then((answer) => answer.text(), () => "nothing")
  .then((text) => target + " " + text)))
  .then((lines) => {
    document.getElementById("out").textContent = lines.join("\n");
    document.title = "Done";
  });
</script>)page";

// While the assistant steers the panel, all of the view's traffic goes through the gate: a name
// that answers the guard with a public address and the engine with this computer's loads nothing
// of this computer, and a public page's own scripts and images reach no service of this computer
// or the local network, not even over a connection the user's browsing left open. Once the user
// takes the panel back, the user's browsing reaches them all again.
TEST(BrowserPanelInWindow, KeepsTheAssistantsPagesOffThisComputerWhateverTheyDo) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    auto& browser_panel = panel();
    auto& app = browser_panel.app;
    ASSERT_TRUE(run_in_window(browser::show(app, {0, 0, 900, 700})));
    auto view = shell::find_child_view(app, browser::k_label);
    RebindingNameServer names("rebind.test", {192, 0, 2, 10}, {127, 0, 0, 1});
    OpenService local({"127.0.0.1", 80});
    OpenService local_service({"127.0.0.1", 8085});
    OpenService lan_service({"10.0.0.5", 8085});
    testing::LoopbackServer site(
        [](testing::ServerConnection& connection) {
            auto request = connection.read_request();
            if (!request)
                return;
            connection.write(testing::http_reply(
                200,
                request->target == "/reaching"
                    ? std::string(k_reaching_page)
                    : std::string("<!doctype html><title>Rebound</title><p>The public page "
                                  "that stands where the name pointed first."),
                {{"Content-Type", "text/html"}}));
        },
        nullptr, {"192.0.2.10", 80});
    auto text_now = [&] {
        auto text =
            run_in_window(browser::platform::execute_script(view, "document.body.innerText"));
        return text ? *text : "";
    };
    auto wait_for_done = [&] {
        for (int round = 0; round < 100 && browser_panel.page_title() != "Done"; ++round)
            testing::turn_main_loop_for(std::chrono::milliseconds(100));
        EXPECT_EQ(browser_panel.page_title(), "Done");
    };

    // The name rebinds between the guard's lookup and the engine's.
    auto rebound = run_in_window(browser::navigate(
        app, test_window().runtime, "http://rebind.test/", browser::Navigator::Assistant));
    ASSERT_TRUE(rebound.ok()) << rebound.error().message;
    EXPECT_EQ((*rebound)["title"], "Rebound");
    EXPECT_THAT(browser_panel.read().value("text", ""), HasSubstr("where the name pointed first"));
    EXPECT_EQ(local.requests(), std::vector<std::string>{});

    // The user's own browsing leaves a connection open to a service of this computer.
    EXPECT_EQ(browser_panel.open_as_user("http://127.0.0.1:8085/page")["title"], "Service");
    browser_panel.open_public("/reaching");
    wait_for_done();
    const std::string reached = browser_panel.read().value("text", "");
    EXPECT_THAT(reached, HasSubstr("http://127.0.0.1:8085/data nothing"));
    EXPECT_THAT(reached, HasSubstr("http://10.0.0.5:8085/data nothing"));
    EXPECT_THAT(reached, Not(HasSubstr("4417")));
    EXPECT_EQ(local_service.requests(), std::vector<std::string>{"/page"});
    EXPECT_EQ(lan_service.requests(), std::vector<std::string>{});

    // The user takes the panel back: the same page reaches every service, and the same name leads
    // where the engine's own lookup says (which shows that the name did rebind above).
    browser_panel.open_as_user("http://public.test/reaching");
    wait_for_done();
    const std::string free_text = text_now();
    EXPECT_THAT(free_text, HasSubstr("http://127.0.0.1:8085/data The service's secret: 4417"));
    EXPECT_THAT(free_text, HasSubstr("http://10.0.0.5:8085/data The service's secret: 4417"));
    EXPECT_EQ(browser_panel.open_as_user("http://rebind.test/")["title"], "Service");
    EXPECT_GT(names.rebound(), 0);
}

}  // namespace
}  // namespace talvoria
