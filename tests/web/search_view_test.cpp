/*
 * Drives the page-reading commands through the app's search view in a test window, against small
 * HTTP servers on public, loopback and private addresses. The public servers hand out prepared
 * pages and log each request path, while the others count connections that must not arrive. Reads
 * add their outcomes to the same log, so a test can check both what a read returned and in which
 * order loads and answers happened. The first test covers reading and refusing addresses; the
 * second covers result lists, two reads competing for the view, and stopping. In both, the log
 * must be created before the servers that write to it.
 */
#include "web/search_view_commands.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/clock.hpp"
#include "support/loopback_http.hpp"
#include "support/net_namespace.hpp"
#include "support/test_window.hpp"
#include "web/page_agent.hpp"

namespace talvoria::search_view_tests {
namespace {

using browser::Json;
using ::testing::HasSubstr;
using testing::run_in_window;
using testing::test_window;

// A long paragraph that a page adds only once it has been scrolled.
constexpr const char* k_lazy_page = R"(<!doctype html><title>Lazy</title>
<p>Top of the page.</p><div style="height:3000px"></div><div id="more"></div>
<script>
addEventListener("scroll", () => {
  if (document.getElementById("more").textContent) return;
  document.getElementById("more").textContent =
    "The lazy paragraph arrived. ".repeat(20);
});
</script>)";

// Subresources aimed at this computer and at the private network; requests that the view's own
// rules must stop before they reach the gate (a fetch that the gate refuses still gets its answer,
// one that the rules block fails); a new window and a data: address that the view must refuse.
constexpr const char* k_probe_page = R"(<!doctype html><title>Probe</title>
<p>A page with plenty of text so that one reading is enough for it, repeated here to pass the
two hundred characters that count as a page worth reading, and then a little more text.</p>
<img src="http://127.0.0.1:8080/hit.png"><img src="http://10.0.0.5:8080/hit.png">
<img src="http://user@public.test/with-user.png"><pre id="out"></pre>
<script>fetch("http://127.0.0.1:8080/hit").catch(() => {});
fetch("http://10.0.0.5:8080/hit").catch(() => {});
location.href = "data:text/html,<p>moved</p>";
const opened = window.open("http://public.test/opened");
const targets = ["localhost:8080", "a.localhost:8080", "127.0.0.1:8080", "0.0.0.0:8080",
  "[::1]:8080", "[::]:8080", "[::ffff:127.0.0.1]:8080", "2130706433:8080", "10.0.0.5:8080"];
Promise.all(targets.map((target) => fetch("http://" + target + "/", { mode: "no-cors" })
  .then(() => "answered", () => "blocked").then((outcome) => target + " " + outcome)))
  .then((lines) => document.getElementById("out").textContent =
    ["window " + (opened ? "opened" : "refused"), ...lines].join("\n"));
</script>)";

// Leaves for the private network once it has loaded.
constexpr const char* k_leaving_page = R"(<!doctype html><title>Leaving</title><p>Bye.</p>
<script>addEventListener("load", () => setTimeout(() => location = "http://private.test:8080/", 100));
</script>)";

// What the stand-in sites were asked for and what the test saw happen, in the order it happened.
struct EventLog {
    // Guards events, because server handlers append while a test may be adding or looking.
    std::mutex mutex;
    std::vector<std::string> events;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can search it without holding up writers.
    // Indexes are comparable only within one copy.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Matches whole entries: counting "/one" leaves out "one read".
    int count(std::string_view event) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// Serves fixed pages by exact request path and logs what it was asked for. The handler captures
// this, so a Site has to stay where it was built, and the log it refers to must outlive it.
struct Site {
    std::map<std::string, std::string> pages;
    EventLog& log;
    // Set: the next request for "/scrolled" stops the reading commands.
    std::atomic<bool> stop_when_scrolled{false};
    // Declared last on purpose: members are initialised in this order, so pages, log and the stop
    // flag exist before a connection can be handled, and the server is destroyed before they are.
    testing::LoopbackServer server;

    Site(std::map<std::string, std::string> served, testing::ListenOn on, EventLog& events)
        : pages(std::move(served)),
          log(events),
          server(
              [this](testing::ServerConnection& connection) {
                  // A connection without a readable request is dropped unlogged, so the log holds
                  // only real requests.
                  auto request = connection.read_request();
                  if (!request)
                      return;
                  // Logged before the reply goes out, so a page's path always stands ahead of the
                  // outcome of the read that waited for it.
                  log.add(request->target);
                  // The path is tested first, so other requests leave the flag alone. The exchange
                  // reads and clears it in one step, so a burst of scroll requests sends a single
                  // stop.
                  if (request->target == "/scrolled" && stop_when_scrolled.exchange(false))
                      commands::search_view::rendered_page_stop();
                  // A public address that leads to this computer only by redirect, so the first
                  // address passes and the refusal has to come at the second.
                  if (request->target == "/to-this-computer") {
                      connection.write(testing::http_reply(
                          302, "", {{"Location", "http://127.0.0.1:8080/admin"}}));
                      return;
                  }
                  auto found = pages.find(request->target);
                  // Unserved paths, such as the posts to "/scrolled", get a 404 but have already
                  // been logged.
                  connection.write(found == pages.end()
                                       ? testing::http_reply(404, "not here")
                                       : testing::http_reply(200, found->second,
                                                             {{"Content-Type", "text/html"}}));
              },
              nullptr, on) {}
};

// Counts every connection it is offered, which must stay at none.
struct Trap {
    // Raised before the request is read, so even a connection that sends nothing counts.
    std::atomic<int> hits{0};
    testing::LoopbackServer server;

    explicit Trap(testing::ListenOn on)
        : server(
              [this](testing::ServerConnection& connection) {
                  ++hits;
                  if (connection.read_request())
                      connection.write(testing::http_reply(200, "reached"));
              },
              nullptr, on) {}
};

TEST(SearchViewInWindow, ReadsPublicPagesAndNothingLocal) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    EventLog log;
    Site site({{"/lazy", k_lazy_page}, {"/probe", k_probe_page}, {"/leave", k_leaving_page}},
              {"192.0.2.10", 80}, log);
    // Both traps listen on port 8080, the port the probe page and the refused addresses aim at, so
    // a request that slipped through would be counted.
    Trap local({"127.0.0.1", 8080});
    Trap lan({"10.0.0.5", 8080});
    auto& app = *test_window().shell;
    browser::SearchLock lock;

    auto lazy = run_in_window(
        commands::search_view::rendered_page(app, lock, "http://public.test/lazy", 20'000));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message;
    // The paragraph is written by the page's scroll handler, so finding it shows that the read
    // scrolled and took the text afterwards.
    EXPECT_THAT((*lazy).value("text", ""), HasSubstr("The lazy paragraph arrived."));
    EXPECT_EQ((*lazy).value("url", ""), "http://public.test/lazy");

    auto probe = run_in_window(
        commands::search_view::rendered_page(app, lock, "http://public.test/probe", 20'000));
    ASSERT_TRUE(probe.ok()) << probe.error().message;
    // The page's script tries to move to a data: address; the unchanged address shows that the
    // move did not happen.
    EXPECT_EQ((*probe).value("url", ""), "http://public.test/probe");
    EXPECT_EQ(local.hits.load(), 0);
    EXPECT_EQ(lan.hits.load(), 0);
    const std::string probed = (*probe).value("text", "");
    for (std::string_view line :
         {"window refused", "localhost:8080 blocked", "a.localhost:8080 blocked",
          "127.0.0.1:8080 blocked", "0.0.0.0:8080 blocked", "[::1]:8080 blocked",
          "[::]:8080 blocked", "[::ffff:127.0.0.1]:8080 blocked", "2130706433:8080 blocked",
          "10.0.0.5:8080 answered"})
        EXPECT_THAT(probed, HasSubstr(line));
    // Both addresses name the public site, which logs even paths it does not serve, so zero means
    // no request arrived.
    EXPECT_EQ(log.count("/with-user.png"), 0);
    EXPECT_EQ(log.count("/opened"), 0);

    auto view = shell::find_child_view(app, browser::k_search_label);
    ASSERT_NE(view, nullptr);
    struct Case {
        std::string url;
        std::string sentence;
    };
    // The first two cases start at an allowed address and are refused on the way, so their
    // sentences name the host they were heading for, not the one asked for. The rest are refused
    // for the address itself.
    const Case refused[] = {
        {"http://public.test/leave",
         "Blocked: private.test points to this computer or a private network"},
        // Not the engine's own page about its blocking rules.
        {"http://public.test/to-this-computer",
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"file:///etc/hosts", "Blocked: only web addresses (http/https) can be opened"},
        {"data:text/html,hello", "Blocked: only web addresses (http/https) can be opened"},
        {"http://127.0.0.1:8080/",
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"not an address", "Not a web address: not an address"},
    };
    for (const Case& test : refused) {
        auto answer =
            run_in_window(commands::search_view::rendered_page(app, lock, test.url, 20'000));
        // Ends the test on success, because the next line reads an error that would not be there.
        ASSERT_FALSE(answer.ok()) << test.url;
        EXPECT_EQ(answer.error().message, test.sentence);
        // A refused read must leave the view on a blank page, not on the page that tried to leave.
        EXPECT_EQ(run_in_window(shell::child_view_address(view)).value(), "about:blank")
            << test.url;
    }
    // Checked again because the refused cases ran after the first check.
    EXPECT_EQ(lan.hits.load(), 0);

    // The view's own filter refuses every scheme but http, https and about.
    for (std::string_view url : {"file:///etc/hosts", "data:text/html,x", "javascript:1"})
        EXPECT_FALSE(browser::search_navigation_allowed(url)) << url;
    // Has to stay allowed, since a refused read leaves the view at this address.
    EXPECT_TRUE(browser::search_navigation_allowed("about:blank"));
}

// Both blocks have the same shape, a linked heading and a paragraph; the advertisement is marked
// by the extra class "sponsored".
constexpr const char* k_results_page = R"(<!doctype html><title>Results</title>
<div class="result"><a href="http://other.test/bread"><h3>How to bake a country loaf</h3></a>
<p>A slow rise overnight gives the crust its colour and the crumb its open texture.</p></div>
<div class="result sponsored"><a href="http://other.test/advert"><h3>Buy flour in bulk today</h3></a>
<p>An advertisement that sits among the results and must not be taken for one of them.</p></div>)";

constexpr const char* k_captcha_page = R"(<!doctype html><title>Check</title>
<p>Please solve the captcha: are you a robot?</p>)";

// Grows each time it is scrolled, so that scrolling never reaches its end, and tells its site.
constexpr const char* k_endless_page = R"(<!doctype html><title>Endless</title>
<p>The first screen of a page that never ends.</p><div id="feed" style="height:3000px"></div>
<script>
addEventListener("scroll", () => {
  fetch("/scrolled", { method: "POST" }).catch(() => {});
  const more = document.createElement("p");
  more.style.height = "3000px";
  more.textContent = "More of the feed.";
  document.getElementById("feed").append(more);
});
</script>)";

// Ten sentences of 55 characters for a three-letter name make 550, well past the two hundred that
// the probe page gives as enough to read.
std::string page_of_text(std::string_view name) {
    std::string page = "<!doctype html><title>" + std::string(name) + "</title><p>";
    for (int sentence = 0; sentence < 10; ++sentence)
        page += "This is page " + std::string(name) + ", with enough text to be read at once. ";
    return page + "</p>";
}

// What a read answered: its error sentence, or "read"; noted in the log as it answers.
platform::Task<std::string> outcome(platform::Task<Result<Json>> reading, EventLog& log,
                                    std::string name) {
    // The task is held by value in this coroutine and moved into the await, as it can be awaited
    // once.
    auto answer = co_await std::move(reading);
    std::string said = answer.ok() ? std::string("read") : answer.error().message;
    // Noted before returning, since the order check needs "one read" in the log before the site is
    // asked for "/two".
    log.add(name + " " + said);
    co_return said;
}

TEST(SearchViewInWindow, ReadsResultListsAndStopsWaitingReads) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    EventLog log;
    // Two servers share one log, which keeps paths without hosts, so their paths must differ.
    Site engine({{"/results", k_results_page}, {"/captcha", k_captcha_page}}, {"198.51.100.10", 80},
                log);
    Site site({{"/one", page_of_text("one")},
               {"/two", page_of_text("two")},
               {"/endless", k_endless_page}},
              {"192.0.2.10", 80}, log);
    auto& app = *test_window().shell;
    browser::SearchLock lock;

    auto results = run_in_window(
        commands::search_view::search_engine_page(app, lock, "http://search.test/results"));
    ASSERT_TRUE(results.ok()) << results.error().message;
    EXPECT_EQ((*results)["blocked"], false);
    // Stops here on any other size, because the lines below index the first result.
    ASSERT_EQ((*results)["results"].size(), 1u) << results->dump();
    EXPECT_EQ((*results)["results"][0]["url"], "http://other.test/bread");
    EXPECT_EQ((*results)["results"][0]["title"], "How to bake a country loaf");

    auto captcha = run_in_window(
        commands::search_view::search_engine_page(app, lock, "http://search.test/captcha"));
    // A captcha page counts as a successful read that reports itself blocked with no results, not
    // as an error.
    ASSERT_TRUE(captcha.ok()) << captcha.error().message;
    EXPECT_EQ((*captcha)["blocked"], true);
    EXPECT_TRUE((*captcha)["results"].empty());

    using namespace boost::asio::experimental::awaitable_operators;
    // Two reads at once: the second loads its page only once the first has answered.
    auto two_reads = [&]() -> platform::Task<std::string> {
        auto first = outcome(
            commands::search_view::rendered_page(app, lock, "http://public.test/one", 20'000), log,
            "one");
        auto second = outcome(
            commands::search_view::rendered_page(app, lock, "http://public.test/two", 20'000), log,
            "two");
        // Waits for both reads. Since outcome turns errors into text, one failed read does not cut
        // the other short, and the joined string shows both.
        auto answers = co_await (std::move(first) && std::move(second));
        co_return std::get<0>(answers) + " / " + std::get<1>(answers);
    };
    // The lambda is kept in a named variable because its coroutine reaches app, lock and log
    // through the captures, which must live until the task ends.
    EXPECT_EQ(run_in_window(two_reads()), "read / read");
    auto events = log.all();
    // Gives the index of the first match, or the size of the log when absent. For a log of
    // /results, /captcha, /one, one read, /two, two read, the four events sit at 2, 3, 4 and 5. A
    // missing "/two" would pass the second check but fail the third.
    auto at = [&](std::string_view event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    EXPECT_LT(at("/one"), at("one read"));
    EXPECT_LT(at("one read"), at("/two")) << ::testing::PrintToString(events);
    EXPECT_LT(at("/two"), at("two read"));

    // A stop, sent as soon as the endless page is being scrolled, ends that read's scrolling
    // and the read waiting for the view, which loads nothing.
    auto stopped_reads = [&]() -> platform::Task<std::string> {
        auto first = outcome(
            commands::search_view::rendered_page(app, lock, "http://public.test/endless", 20'000),
            log, "endless");
        auto second = outcome(
            commands::search_view::rendered_page(app, lock, "http://public.test/one", 20'000), log,
            "waiting");
        auto answers = co_await (std::move(first) && std::move(second));
        co_return std::get<0>(answers) + " / " + std::get<1>(answers);
    };
    // The earlier pair already loaded "/one", so the check below compares with this count instead
    // of zero.
    const int ones_before = log.count("/one");
    // Set before the reads start; the first "/scrolled" request clears it, so the later read meets
    // no second stop.
    site.stop_when_scrolled = true;
    EXPECT_EQ(run_in_window(stopped_reads()), "stopped / stopped");
    EXPECT_EQ(log.count("/endless"), 1);
    EXPECT_EQ(log.count("/one"), ones_before);
    // Unstopped, the scrolling would go on for its full six seconds.
    EXPECT_LE(log.count("/scrolled"), 5);
    // Later reads are not affected by an earlier stop.
    auto later = run_in_window(
        commands::search_view::rendered_page(app, lock, "http://public.test/one", 20'000));
    // This read takes the same lock as the stopped ones, so its success also shows that they let
    // go of it.
    EXPECT_TRUE(later.ok()) << later.error().message;
}

}  // namespace
}  // namespace talvoria::search_view_tests
