/*
 * Tests how project apps are started, listed, stopped and read, and how a project's files are
 * served to a page check. Plain functions that pick addresses, content types and files are tested
 * with tables of cases. The file server is driven over raw sockets, so its answers are compared
 * byte for byte, also while other connections crowd it. Running apps are driven through the same
 * named calls with JSON payloads that the app dispatches, with real shell commands as the apps.
 * Ends of processes and closed ports come about on their own time, so the tests poll for them.
 */
#include "projects/project_apps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/flood.hpp"
#include "support/peak_memory.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_apps {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::eventually;
using testing::group_ends;
using testing::TempFolder;
using testing::write_file;

TEST(AddressIn, FindsTheFirstLocalAddressAndNamesAnyHostLocalhost) {
    struct Case {
        std::string output;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"Server running at http://127.0.0.1:8000, press Ctrl+C", "http://127.0.0.1:8000"},
        {"listening on http://[::]:3000", "http://localhost:3000"},
        {"  Local: http://0.0.0.0:5173/.", "http://localhost:5173/"},
        {"open http://LOCALHOST:8080 now", "http://LOCALHOST:8080"},
        {"at https://[::1]:8443/app/index.html?x=1;", "https://[::1]:8443/app/index.html?x=1"},
        {"\x1b[32mhttp://localhost:\x1b[1m4000\x1b[0m/", "http://localhost:4000/"},
        {"(see http://localhost:3000/docs) or 'http://localhost:1/'", "http://localhost:3000/docs"},
        {"first http://localhost:9 then http://localhost:9000", "http://localhost"},
        {"http://example.com:80/ and http://192.168.1.2:3000", std::nullopt},
        {"xhttp://localhost:3000", std::nullopt},
        {"nothing here", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.output);
        EXPECT_EQ(address_in(test.output), test.address);
    }
}

TEST(ContentType, ChoosesByTheExtensionInAnyCase) {
    // The last extension decides, so "app.js.map" is JSON and not a script. A name that merely
    // starts with a dot has no extension and falls back to plain bytes, like an unknown one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"index.HTML", "text/html; charset=utf-8"},
        {"APP.JS", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js.map", "application/json"},
        {"icon.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"notes.md", "text/plain; charset=utf-8"},
        {"data.xyz", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {".env", "application/octet-stream"},
    };
    for (const auto& [file, type] : cases)
        EXPECT_EQ(content_type(file), type) << file;
}

TEST(Local, OnlyLoopbackNamesOverHttpCount) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://localhost:5173/", true}, {"https://127.0.0.1/app", true},
        {"http://[::1]:8080", true},      {"http://LOCALHOST/", true},
        {"http://0.0.0.0:3000/", false},  {"http://[::]:3000/", false},
        {"http://example.com/", false},   {"http://localhost.example.com/", false},
        {"ws://localhost:3000/", false},  {"file:///etc/passwd", false},
        {"about:blank", false},           {"not an address", false},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(local(address), expected) << address;
}

TEST(ServedFile, MapsRequestTargetsToFilesOfTheFolderOnly) {
    TempFolder temp;
    fs::path outside = temp / "outside";
    fs::path folder = temp / "site";
    write_file(folder / "index.html", "home");
    write_file(folder / "a b/x.js", "x");
    write_file(folder / "docs/a.html", "docs");
    write_file(folder / "50%.txt", "half");
    write_file(folder / "empty/keep.txt", "");
    write_file(folder / ".env", "SECRET=1");
    write_file(folder / ".git/config", "[core]");
    write_file(folder / "vendor/lib/.git/HEAD", "ref");
    write_file(folder / "id_rsa", "key");
    write_file(outside / "index.html", "outside");
    write_file(outside / "secret.txt", "outside");
    // Three links test three ways out: a folder link that leads outside, a harmless name inside
    // that leads to a secret file, and an index page that is itself a link to the outside.
    fs::create_directory_symlink(outside, folder / "linked");
    fs::create_symlink(folder / ".env", folder / "public.txt");
    fs::create_directories(folder / "escape");
    fs::create_symlink(outside / "index.html", folder / "escape/index.html");
    // The temporary folder may itself be reached through a link. The expected paths are built from
    // this one, so it has to be resolved to compare equal to the resolved paths of served files.
    folder = fs::canonical(folder);

    // Escapes are decoded once: %35%30%25 gives "50%", while the bare % in "/50%.txt" stays as it
    // is. The query is dropped, repeated slashes count as one, and a step up that stays inside is
    // fine. "/a%2F..%2F..%2Foutside/secret.txt" decodes to a path that climbs out and gives
    // nothing. "/empty" gives nothing because that folder has no index page.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/a%20b/x.js?v=2", "a b/x.js"},
        {"//docs//a.html", "docs/a.html"},
        {"/docs/../index.html", "index.html"},
        {"/50%.txt", "50%.txt"},
        {"/%35%30%25.txt", "50%.txt"},
        {"/empty", std::nullopt},
        {"/missing.html", std::nullopt},
        {"/.env", std::nullopt},
        {"/public.txt", std::nullopt},
        {"/id_rsa", std::nullopt},
        {"/.git/config", std::nullopt},
        {"/.GIT/config", std::nullopt},
        {"/vendor/lib/.git/HEAD", std::nullopt},
        {"/%2e%2e/outside/secret.txt", std::nullopt},
        {"/a%2F..%2F..%2Foutside/secret.txt", std::nullopt},
        {"/linked/secret.txt", std::nullopt},
        {"/escape/", std::nullopt},
    };
    for (const auto& [target, file] : cases) {
        SCOPED_TRACE(target);
        auto served = served_file(folder, target);
        // This has to be an ASSERT: it leaves the test before an empty result could be
        // dereferenced below.
        ASSERT_EQ(served.has_value(), file.has_value());
        if (file) {
            EXPECT_EQ(*served, folder / *file);
        }
    }
}

// The file server as a browser meets it: one request per connection, answered and closed.
class FileServing : public ::testing::Test {
protected:
    FileServing() {
        write_file(folder / "index.html", "<p>home</p>");
        write_file(folder / "a b/x.js", "let x;");
        write_file(folder / ".env", "SECRET=1");
        write_file(folder / ".git/config", "[core]");
        // The file must exist before it can be resized. One byte over the limit makes it the
        // smallest file that is refused for its size.
        std::ofstream(folder / "big.bin").close();
        fs::resize_file(folder / "big.bin", k_largest_served_file + 1);
    }

    // The path of the server's secret folder, "/{secret}", from its base address.
    static std::string secret_folder(const FileServer& server) {
        const std::string& base = server.base();
        const std::size_t path = base.find('/', std::string_view("http://").size());
        return base.substr(path, base.size() - 1 - path);
    }

    // Sends `request` on a new connection and answers everything the server sent back.
    std::string exchange(std::uint16_t port, const std::string& request) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket, boost::asio::buffer(request));
        // Closing the sending side tells the server that nothing more will come, so a request cut
        // short ends there instead of leaving both sides waiting.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        std::string answer;
        boost::system::error_code error;
        std::array<char, 4096> area{};
        // Reads until the server closes the connection. The end of the stream and a reset both
        // stop the loop, and whatever arrived before is the answer; a server that kept the
        // connection open would block the test here.
        for (;;) {
            std::size_t read = socket.read_some(boost::asio::buffer(area), error);
            if (error)
                break;
            answer.append(area.data(), read);
        }
        return answer;
    }

    // The folder is declared before the runtime, so the runtime is gone before the files are
    // removed.
    TempFolder folder;
    platform::Runtime runtime{2, 2};
};

TEST_F(FileServing, AnswersOnlyRequestsThatCarryItsSecretWithTheFile) {
    auto opened = FileServer::open(runtime, fs::canonical(folder.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    FileServer server = std::move(opened).value();
    const std::string secret = secret_folder(server);
    // One slash and 32 characters of secret. The cookie below carries the secret without the
    // slash.
    ASSERT_EQ(secret.size(), 33u) << server.base();
    const std::string cookie = "talvoria-page-check=" + secret.substr(1);

    // Every refusal is this same text, so a caller can't tell a wrong secret from a hidden,
    // oversized or missing file.
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
        "close\r\n\r\nNot found";
    // The length is that of the body even when the body is left out, as an answer to HEAD has to
    // announce what GET would send.
    auto found = [&](std::string type, std::string body, bool with_body = true) {
        return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nCache-Control: no-store\r\nSet-Cookie: " + cookie +
               "; Path=/; HttpOnly; SameSite=Strict\r\nConnection: close\r\n\r\n" +
               (with_body ? body : "");
    };
    const std::string home = found("text/html; charset=utf-8", "<p>home</p>");
    // The long head is filled up to exactly k_longest_head: "GET " is 4 characters, the secret
    // with its slash 33, and the text from "/index.html" to "X-Long: " 30, which makes 67. The
    // near misses are one character off on either side: substr(0, 32) lacks the last character of
    // the secret, and "x" or "0" adds one. Header names match in any case, the method does not,
    // and a step up from the secret folder stays at the folder's root.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET " + secret + "/ HTTP/1.1\r\nHost: x\r\n\r\n", home},
        {"GET " + secret + " HTTP/1.1\r\nHost: x\r\n\r\n", home},
        {"HEAD " + secret + "/index.html HTTP/1.1\r\n\r\n",
         found("text/html; charset=utf-8", "<p>home</p>", false)},
        {"GET " + secret + "/a%20b/x.js?v=2#top HTTP/1.1\r\n\r\n",
         found("text/javascript; charset=utf-8", "let x;")},
        {"GET " + secret + "/index.html HTTP/1.1\nHost: x\r\n\r\n", home},
        // A head that never ends is answered once it is long enough.
        {"GET " + secret +
             "/index.html HTTP/1.1\r\nX-Long: " + std::string(k_longest_head - 67, 'a'),
         home},
        // The page's own requests for root paths carry the secret as the cookie its page set.
        {"GET /a%20b/x.js HTTP/1.1\r\nCookie: a=1; " + cookie + "\r\n\r\n",
         found("text/javascript; charset=utf-8", "let x;")},
        {"GET / HTTP/1.1\r\ncookie:" + cookie + "\r\n\r\n", home},
        // Without the secret, nothing is served, whatever the path.
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", not_found},
        {"GET /index.html HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret.substr(0, 32) + "/index.html HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "x/index.html HTTP/1.1\r\n\r\n", not_found},
        {"GET /x" + secret + "/index.html HTTP/1.1\r\n\r\n", not_found},
        {"GET /index.html HTTP/1.1\r\nCookie: " + cookie + "0\r\n\r\n", not_found},
        {"GET /index.html HTTP/1.1\r\nX-Cookie: " + cookie + "\r\n\r\n", not_found},
        // With it, the folder's rules still hold.
        {"POST " + secret + "/index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", not_found},
        {"get " + secret + "/index.html HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "/big.bin HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "/.env HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "/.git/config HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "/missing HTTP/1.1\r\n\r\n", not_found},
        {"GET " + secret + "/../index.html HTTP/1.1\r\n\r\n", home},
    };
    for (const auto& [request, answer] : cases) {
        // One request is as long as the longest head, so only its start goes into the trace.
        SCOPED_TRACE(request.substr(0, 80));
        EXPECT_EQ(exchange(server.port(), request), answer);
    }

    // A peer that leaves before its head is whole gets nothing, and the server goes on.
    EXPECT_EQ(exchange(server.port(), ""), "");

    // Another server has a secret of its own.
    auto other = FileServer::open(runtime, fs::canonical(folder.path()));
    ASSERT_TRUE(other.ok()) << other.error().message;
    EXPECT_NE(secret_folder(*other), secret);
    // The first server's secret is worth nothing here, although both servers serve the same
    // folder.
    EXPECT_EQ(exchange(other->port(), "GET " + secret + "/ HTTP/1.1\r\n\r\n"), not_found);

    // The port is noted before the stop because the attempts to connect below need it afterwards.
    std::uint16_t port = server.port();
    server.stop();
    // The port may close a little after stop returns, so connecting is tried again until it is
    // refused. Each attempt takes a new socket, and the error code keeps a refusal from being
    // thrown.
    EXPECT_TRUE(eventually([&] {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        boost::system::error_code refused;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, refused);
        return static_cast<bool>(refused);
    }));
}

TEST_F(FileServing, ServesThePageCheckWhileAnotherProgramFloodsTheServer) {
    // A limit low enough that the idle floods below would use it up if the server took them all;
    // the server's cap comes from it.
    constexpr std::size_t k_limit = 512;
    // The limit has to be lowered before the server opens, since the server works out its cap from
    // it.
    testing::LoweredDescriptorLimit lowered(k_limit);
    std::ofstream(folder / "large.bin").close();
    fs::resize_file(folder / "large.bin", 16 * 1024 * 1024);
    auto opened = FileServer::open(runtime, fs::canonical(folder.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    FileServer server = std::move(opened).value();
    const std::string secret = secret_folder(server);
    // The first two cases hold 612 connections each, 100 more than the process may have
    // descriptors. In the last two nobody reads the answers: 100 copies of a 16 MiB file would
    // come to 1600 MiB if they were served and held. The forged cookie has the right name and the
    // right length of 32 characters, so only its value can give it away.
    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", k_limit + 100}},
        {"heads cut short",
         {testing::Hold::Once, "GET /index.html HTTP/1.1\r\nHost: x\r\n", k_limit + 100}},
        {"requests for a large file whose answers are never read",
         {testing::Hold::Unread, "GET /large.bin HTTP/1.1\r\n\r\n", 100}},
        {"requests with a forged cookie whose answers are never read",
         {testing::Hold::Unread,
          "GET /large.bin HTTP/1.1\r\nCookie: talvoria-page-check=" + std::string(32, '0') +
              "\r\n\r\n",
          100}},
    };
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        std::uint64_t grown = testing::peak_memory_growth([&] {
            // The flood lives inside the measured block, so it is over before the next case
            // starts, and the memory it costs is counted.
            testing::Flood flood(server.port(), test.plan);
            // Without this wait the first rounds might run before the server is under any load.
            flood.wait_until_held();
            for (int round = 0; round < 5; ++round) {
                std::string answer =
                    exchange(server.port(), "GET " + secret + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
                // The body is checked as well as the status, so an answer that breaks off under
                // load fails too.
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 60);
                EXPECT_TRUE(answer.ends_with("<p>home</p>")) << answer.substr(0, 60);
            }
        });
        EXPECT_LT(grown, 64u * 1024 * 1024);
        // Asked once the flood has gone out of scope: 64 descriptors must be free again for the
        // rest of the process.
        EXPECT_TRUE(testing::can_open_descriptors(64));
    }
}

TEST_F(FileServing, SendsAFileAPieceAtATimeAsItsCallerTakesIt) {
    constexpr std::uint64_t k_size = 16 * 1024 * 1024;
    std::string content(k_size, '\0');
    // The letters go a, h, o, v, c and repeat every 26 bytes, since 7 and 26 share no factor. A
    // piece that is lost or sent twice shifts the pattern: 4096 bytes, for one, leave a remainder
    // of 14, so the comparison at the end notices it.
    for (std::uint64_t index = 0; index < k_size; ++index)
        content[index] = static_cast<char>('a' + index * 7 % 26);
    write_file(folder / "large.bin", content);
    auto opened = FileServer::open(runtime, fs::canonical(folder.path()), 64);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    FileServer server = std::move(opened).value();
    const std::string request = "GET " + secret_folder(server) + "/large.bin HTTP/1.1\r\n\r\n";

    // Forty callers that hold the secret and never read: held whole, their copies would be
    // 640 MB. A caller that reads meanwhile still gets every byte.
    testing::Flood flood(server.port(), {testing::Hold::Unread, request, 40});
    // Only the wait is measured. The flood stands outside the block so that its forty connections
    // are still held when the reading caller comes below.
    std::uint64_t grown = testing::peak_memory_growth([&] {
        flood.wait_until_held();
        // A moment for the server to send each of them all it will before they stop taking more.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    EXPECT_LT(grown, 64u * 1024 * 1024);
    const std::string answer = exchange(server.port(), request);
    const std::string head_end = "\r\n\r\n";
    // An ASSERT, because the search below relies on the head's end being found.
    ASSERT_NE(answer.find(head_end), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Content-Length: 16777216\r\n"), std::string::npos);
    // Compared as a plain truth value, so that a failure doesn't print 16 MiB twice.
    EXPECT_TRUE(answer.substr(answer.find(head_end) + head_end.size()) == content);
}

// Gives each test an app without a window, a database and three projects whose folders are "one",
// "two" and "three", in the order of their ids in `projects`. The helpers go through dispatched
// calls, so a refusal comes back as an object with an "error" key and not as an exception.
class RunningAppsTest : public ::testing::Test {
protected:
    RunningAppsTest() {
        app.state().emplace<platform::Runtime>(2, 4);
        auto& db = app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
        // The pointer leads into the app's state and is good for as long as the app lives, which
        // is the whole test.
        apps = &app.state().emplace<RunningApps>();
        for (const char* name : {"one", "two", "three"}) {
            fs::create_directories(folder / name);
            projects.push_back(db.with([&](platform::sqlite::Connection& connection) {
                                     return store::add_project(connection, (folder / name).string(),
                                                               name, 1);
                                 })
                                   .value()
                                   .id);
        }
    }

    // What still runs is stopped together, which takes about a second however many there are.
    ~RunningAppsTest() override {
        // The first pass asks every running app to stop and the second waits for them. Stopping
        // and waiting one by one would add up the times. The project is kept beside the id because
        // the wait looks an app up in its project's list.
        std::vector<std::pair<std::string, std::string>> running;
        for (const auto& project : projects) {
            for (const Json& info : list(project)) {
                if (info["running"] == true) {
                    apps->stop(info["id"].get<std::string>());
                    running.emplace_back(project, info["id"]);
                }
            }
        }
        for (const auto& [project, id] : running)
            ends(project, id);
    }

    // Without a wait the payload has no "waitSecs" and the call answers at once, often before the
    // command has printed anything. With one it answers as soon as the app announces an address or
    // ends, at the latest when the seconds are over.
    Json start(const std::string& project, const std::string& command,
               std::optional<std::uint64_t> wait = std::nullopt) {
        Json payload = {{"id", project}, {"command", command}};
        if (wait)
            payload["waitSecs"] = *wait;
        return answer_json(dispatch_call(app, "project_app_start", payload));
    }

    Json list(const std::string& project) {
        return answer_json(dispatch_call(app, "project_apps", {{"id", project}}));
    }

    // Answers a JSON null when the project's list has no such entry.
    Json find(const std::string& project, const std::string& app_id) {
        for (const Json& info : list(project)) {
            if (info["id"] == app_id)
                return info;
        }
        return nullptr;
    }

    // Stops nothing itself: it polls the list until the entry says it no longer runs. An entry
    // without the field counts as running, so a malformed answer can't pass for an end.
    bool ends(const std::string& project, const std::string& app_id) {
        return eventually([&] { return find(project, app_id).value("running", true) == false; });
    }

    // The shell writes the file some time after the start has been answered, so the file is opened
    // anew until a number can be read. If none ever appears the answer is 0.
    static pid_t pid_in(const fs::path& file) {
        pid_t pid = 0;
        eventually([&] {
            std::ifstream stream(file);
            return static_cast<bool>(stream >> pid);
        });
        return pid;
    }

    TempFolder folder;
    shell::HeadlessApp app{folder / "app"};
    RunningApps* apps = nullptr;
    std::vector<std::string> projects;
};

// A real development server: its printed address is found and named localhost, the same command
// can't run twice, and a stop ends its whole group without an exit code.
TEST_F(RunningAppsTest, ADevelopmentServerAnnouncesItsAddressAndStops) {
    // "exec" replaces the shell with the server under the same process id, so the number in
    // server.pid stays right. Port 0 lets the system choose, so the address can be known only from
    // what the server prints.
    const std::string command = "echo $$ > server.pid; exec python3 -m http.server 0";
    Json started = start(projects[0], "  " + command + "\n", 15);
    ASSERT_TRUE(started.contains("address")) << started.dump();
    std::string address = started["address"];
    EXPECT_TRUE(address.starts_with("http://localhost:")) << address;
    EXPECT_TRUE(address.ends_with("/")) << address;
    EXPECT_EQ(started["running"], true);
    // The blanks and the line feed put around the command are gone, and the trimmed text is also
    // what later starts are compared with.
    EXPECT_EQ(started["command"], command);
    EXPECT_FALSE(started.contains("exitCode"));
    EXPECT_TRUE(std::string(started["id"]).starts_with("a"));
    // The letter "a" and 12 characters.
    EXPECT_EQ(std::string(started["id"]).size(), 13u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : started.items())
        keys.push_back(key);
    // The order of the keys is checked too, and there is no "exitCode" as long as the app runs.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "command", "startedAt", "address",
                                              "running"}));

    Json output = answer_json(dispatch_call(app, "project_app_output", {{"appId", started["id"]}}));
    // A failed call would answer an object, and turning that into a string below would throw
    // instead of failing the test cleanly.
    ASSERT_TRUE(output.is_string()) << output.dump();
    EXPECT_NE(std::string(output).find("Serving HTTP on"), std::string::npos) << output;

    EXPECT_EQ(start(projects[0], command),
              Json({{"error", "\"" + command + "\" is running already at " + address + "."}}));

    // The relative file name ends up in "one" because a command runs in its project's folder.
    pid_t group = pid_in(folder / "one/server.pid");
    EXPECT_EQ(answer_json(dispatch_call(app, "project_app_stop", {{"appId", started["id"]}})),
              nullptr);
    // The stop is answered before the process has ended, hence the wait before the entry is looked
    // at.
    EXPECT_TRUE(ends(projects[0], started["id"]));
    Json stopped = find(projects[0], started["id"]);
    EXPECT_FALSE(stopped.contains("exitCode")) << stopped.dump();
    EXPECT_EQ(stopped["address"], address);
    EXPECT_TRUE(group_ends(group));

    // Stopping an unknown app is no error, as the wanted state is already there; reading its
    // output is one.
    EXPECT_EQ(answer_json(dispatch_call(app, "project_app_stop", {{"appId", "a000000000000"}})),
              nullptr);
    EXPECT_EQ(answer_json(dispatch_call(app, "project_app_output", {{"appId", "a000000000000"}})),
              Json({{"error", "That app isn't in the list any more."}}));
}

TEST_F(RunningAppsTest, LimitsComeInOrderAndRefuseBadCommandLines) {
    for (const char* command : {"sleep 301", "sleep 302", "sleep 303"})
        ASSERT_TRUE(start(projects[0], command).contains("id"));
    // The per-project limit comes first, even for a command that already runs.
    EXPECT_EQ(
        start(projects[0], "sleep 301"),
        Json({{"error",
               "3 apps of this project are running already: stop one first (project_stop)."}}));
    // The same command may run in another project, and this makes four in all. The blank behind it
    // doesn't make it a different command, as the next start shows.
    ASSERT_TRUE(start(projects[1], "sleep 301 ").contains("id"));
    EXPECT_EQ(start(projects[1], " sleep 301"),
              Json({{"error", "\"sleep 301\" is running already."}}));
    // The fifth and sixth app. The third project then has just one of its own, so the refusal that
    // follows can only come from the limit for all projects together.
    ASSERT_TRUE(start(projects[1], "sleep 302").contains("id"));
    ASSERT_TRUE(start(projects[2], "sleep 303").contains("id"));
    EXPECT_EQ(start(projects[2], "sleep 304"),
              Json({{"error", "6 apps are running already: stop one first (project_stop)."}}));

    // Six apps are still running, yet these are refused for their text, so the command line is
    // checked before the limits. The length of 8 is given because a plain literal would end at the
    // zero byte and leave a valid "echo a".
    for (const std::string& refused :
         {std::string("   "), std::string(2001, 'x'), std::string("echo a\0b", 8)}) {
        EXPECT_EQ(start(projects[2], refused), Json({{"error", "Give one command line to run."}}));
    }
    EXPECT_EQ(start("000000000000000000000000", "true"),
              Json({{"error", "This project isn't in the list any more."}}));
    // None of the refused starts left an entry behind.
    EXPECT_EQ(list(projects[0]).size(), 3u);
}

TEST_F(RunningAppsTest, AnAppThatEndsAtOnceSettlesEarlyAndOnlyTwoFinishedStay) {
    // The 20 seconds are only the longest wait: the answer comes when the command ends, already
    // with its exit code.
    Json failed = start(projects[0], "echo bye; exit 3", 20);
    EXPECT_EQ(failed["running"], false);
    EXPECT_EQ(failed["exitCode"], 3);
    EXPECT_FALSE(failed.contains("address"));
    Json quick = start(projects[0], "sleep 30");
    EXPECT_EQ(quick["running"], true) << "no wait answers at once";
    ASSERT_TRUE(
        answer_json(dispatch_call(app, "project_app_stop", {{"appId", quick["id"]}})).is_null());
    ASSERT_TRUE(ends(projects[0], quick["id"]));
    Json killed = start(projects[0], "kill -9 $$", 20);
    EXPECT_EQ(killed["running"], false);
    EXPECT_FALSE(killed.contains("exitCode")) << "a signal leaves no exit code";

    // The same command replaces its finished entry; of the others the two newest stay.
    Json again = start(projects[0], "echo bye; exit 3", 20);
    std::vector<Json> ids;
    for (const Json& info : list(projects[0]))
        ids.push_back(info["id"]);
    // The newest comes first. The new run took the place of the first entry with that command, so
    // the list holds three and not four.
    EXPECT_EQ(ids, (std::vector<Json>{again["id"], killed["id"], quick["id"]}));
    Json fourth = start(projects[0], "exit 4", 20);
    ids.clear();
    for (const Json& info : list(projects[0]))
        ids.push_back(info["id"]);
    // Before this start three finished apps were listed; the two newest, `again` and `killed`,
    // stay and `quick` goes.
    EXPECT_EQ(ids, (std::vector<Json>{fourth["id"], again["id"], killed["id"]}));
    EXPECT_EQ(answer_json(dispatch_call(app, "project_app_output", {{"appId", again["id"]}})),
              "bye\n");
}

TEST_F(RunningAppsTest, OutputKeepsItsLatestWholeCharactersAndAddressesSplitBetweenReads) {
    struct Case {
        std::string command;
        std::string output;
        std::optional<std::string> address;
    };
    // The command below writes 500,000 two-byte characters and an x, 1,000,001 bytes. The last
    // 65,536 of them begin with the second half of a character; without that half, 32,767 whole
    // characters and the x are left, 65,535 bytes.
    std::string last_kept;
    for (int index = 0; index < 32'767; ++index)
        last_kept += "\u00e9";
    last_kept += "x";
    // The pauses of 0.3 seconds make the output arrive in two reads, split inside a character or a
    // port. An address must not be settled at ":8" when "123/x" is still to come, yet one that
    // ends with the output and no line feed has to count. Both output streams are read, colour
    // codes are left out, and a byte that is no valid text becomes the replacement character.
    const std::vector<Case> cases = {
        {"printf 'a\\303'; sleep 0.3; printf '\\251b\\n'", "a\u00e9b\n", std::nullopt},
        {"printf 'on http://127.0.0.1:8'; sleep 0.3; printf '123/x\\n'",
         "on http://127.0.0.1:8123/x\n", "http://127.0.0.1:8123/x"},
        {"printf 'at http://localhost:4'; sleep 0.3; printf '000'", "at http://localhost:4000",
         "http://localhost:4000"},
        {"printf '\\033[1mhttp://0.0.0.0:9999/\\033[0m\\n' >&2", "http://0.0.0.0:9999/\n",
         "http://localhost:9999/"},
        {"printf '\\377'", "\ufffd", std::nullopt},
        {"python3 -c \"import sys; sys.stdout.write('\\u00e9' * 500000 + 'x')\"", last_kept,
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.command);
        Json started = start(projects[1], test.command);
        // The output and the address are looked at only once the app has ended, when no further
        // read can change them.
        ASSERT_TRUE(ends(projects[1], started["id"]));
        Json info = find(projects[1], started["id"]);
        EXPECT_EQ(
            info.contains("address") ? std::optional<std::string>(info["address"]) : std::nullopt,
            test.address);
        Json output =
            answer_json(dispatch_call(app, "project_app_output", {{"appId", started["id"]}}));
        EXPECT_TRUE(output == test.output) << output.dump().substr(0, 200);
    }
}

// Project removal and the exit both end the whole process group, even of a command that ignores
// the polite signal.
TEST_F(RunningAppsTest, RemovalAndExitLeaveNoProcessGroupBehind) {
    // The shell ignores the signal and so does the sleep it starts, since an ignored signal stays
    // ignored in child processes. That puts two processes into the group, and neither goes away
    // when asked politely.
    const std::string stubborn = "echo $$ > app.pid; trap '' TERM; sleep 300 & wait";
    ASSERT_TRUE(start(projects[0], stubborn).contains("id"));
    ASSERT_TRUE(start(projects[1], stubborn).contains("id"));
    ASSERT_TRUE(start(projects[2], stubborn).contains("id"));
    // The ids are read while everything still runs, as a removed project can no longer be asked
    // for its apps.
    pid_t removed_group = pid_in(folder / "one/app.pid");
    pid_t second = pid_in(folder / "two/app.pid");
    pid_t third = pid_in(folder / "three/app.pid");

    EXPECT_EQ(answer_json(dispatch_call(app, "project_remove", {{"id", projects[0]}})), nullptr);
    EXPECT_EQ(list(projects[0]), Json::array());
    EXPECT_TRUE(group_ends(removed_group));

    apps->stop_all();
    EXPECT_TRUE(group_ends(second));
    EXPECT_TRUE(group_ends(third));
    // Ending all apps leaves their entries in the list; only removing the project empties it, as
    // above.
    EXPECT_EQ(list(projects[1]).size(), 1u);
}

// The app has no window, so a request that passes every check ends with "The main window is
// missing". In the table that message therefore marks what is accepted, and all others name the
// check that refused.
TEST(PageCheckRefusals, AddressesAndProjectsThatAreNotChecked) {
    TempFolder folder;
    shell::HeadlessApp app(folder / "app");
    app.state().emplace<platform::Runtime>(2, 2);
    auto& db = app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value());
    fs::create_directories(folder / "site");
    write_file(folder / "site/index.html", "<p>home</p>");
    // The file really exists, so the refusal of ".env" below comes from the rules for hidden files
    // and not from a missing one.
    write_file(folder / "site/.env", "SECRET=1");
    std::string id =
        db.with([&](platform::sqlite::Connection& connection) {
              return store::add_project(connection, (folder / "site").string(), "site", 1);
          })
            .value()
            .id;

    struct Case {
        Json arguments;
        std::string error;
    };
    // An address is judged before the project: the empty id doesn't matter while one is given.
    // "//example.com/x" is taken as a path within the app and gets as far as the window, while a
    // full address in its place is refused. "../site/index.html" would lead back to a real page if
    // steps up were followed out of the folder. An id of the wrong form is unknown; one of the
    // right form without a row is reported as gone from the list.
    const std::vector<Case> cases = {
        {{{"id", ""}, {"address", "http://"}}, "That isn't an address."},
        {{{"id", ""}, {"address", "/app/"}}, "That isn't an address."},
        {{{"id", ""}, {"address", "http://example.com/"}},
         "Only addresses on this computer (localhost) are checked."},
        {{{"id", ""}, {"address", "http://0.0.0.0:3000/"}},
         "Only addresses on this computer (localhost) are checked."},
        {{{"id", ""}, {"address", "http://localhost:3000/"}, {"path", "http://example.com/"}},
         "That isn't a path in the app."},
        {{{"id", ""}, {"address", "http://localhost:3000/"}, {"path", "//example.com/x"}},
         "The main window is missing"},
        {{{"id", ""}}, "Unknown project."},
        {{{"id", "../x"}}, "Unknown project."},
        {{{"id", "000000000000000000000000"}}, "This project isn't in the list any more."},
        {{{"id", id}, {"path", ".env"}}, "There is no page .env in the project."},
        {{{"id", id}, {"path", "../site/index.html"}},
         "There is no page ../site/index.html in the project."},
        {{{"id", id}, {"path", "/"}}, "The main window is missing"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.dump());
        EXPECT_EQ(answer_json(dispatch_call(app, "project_page_check", test.arguments)),
                  Json({{"error", test.error}}));
    }
}

}  // namespace
}  // namespace talvoria::project_apps
