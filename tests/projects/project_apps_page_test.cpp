/*
 * Runs page checks in a real test window and compares the reported address, the loaded flag and
 * the list of errors with what each page is known to do. Pages come from three places: a project's
 * folder with or without staged changes, a local page server, and a port where nothing listens.
 * The first two go through a stored project, which the check finds by its id in the database; the
 * last calls the check on a bare address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "projects/project_apps.hpp"
#include "projects/project_copy.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/test_window.hpp"

namespace talvoria::project_apps {
namespace {

namespace fs = std::filesystem;
using testing::run_in_window;
using ::testing::StartsWith;
using testing::test_window;
using ::testing::UnorderedElementsAre;
using testing::write_file;

// Every kind of problem the collector reports, a new window, a way out to another site, and then
// more console errors than are kept. The flood waits for the eight earlier entries, which arrive
// in no fixed order.
constexpr const char* k_broken_page = R"(<!doctype html><html><head><title>Broken</title></head>
<body><p>A page with problems.</p><img src="/missing.png">
<script>
  console.error("plain", {code: 7}, 3);
  console.error("x".repeat(1000));
  Promise.reject({reason: "nope"});
  fetch("/nothing.json");
  fetch("http://127.0.0.1:9/away").catch(() => {});
  setTimeout(() => { throw new Error("boom"); }, 0);
  console.error("window opened: " + (window.open("/popup.html") !== null));
  setTimeout(() => { location.href = "http://192.0.2.1/elsewhere"; }, 50);
  const flood = () => {
    if (window.__tverrors.length < 8) { setTimeout(flood, 20); return; }
    for (let i = 0; i < 100; i++) console.error("flood " + i);
  };
  flood();
</script></body></html>)";

// Members are built in the order they are declared, so the folder has to come first: the database
// file and the project root both lie in it. Destruction runs the other way round, which lets go of
// the database before its folder.
struct Project {
    testing::TempFolder folder;
    store::Db db{store::open(folder / "talvoria.db").value()};
    fs::path root = folder / "site";
    std::string id;

    // The page is written before the project is added, and the id of the new row is what every
    // later check passes to find the folder again.
    Project() {
        write_file(root / "index.html", k_broken_page);
        id = db.with([&](platform::sqlite::Connection& connection) {
                   return store::add_project(connection, root.string(), "site", 1);
               })
                 .value()
                 .id;
    }

    // With no address the check serves the project's own files, and with one it visits that app
    // and takes the path from there. Leaving out the staged changes passes an empty optional, not
    // an empty list.
    Result<PageCheck> check(std::optional<std::string> address, std::optional<std::string> path,
                            std::optional<std::vector<project_changes::Change>> staged = {}) {
        return run_in_window(project_page_check(*test_window().shell, db, id, std::move(address),
                                                std::move(path), std::move(staged)));
    }
};

TEST(PageCheckInWindow, CollectsWhatWentWrongInAProjectPage) {
    Project project;
    // The blanks around the slash are dropped and the root stands for its index page, hence
    // "/index.html" below.
    auto checked = project.check(std::nullopt, " / ");
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(checked->url, "/index.html");
    EXPECT_TRUE(checked->loaded);

    // Eight entries come from the page's single mistakes and 32 from the flood, so the list is
    // full at 40 although the page logs 100 flood lines.
    const auto& errors = checked->errors;
    EXPECT_EQ(errors.size(), k_most_page_errors);
    std::vector<std::string> flood;
    std::vector<std::string> others;
    for (const auto& error : errors)
        (error.starts_with("console.error: flood ") ? flood : others).push_back(error);
    EXPECT_EQ(flood.size(), 32u);
    // The order is left open because the entries arrive as requests and timers finish.
    // "console.error: " is 15 characters long, so the limit on an entry's length covers the prefix
    // too and the 1000 x's are cut to fit. The 9 after "/index.html:" is the line of the throw
    // within the page text, so a line added above it there changes this number.
    EXPECT_THAT(others, UnorderedElementsAre(
                            "console.error: plain {\"code\":7} 3",
                            "console.error: " + std::string(k_longest_page_error - 15, 'x'),
                            // Neither the new window nor the way out to another site opened.
                            "console.error: window opened: false", "failed to load: /missing.png",
                            "unhandled promise rejection: {\"reason\":\"nope\"}",
                            "request failed: 404 /nothing.json",
                            StartsWith("request failed: http://127.0.0.1:9/away ("),
                            "uncaught error: Error: boom (/index.html:9)"));
}

TEST(PageCheckInWindow, ServesStagedPagesFromATestCopyAndAppPagesByTheirAddress) {
    Project project;
    project_changes::Change staged;
    // The page names a script of the project by its path from the root, which the check's
    // server answers as well as the page's own folder.
    write_file(project.root / "lib.js",
               "console.error('root script ' + document.currentScript.src"
               ".replace(location.origin, ''))");
    // This page exists only as a staged change while lib.js lies on disk, so the check passes only
    // if both are served together.
    staged.what = project_changes::Write{"only/staged.html",
                                         "<!doctype html><script src=\"/lib.js\"></script>"
                                         "<script>console.error('staged page')</script>",
                                         {}};
    // The doubled slash at the front must not be read as the start of a host name; it shrinks to
    // one.
    auto checked = project.check(std::nullopt, "//only/staged.html", {{staged}});
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(checked->url, "/only/staged.html");
    EXPECT_TRUE(checked->loaded);
    // Here the order is fixed: a plain script with a source holds up the parser, so the root
    // script reports before the inline one.
    EXPECT_EQ(checked->errors, (std::vector<std::string>{"console.error: root script /lib.js",
                                                         "console.error: staged page"}));
    EXPECT_FALSE(fs::exists(project.root / "only"));
    // Should the folder of copies not exist, the error code turns the iterator into an end
    // iterator and the loop runs zero times instead of throwing.
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(project_copy::copies_dir(*test_window().shell), ignored))
        EXPECT_FALSE(entry.path().filename().string().starts_with("copy-")) << entry.path();

    testing::PageServer app(
        {{"/app/page.html", {"text/html", "<script>console.error('app page')</script>"}}});
    // The path is taken relative to "/app/", and the address of an app is reported in full, unlike
    // the project pages above, which are reported from the root.
    auto opened = project.check(app.url("/app/"), "page.html");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->url, app.url("/app/page.html"));
    EXPECT_TRUE(opened->loaded);
    EXPECT_EQ(opened->errors, std::vector<std::string>{"console.error: app page"});
}

// The engine shows an error page for an app that isn't there; that page is no loaded page.
TEST(PageCheckInWindow, AnAppThatDoesNotAnswerHasNotLoaded) {
    std::string address;
    {
        // Port 0 asks the system for a free port. It is read while the acceptor is open, and the
        // end of the block closes it, which leaves an address that was valid a moment ago and that
        // nobody answers.
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor closed(context,
                                              {boost::asio::ip::make_address("127.0.0.1"), 0});
        address = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
    }
    auto checked =
        run_in_window(check_page(*test_window().shell, address, std::chrono::milliseconds(3000)));
    // An app that doesn't answer is still a finished check: the result is ok, and only the loaded
    // flag tells the difference.
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(checked->url, address);
    EXPECT_FALSE(checked->loaded);
    EXPECT_EQ(checked->errors, std::vector<std::string>{});
}

}  // namespace
}  // namespace talvoria::project_apps
