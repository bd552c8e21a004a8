/*
 * Drives child views in a test window and checks their isolation, placement, reports and control
 * over navigation. Work on a view is a task passed to run_in_window; what the page sees is read by
 * running scripts in it and comparing their JSON text. Pages load in their own time, so the tests
 * turn the main loop and ask again until a value appears. Pages come from loopback servers, and
 * each view has its own label and data folder because the tests use the same window.
 */
#include "shell/child_views.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/headless_app.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "support/test_window.hpp"
#include "web/page_agent.hpp"

namespace talvoria {
namespace {

using shell::ChildPlacement;
using shell::ChildViewOptions;
using shell::ChildViewPointer;
using testing::PageServer;
using testing::run_in_window;
using testing::test_window;

// Runs an expression in the view and answers its JSON text, or the failure's sentence.
std::string evaluate(const ChildViewPointer& view, std::string script) {
    // A string comes back with its JSON quotes, hence expected values such as "\"refused\"". The
    // prefix "failed: " is not JSON, so a failure cannot pass for a value and shows up in the
    // assertion's output.
    auto answer = run_in_window(browser::platform::execute_script(view, std::move(script)));
    return answer ? *answer : "failed: " + answer.error().message;
}

// Turns the main loop until the expression answers `expected` or five seconds have passed;
// answers the last value seen.
std::string wait_for_value(const ChildViewPointer& view, const std::string& script,
                           const std::string& expected) {
    std::string seen;
    // Up to 100 rounds with 50 ms of main loop each. The value is asked for before the first wait,
    // so one that is ready costs no delay, and a script that fails while the page is still loading
    // is simply tried again.
    for (int round = 0; round < 100; ++round) {
        seen = evaluate(view, script);
        if (seen == expected)
            break;
        testing::turn_main_loop_for(std::chrono::milliseconds(50));
    }
    return seen;
}

ChildViewPointer make_view(ChildViewOptions options) {
    // A failed expectation in a helper does not end the test, so null is returned and the callers
    // assert on it before using the view.
    auto made = run_in_window(shell::create_child_view(*test_window().shell, std::move(options)));
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    return made ? *made : nullptr;
}

ChildViewOptions view_options(std::string label, std::string address, std::string folder) {
    ChildViewOptions options;
    options.label = std::move(label);
    options.address = std::move(address);
    // A name below the application's data folder, not a full path: "isolation-a" ends up as
    // "data/isolation-a" under the window's root.
    options.data_folder = std::move(folder);
    // The placement test counts on this width and height.
    options.bounds = {10, 20, 300, 200};
    return options;
}

TEST(ChildViews, WithoutAWindowNoneCanBeMade) {
    testing::TempFolder root;
    shell::HeadlessApp app(root.path());
    platform::Runtime runtime(1, 1);
    // There is no window whose loop could run the task, so a runtime of its own does. The failed
    // attempt must leave nothing registered under the label.
    auto made = testing::run_task(
        runtime, shell::create_child_view(app, view_options("browser", "about:blank", "browser")));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "The main window is missing");
    EXPECT_EQ(shell::find_child_view(app, "browser"), nullptr);
}

// A page in a child view reaches no command, no page of the application and no page library,
// and its cookies stay in its own folder.
TEST(ChildViewsInWindow, ChildPagesAreCutOffFromTheApplication) {
    // The probe page tries a command call and a load of the application's page, and notes for each
    // whether it was answered or refused. It also sets a cookie that the second view must not see.
    PageServer server({{"/plain", {"text/html", "<p>plain"}},
                       {"/probe", {"text/html", R"(<!doctype html><title>probe</title><script>
        window.probes = {};
        fetch("ipc://localhost/child_probe", {method: "POST", body: "{}"})
          .then(() => { window.probes.ipc = "answered"; }, () => { window.probes.ipc = "refused"; });
        fetch("app://localhost/index.html")
          .then(() => { window.probes.app = "answered"; }, () => { window.probes.app = "refused"; });
        document.cookie = "kept=1; max-age=3600";
        </script>)"}}});
    auto view = make_view(view_options("isolation-a", server.url("/probe"), "isolation-a"));
    ASSERT_NE(view, nullptr);

    // The part before "&&" covers asking before the page's script has run, when window.probes does
    // not exist yet.
    EXPECT_EQ(wait_for_value(view, "window.probes && window.probes.ipc", "\"refused\""),
              "\"refused\"");
    EXPECT_EQ(wait_for_value(view, "window.probes.app", "\"refused\""), "\"refused\"");
    // Neither the application's bridge nor the object through which WebKit pages post messages to
    // their host may be visible to the page.
    EXPECT_EQ(evaluate(view, "typeof window.__talvoriaIpc + ' ' + typeof window.webkit"),
              "\"undefined undefined\"");
    EXPECT_EQ(evaluate(view, "document.cookie"), "\"kept=1\"");
    // That the page saw a refusal is only half of it: the call must not appear among the window's
    // commands either.
    for (const auto& name : test_window().commands())
        EXPECT_NE(name, "child_probe");

    // Loading the application's own page in the view finds nothing there.
    ASSERT_TRUE(run_in_window(shell::navigate_child_view(view, "app://localhost/index.html")));
    // A refused load gives no change to wait for, so the page gets a fixed half second in which it
    // could appear.
    testing::turn_main_loop_for(std::chrono::milliseconds(500));
    EXPECT_EQ(evaluate(view, "document.getElementById('root') === null"), "true");

    // Another kind of view on the same site has cookies of its own.
    auto other = make_view(view_options("isolation-b", server.url("/plain"), "isolation-b"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(wait_for_value(other, "document.readyState", "\"complete\""), "\"complete\"");
    // Both views visit the same host, so a shared cookie store would show "kept=1" here.
    EXPECT_EQ(evaluate(other, "document.cookie"), "\"\"");

    EXPECT_TRUE(std::filesystem::is_directory(test_window().root / "data" / "isolation-a"));
    EXPECT_TRUE(std::filesystem::is_directory(test_window().root / "data" / "isolation-b"));
    ASSERT_TRUE(run_in_window(shell::close_child_view(view)));
    ASSERT_TRUE(run_in_window(shell::close_child_view(other)));
    EXPECT_EQ(shell::find_child_view(*test_window().shell, "isolation-a"), nullptr);
    // The pointer is still held after the close, but using it must give an error.
    EXPECT_FALSE(run_in_window(shell::show_child_view(view)).ok());
}

// A view over the page takes the size it is given and renders once shown; a hidden view in the
// off-screen window renders frames at full rate.
TEST(ChildViewsInWindow, PlacesViewsOverThePageAndOffScreen) {
    // The page counts its own animation frames, which gives a measure of how often the view really
    // draws.
    PageServer server({{"/frames", {"text/html", R"(<!doctype html><script>
        window.frames_seen = 0;
        const tick = () => { window.frames_seen += 1; requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
        </script>)"}}});
    auto panel = make_view(view_options("panel", server.url("/frames"), "panel"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(run_in_window(shell::show_child_view(panel)));
    EXPECT_EQ(wait_for_value(panel, "[innerWidth, innerHeight]", "[300,200]"), "[300,200]");
    ASSERT_TRUE(run_in_window(shell::resize_child_view(panel, 420, 240)));
    // The move comes after the resize and must leave the size at 420 by 240.
    ASSERT_TRUE(run_in_window(shell::move_child_view(panel, 50, 60)));
    EXPECT_EQ(wait_for_value(panel, "[innerWidth, innerHeight]", "[420,240]"), "[420,240]");
    EXPECT_EQ(evaluate(panel, "document.visibilityState"), "\"visible\"");
    ASSERT_TRUE(run_in_window(shell::hide_child_view(panel)));
    EXPECT_EQ(wait_for_value(panel, "document.visibilityState", "\"hidden\""), "\"hidden\"");

    // No show_child_view follows for this view: its off-screen placement alone must be enough to
    // make it draw.
    auto options = view_options("hidden-frames", server.url("/frames"), "hidden");
    options.placement = ChildPlacement::Offscreen;
    options.bounds = {0, 0, 1280, 900};
    auto hidden = make_view(std::move(options));
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(wait_for_value(hidden, "[innerWidth, innerHeight]", "[1280,900]"), "[1280,900]");
    // Until the page's script has run there is no counter, and the first reading would not be a
    // number.
    EXPECT_EQ(wait_for_value(hidden, "typeof window.frames_seen", "\"number\""), "\"number\"");
    auto before = evaluate(hidden, "window.frames_seen");
    testing::turn_main_loop_for(std::chrono::milliseconds(2000));
    auto after = evaluate(hidden, "window.frames_seen");
    // evaluate may have answered a failure's sentence, on which std::stoi would throw; checking
    // the first character fails the test with both texts instead.
    ASSERT_TRUE(std::isdigit(before[0]) && std::isdigit(after[0])) << before << " " << after;
    // A throttled view draws about one frame in two seconds; a busy machine still draws dozens.
    EXPECT_GT(std::stoi(after) - std::stoi(before), 4);

    ASSERT_TRUE(run_in_window(shell::close_child_view(panel)));
    ASSERT_TRUE(run_in_window(shell::close_child_view(hidden)));
}

// The handlers see what the page does: loads, titles, refused navigations and new windows.
TEST(ChildViewsInWindow, ReportsLoadsTitlesAndWindowRequests) {
    PageServer server({{"/first", {"text/html", "<title>First</title><p>one"}},
                       {"/second", {"text/html", R"(<title>Second</title><script>
                            window.open("https://example.test/elsewhere");
                            location.href = "data:text/html,refused";
                            </script>)"}}});
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> entries;
        void add(std::string entry) {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(entry));
        }
        bool has(const std::string& entry) {
            std::lock_guard lock(mutex);
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        }
    };
    // The handlers share ownership, so the record stays alive for as long as the view keeps any of
    // them.
    auto seen = std::make_shared<Seen>();
    auto options = view_options("handlers", server.url("/first"), "handlers");
    // Lets two schemes through. The "data:" address that "/second" jumps to is refused, which is
    // why the view still reports "/second" at the end. An "https:" address does not start with
    // "http:" and would be refused too.
    options.allow_navigation = [](std::string_view address) {
        return address.starts_with("http:") || address.starts_with("about:");
    };
    options.on_new_window = [seen](std::string address) { seen->add("window " + address); };
    options.on_load = [seen](std::string address, shell::LoadPhase phase) {
        seen->add((phase == shell::LoadPhase::Started ? "start " : "finish ") + address);
    };
    options.on_title = [seen](std::string title) { seen->add("title " + title); };
    // Records the document's state at the moment the script runs. "loading" proves that it ran
    // before the page was fully parsed.
    options.document_start_scripts = {"window.started_early = document.readyState;"};
    auto view = make_view(std::move(options));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(wait_for_value(view, "document.title", "\"First\""), "\"First\"");
    EXPECT_EQ(evaluate(view, "window.started_early"), "\"loading\"");
    ASSERT_TRUE(run_in_window(shell::navigate_child_view(view, server.url("/second"))));
    EXPECT_EQ(wait_for_value(view, "document.title", "\"Second\""), "\"Second\"");
    // The title can be seen before the script after it has opened its window and tried to leave,
    // so those reports get a little more time.
    testing::turn_main_loop_for(std::chrono::milliseconds(300));

    EXPECT_TRUE(seen->has("start " + server.url("/first")));
    EXPECT_TRUE(seen->has("finish " + server.url("/first")));
    EXPECT_TRUE(seen->has("title First"));
    EXPECT_TRUE(seen->has("window https://example.test/elsewhere"));
    auto address = run_in_window(shell::child_view_address(view));
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, server.url("/second"));
    ASSERT_TRUE(run_in_window(shell::close_child_view(view)));
}

// Lets every address through but those holding "/secret", answering from a thread of its own
// a little later, as a judge that looks names up does.
class SlowJudge final : public shell::NavigationJudge {
public:
    ~SlowJudge() override {
        // Destroying a std::thread that has not been joined ends the program, and an answer may
        // still be on its way.
        for (auto& answering : m_answering)
            answering.join();
    }

    void judge(std::string address, std::function<void(bool)> decide) override {
        // The verdict is settled before the thread starts. The thread holds its own copy and the
        // callback, so it touches no member and needs no lock.
        bool allowed = address.find("/secret") == std::string::npos;
        {
            std::lock_guard lock(m_mutex);
            m_judged.push_back(address);
        }
        m_answering.emplace_back([allowed, decide = std::move(decide)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            decide(allowed);
        });
    }

    std::vector<std::string> judged() {
        std::lock_guard lock(m_mutex);
        return m_judged;
    }

private:
    std::mutex m_mutex;
    // Addresses in the order they were asked about, refused ones included; guarded by m_mutex.
    std::vector<std::string> m_judged;
    std::vector<std::thread> m_answering;  // main thread only
};

// A judged view loads nothing its judge refuses, a link's target or a server's redirect alike, and
// each load is reported under the address it loads, also when the view is sent on at once.
TEST(ChildViewsInWindow, HoldsEachNavigationUntilItsJudgeAnswers) {
    // Holds the targets that reached the server, while the judge keeps the addresses it was asked
    // about. Comparing the two shows that a refused address was judged but not requested. The
    // server's handler writes here while the test reads, hence the lock.
    auto asked = std::make_shared<std::vector<std::string>>();
    auto asked_mutex = std::make_shared<std::mutex>();
    testing::LoopbackServer server([asked, asked_mutex](testing::ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        {
            std::lock_guard lock(*asked_mutex);
            asked->push_back(request->target);
        }
        // Leads to "/secret" by redirect; the page sent for other targets leads there by link.
        if (request->target == "/moved")
            connection.write(testing::http_reply(302, "", {{"Location", "/secret"}}));
        else
            connection.write(testing::http_reply(
                200, "<!doctype html><title>Start</title><a id=go href=/secret>secret</a>",
                {{"Content-Type", "text/html"}}));
    });
    auto judge = std::make_shared<SlowJudge>();
    auto loads = std::make_shared<std::vector<std::string>>();
    auto options = view_options("judged", "about:blank", "judged");
    options.judge = judge;
    options.on_load = [loads](std::string address, shell::LoadPhase phase) {
        loads->push_back((phase == shell::LoadPhase::Started ? "start " : "finish ") + address);
    };
    auto view = make_view(std::move(options));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(run_in_window(shell::navigate_child_view(view, server.url("/start"))));
    EXPECT_EQ(wait_for_value(view, "document.title", "\"Start\""), "\"Start\"");
    // The view is sent on right after it is made, so the blank page's reports could mix with those
    // of "/start". The exact list shows that each load keeps its own address and that both finish.
    EXPECT_EQ(*loads, (std::vector<std::string>{"start about:blank", "finish about:blank",
                                                "start " + server.url("/start"),
                                                "finish " + server.url("/start")}));

    // The click asks for "/secret", whose verdict takes 100 ms, and the next line sends the view
    // to "/moved" without waiting for it, so the second navigation may begin while the first is
    // undecided.
    evaluate(view, "document.getElementById('go').click()");
    ASSERT_TRUE(run_in_window(shell::navigate_child_view(view, server.url("/moved"))));
    // "/moved" needs two verdicts in turn, 100 ms for itself and 100 ms for its redirect; 800 ms
    // leaves room for both and for the click's.
    testing::turn_main_loop_for(std::chrono::milliseconds(800));
    // Neither navigation produced a page, so the view still stands on the first one.
    EXPECT_EQ(evaluate(view, "location.href"), "\"" + server.url("/start") + "\"");
    {
        std::lock_guard lock(*asked_mutex);
        EXPECT_EQ(*asked, (std::vector<std::string>{"/start", "/moved"}));
    }
    auto judged = judge->judged();
    // One question comes from the link and one from the redirect, though the server saw no request
    // for "/secret".
    EXPECT_EQ(std::count(judged.begin(), judged.end(), server.url("/secret")), 2) << judged.size();
    ASSERT_TRUE(run_in_window(shell::close_child_view(view)));
}

}  // namespace
}  // namespace talvoria
