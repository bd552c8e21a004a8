#include "web/search_view.hpp"

#include <atomic>
#include <map>
#include <string>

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

// Subresources aimed at this computer and at the private network.
constexpr const char* k_probe_page = R"(<!doctype html><title>Probe</title>
<p>A page with plenty of text so that one reading is enough for it, repeated here to pass the
two hundred characters that count as a page worth reading, and then a little more text.</p>
<img src="http://127.0.0.1:8080/hit.png"><img src="http://10.0.0.5:8080/hit.png">
<script>fetch("http://127.0.0.1:8080/hit").catch(() => {});
fetch("http://10.0.0.5:8080/hit").catch(() => {});</script>)";

// Leaves for the private network once it has loaded.
constexpr const char* k_leaving_page = R"(<!doctype html><title>Leaving</title><p>Bye.</p>
<script>addEventListener("load", () => setTimeout(() => location = "http://private.test:8080/", 100));
</script>)";

struct Site {
    std::map<std::string, std::string> pages;
    testing::LoopbackServer server;

    Site(std::map<std::string, std::string> served, testing::ListenOn on)
        : pages(std::move(served)),
          server(
              [this](testing::ServerConnection& connection) {
                  auto request = connection.read_request();
                  if (!request)
                      return;
                  auto found = pages.find(request->target);
                  connection.write(found == pages.end()
                                       ? testing::http_reply(404, "not here")
                                       : testing::http_reply(200, found->second,
                                                             {{"Content-Type", "text/html"}}));
              },
              nullptr, on) {}
};

// Counts every connection it is offered, which must stay at none.
struct Trap {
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
    Site site({{"/lazy", k_lazy_page}, {"/probe", k_probe_page}, {"/leave", k_leaving_page}},
              {"192.0.2.10", 80});
    Trap local({"127.0.0.1", 8080});
    Trap lan({"10.0.0.5", 8080});
    auto& app = *test_window().shell;
    browser::SearchLock lock;

    auto lazy = run_in_window(
        commands::search::rendered_page(app, lock, "http://public.test/lazy", 20'000));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message;
    EXPECT_THAT((*lazy).value("text", ""), HasSubstr("The lazy paragraph arrived."));
    EXPECT_EQ((*lazy).value("url", ""), "http://public.test/lazy");

    auto probe = run_in_window(
        commands::search::rendered_page(app, lock, "http://public.test/probe", 20'000));
    ASSERT_TRUE(probe.ok()) << probe.error().message;
    EXPECT_EQ(local.hits.load(), 0);
    EXPECT_EQ(lan.hits.load(), 0);

    auto view = shell::find_child_view(app, browser::k_search_label);
    ASSERT_NE(view, nullptr);
    struct Case {
        std::string url;
        std::string sentence;
    };
    const Case refused[] = {
        {"http://public.test/leave",
         "Blocked: private.test points to this computer or a private network"},
        {"file:///etc/hosts", "Blocked: only web addresses (http/https) can be opened"},
        {"data:text/html,hello", "Blocked: only web addresses (http/https) can be opened"},
        {"http://127.0.0.1:8080/",
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"not an address", "Not a web address: not an address"},
    };
    for (const Case& test : refused) {
        auto answer = run_in_window(commands::search::rendered_page(app, lock, test.url, 20'000));
        ASSERT_FALSE(answer.ok()) << test.url;
        EXPECT_EQ(answer.error().message, test.sentence);
        EXPECT_EQ(run_in_window(shell::child_view_address(view)).value(), "about:blank")
            << test.url;
    }
    EXPECT_EQ(lan.hits.load(), 0);

    // The view's own filter refuses every scheme but http, https and about.
    for (std::string_view url : {"file:///etc/hosts", "data:text/html,x", "javascript:1"})
        EXPECT_FALSE(browser::search_navigation_allowed(url)) << url;
    EXPECT_TRUE(browser::search_navigation_allowed("about:blank"));
}

constexpr const char* k_results_page = R"(<!doctype html><title>Results</title>
<div class="result"><a href="http://other.test/bread"><h3>How to bake a country loaf</h3></a>
<p>A slow rise overnight gives the crust its colour and the crumb its open texture.</p></div>
<div class="result sponsored"><a href="http://other.test/advert"><h3>Buy flour in bulk today</h3></a>
<p>An advertisement that sits among the results and must not be taken for one of them.</p></div>)";

constexpr const char* k_captcha_page = R"(<!doctype html><title>Check</title>
<p>Please solve the captcha: are you a robot?</p>)";

// What a read answered: its error sentence, or "read".
platform::Task<std::string> outcome(platform::Task<Result<Json>> reading) {
    auto answer = co_await std::move(reading);
    co_return answer.ok() ? std::string("read") : answer.error().message;
}

TEST(SearchViewInWindow, ReadsResultListsAndStopsWaitingReads) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    Site engine({{"/results", k_results_page}, {"/captcha", k_captcha_page}},
                {"198.51.100.10", 80});
    Site site({{"/lazy", k_lazy_page}}, {"192.0.2.10", 80});
    auto& app = *test_window().shell;
    browser::SearchLock lock;

    auto results = run_in_window(
        commands::search::search_engine_page(app, lock, "http://search.test/results"));
    ASSERT_TRUE(results.ok()) << results.error().message;
    EXPECT_EQ((*results)["blocked"], false);
    ASSERT_EQ((*results)["results"].size(), 1u) << results->dump();
    EXPECT_EQ((*results)["results"][0]["url"], "http://other.test/bread");
    EXPECT_EQ((*results)["results"][0]["title"], "How to bake a country loaf");

    auto captcha = run_in_window(
        commands::search::search_engine_page(app, lock, "http://search.test/captcha"));
    ASSERT_TRUE(captcha.ok()) << captcha.error().message;
    EXPECT_EQ((*captcha)["blocked"], true);
    EXPECT_TRUE((*captcha)["results"].empty());

    // A stop ends the read that holds the view and the one waiting for it.
    auto both = [&]() -> platform::Task<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first =
            outcome(commands::search::rendered_page(app, lock, "http://public.test/lazy", 20'000));
        auto second =
            outcome(commands::search::rendered_page(app, lock, "http://public.test/lazy", 20'000));
        auto stop = [&]() -> platform::Task<std::string> {
            auto pause = platform::system_clock().sleep_for(std::chrono::milliseconds(1500));
            co_await std::move(pause);
            commands::search::rendered_page_stop();
            co_return std::string();
        }();
        auto answers = co_await (std::move(first) && std::move(second) && std::move(stop));
        co_return std::get<0>(answers) + " / " + std::get<1>(answers);
    };
    EXPECT_EQ(run_in_window(both()), "stopped / stopped");
    // Later reads are not affected by an earlier stop.
    auto later = run_in_window(
        commands::search::rendered_page(app, lock, "http://public.test/lazy", 20'000));
    EXPECT_TRUE(later.ok()) << later.error().message;
}

}  // namespace
}  // namespace talvoria::search_view_tests
