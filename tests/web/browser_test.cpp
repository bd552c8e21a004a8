#include "web/browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>

#include "platform/runtime.hpp"
#include "support/loopback_http.hpp"
#include "support/net_namespace.hpp"
#include "support/test_window.hpp"

namespace talvoria {
namespace {

using browser::Json;
using ::testing::HasSubstr;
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

}  // namespace
}  // namespace talvoria
