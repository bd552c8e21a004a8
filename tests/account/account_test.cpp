#include "account/account.hpp"
#include "account/account_sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "core/account_access.hpp"
#include "core/app_id.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "platform/web_url.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/account_stand_in.hpp"
#include "support/dispatch_call.hpp"
#include "support/oauth_stand_in.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::account {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::AccountStandIn;
using testing::ExchangeReply;

// Only a hang reaches this.
constexpr std::chrono::seconds k_sign_in_event_limit{30};

// Holds upper and lower case letters, digits, a hyphen and an underscore, so accepting it covers
// each kind of character. The install id tests use the same text as a valid id, and the stray
// request test uses it as a well-formed code that was never issued.
const std::string k_code = "Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";  // 43 characters
const std::string k_state = "StateStateStateStateStateStateStateState-_9";

// ---- records ------------------------------------------------------------------------------------

TEST(AccountRecords, ProfilesAreReadStrictlyAndWrittenInTheirOrder) {
    struct Case {
        std::string what;
        std::string body;
        bool readable;
    };
    // The unreadable bodies each differ from a good profile in one respect, so a failure points at
    // one rule. An empty name is allowed, as the first case shows, while an absent one of the
    // required keys is not.
    const Case cases[] = {
        {"complete, with a key the app does not know", R"({"plan":{"status":"active","name":"Pro",
          "id":"p"},"user":{"email":"a@b.c","name":"","id":"u","avatar":"x"},"extra":1})",
         true},
        {"no plan", R"({"user":{"id":"u","name":"","email":"a@b.c"}})", false},
        {"no e-mail", R"({"user":{"id":"u","name":""},"plan":{"id":"p","name":"P","status":"s"}})",
         false},
        {"a key given twice inside", R"({"user":{"id":"u","id":"v","name":"","email":"e"},
          "plan":{"id":"p","name":"P","status":"s"}})",
         false},
        {"a number for a text", R"({"user":{"id":7,"name":"","email":"e"},
          "plan":{"id":"p","name":"P","status":"s"}})",
         false},
        {"not JSON", "<html>", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_answer<AccountProfile>(c.body).ok(), c.readable) << c.what;

    // The first case has the plan before the user and its keys in another order, with two unknown
    // keys. Written again, the user comes first, the keys have their fixed order and the unknown
    // ones are gone. Keep that case at index 0.
    auto profile = read_answer<AccountProfile>(cases[0].body);
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(Json(profile.value()).dump(), R"({"user":{"id":"u","name":"","email":"a@b.c"},)"
                                            R"("plan":{"id":"p","name":"Pro","status":"active"}})");
}

// ---- the device ---------------------------------------------------------------------------------

TEST(AccountDevice, NamesAreTidiedAndCut) {
    struct Case {
        std::string text;
        std::size_t max;
        std::optional<std::string> expected;
    };
    // The limit counts characters, not bytes: four two-byte letters cut at 3 leave three letters,
    // or six bytes. Control characters and Unicode spaces count as blanks, and a run of blanks
    // becomes one space. Cutting "ab cd" at 3 gives "ab" and a space, and that space is dropped
    // too. If nothing is left, the answer is no name rather than an empty one.
    const Case cases[] = {
        {"  Ada's\tlaptop\n", 80, "Ada's laptop"},
        {"Büro\u00a0\u2003Rechner\x01x\x7f", 80, "Büro Rechner x"},
        {"éééé", 3, "ééé"},
        {"ab cd", 3, "ab"},
        {" \t\r\n\u3000", 80, std::nullopt},
        {"", 80, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_name(c.text, c.max), c.expected) << c.text;
}

TEST(AccountDevice, ComputerNameAndSystemLabelOfALinuxDesktop) {
    const std::string long_name(100, 'n');
    struct NameCase {
        std::optional<std::string> machine_info;
        std::string host_name;
        std::string expected;
    };
    // The pretty name wins when it has visible text, in either kind of quotes and with backslash
    // escapes undone. Otherwise the host name is used, and "Linux" when that is empty as well. The
    // same tidying applies here: two spaces shrink to one, and a host name of 100 letters is cut
    // to 80.
    const NameCase names[] = {
        {"PRETTY_HOSTNAME=\"Ada's \\\"big\\\" desk\"\nCHASSIS=laptop\n", "ada-pc",
         "Ada's \"big\" desk"},
        {"PRETTY_HOSTNAME='Studio  One'\n", "ada-pc", "Studio One"},
        {"# nothing pretty\nCHASSIS=desktop\n", "ada-pc", "ada-pc"},
        {"PRETTY_HOSTNAME=\"  \"\n", "ada-pc", "ada-pc"},
        {std::nullopt, long_name, std::string(80, 'n')},
        {std::nullopt, "", "Linux"},
    };
    for (const NameCase& c : names) {
        // An absent value stands for a file that could not be read, which is not the same as an
        // empty file. The view points into the case's own string, which outlives the call.
        std::optional<std::string_view> info;
        if (c.machine_info)
            info = *c.machine_info;
        EXPECT_EQ(computer_name_from(info, c.host_name), c.expected) << c.host_name;
    }

    struct LabelCase {
        std::optional<std::string> os_release;
        std::string expected;
    };
    // Labels are cut at 32 characters, so the Fedora name ends in the middle of "Edition", while
    // the Debian one has 30 and stays whole. The plain NAME key is no substitute: with only that
    // present the answer is "Linux".
    const LabelCase labels[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nPRETTY_NAME=\"Fedora Linux 40 (Workstation Edition Prerelease)\"\n",
         "Fedora Linux 40 (Workstation Edi"},
        {"NAME=Arch\n", "Linux"},
        {std::nullopt, "Linux"},
    };
    for (const LabelCase& c : labels) {
        std::optional<std::string_view> release;
        if (c.os_release)
            release = *c.os_release;
        EXPECT_EQ(os_label_from(release), c.expected);
    }
    // These two read the machine the test runs on, so no exact text can be expected, only that the
    // fallbacks leave neither of them empty.
    EXPECT_FALSE(computer_name().empty());
    EXPECT_FALSE(os_label().empty());
}

TEST(AccountDevice, TheInstallIdIsKeptOnceValidAndReplacedOtherwise) {
    testing::TempFolder folder;
    // Two levels that do not exist yet, so the first call has to create both before it can write
    // the file.
    const std::filesystem::path local = folder.path() / "local" / "data";
    const std::filesystem::path file = local / "install-id";

    // Missing: made, with its folders, and the same one answered from then on.
    auto made = install_id(local);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->size(), 43u);
    EXPECT_EQ(platform::read_whole_file(file).value(), *made);
    EXPECT_EQ(install_id(local).value(), *made);

    struct Case {
        std::string saved;
        bool kept;
    };
    // Blanks around a valid id are forgiven, but the id itself must have exactly 43 characters of
    // the right alphabet. The case ending in an equals sign has the right length and fails on the
    // alphabet alone; its neighbours fail on length with 44 and 42 characters.
    const Case cases[] = {
        {k_code + "\n", true},         {"  " + k_code + " \r\n", true},     {k_code + "A", false},
        {k_code.substr(0, 42), false}, {k_code.substr(0, 42) + "=", false}, {"", false},
    };
    // Every round overwrites the file first, so what an earlier round left there does not matter.
    // When the saved text is rejected, the new id must also be in the file, or the next start
    // would answer yet another one.
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::write_file_atomic(file, c.saved).ok());
        auto id = install_id(local);
        ASSERT_TRUE(id.ok());
        if (c.kept) {
            EXPECT_EQ(*id, k_code) << c.saved;
        } else {
            EXPECT_NE(*id, k_code) << c.saved;
            EXPECT_EQ(id->size(), 43u);
            EXPECT_EQ(platform::read_whole_file(file).value(), *id);
        }
    }

    // A file where the folder should be.
    auto refused = install_id(file / "below");
    // The parent is a regular file, so no folder can be made below it. An id that could not be
    // saved is reported as an error instead of being handed out, since it would differ at the next
    // call.
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Could not save the install id: "))
        << refused.error().message;

    // A folder that was never found: nothing is written, in particular not below the working
    // folder.
    const std::pair<std::filesystem::path, std::string> unfound[] = {
        {"", "Could not find the app's data folder: no folder is known"},
        {"unfound-data",
         "Could not find the app's data folder: \"unfound-data\" is not an absolute path"},
    };
    // Both checks are non-fatal, so each path gets tested. The message is read only from a failed
    // result, and an unexpected success compares as an empty string and fails the check.
    for (const auto& [given, sentence] : unfound) {
        auto id = install_id(given);
        EXPECT_FALSE(id.ok()) << given;
        EXPECT_EQ(id.ok() ? std::string() : id.error().message, sentence) << given;
    }
    // These relative names are looked up in the working folder of the test process, which is where
    // a relative data folder would have ended up.
    EXPECT_FALSE(std::filesystem::exists("install-id"));
    EXPECT_FALSE(std::filesystem::exists("unfound-data"));
}

// ---- matching the browser's return and pasted text ----------------------------------------------

TEST(AccountSignInText, CallbacksAndPastesMatchOnlyThisSignIn) {
    // The path and query as they stand in a request line. The paste cases put a host and port in
    // front of the same text to form a whole address.
    const std::string good = fmt::format("/callback?code={}&state={}", k_code, k_state);
    struct TargetCase {
        std::string what;
        std::string target;
        bool matches;
    };
    // The order of the two keys is free, but there must be exactly one code and one state, nothing
    // else, and the exact path. In the alphabet case 42 good characters are followed by an encoded
    // plus sign, which makes 43 once decoded, so the length alone would not turn it away.
    const TargetCase targets[] = {
        {"the callback", good, true},
        {"state first", fmt::format("/callback?state={}&code={}", k_state, k_code), true},
        {"another state", fmt::format("/callback?code={}&state={}x", k_code, k_state), false},
        {"no state", fmt::format("/callback?code={}", k_code), false},
        {"a third key", good + "&iss=x", false},
        {"a key twice", good + "&code=" + k_code, false},
        {"a fragment", good + "#top", false},
        {"a 42-character code",
         fmt::format("/callback?code={}&state={}", k_code.substr(1), k_state), false},
        {"a 44-character code", fmt::format("/callback?code={}A&state={}", k_code, k_state), false},
        {"a code outside the alphabet",
         fmt::format("/callback?code={}%2B&state={}", k_code.substr(1), k_state), false},
        {"another path", fmt::format("/callback/?code={}&state={}", k_code, k_state), false},
        {"the root", fmt::format("/?code={}&state={}", k_code, k_state), false},
    };
    for (const TargetCase& c : targets) {
        auto code = callback_code(c.target, k_state);
        EXPECT_EQ(code.has_value(), c.matches) << c.what;
        if (code) {
            EXPECT_EQ(*code, k_code);
        }
    }

    const std::string not_this =
        "That address isn't this sign-in. Copy the address from the browser's address bar and "
        "paste it again.";
    const std::string neither =
        "Paste the sign-in code, or the whole address from the browser's address bar.";
    struct PasteCase {
        std::string what;
        std::string pasted;
        std::string expected;  // the code, or the sentence
    };
    // A paste may be a bare code or contain a callback address anywhere in its text, even without
    // a scheme. The port is not compared, as the function is given only the state. An address
    // whose state differs, here by one extra character, gets its own sentence, so the user learns
    // that the address belongs to another sign-in.
    const PasteCase pastes[] = {
        {"the bare code with spaces and a line break", "   " + k_code + "\n", k_code},
        {"the address from the address bar", "http://127.0.0.1:41234" + good, k_code},
        {"the address after other words, and words after it",
         "here it is:127.0.0.1:1" + good + " thanks", k_code},
        {"an address of another sign-in", "http://127.0.0.1:41234" + good + "0", not_this},
        {"nothing", " \n\t", "Paste the sign-in code."},
        {"a code one character short", k_code.substr(1), neither},
        {"words", "I signed in", neither},
    };
    for (const PasteCase& c : pastes) {
        auto code = code_from_paste(c.pasted, k_state);
        // Success and failure are folded into one string, so a single column of the table can hold
        // either the expected code or the expected sentence.
        EXPECT_EQ(code.ok() ? code.value() : code.error().message, c.expected) << c.what;
    }
}

// ---- revoking ----------------------------------------------------------------------------------

TEST(AccountRevoke, TheWebsiteSaysWhetherTheTokenIsGone) {
    platform::Runtime runtime(1, 2);
    AccountStandIn& site = AccountStandIn::instance();
    struct Case {
        int status;
        bool revoked;
    };
    // A 401 counts as gone, because a website that no longer accepts the token leaves nothing to
    // revoke. A 404 or a 500 says nothing certain about the token, so it does not count.
    const Case cases[] = {{204, true}, {200, true}, {401, true}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        testing::SignInSite answering;
        answering.revoke_status = c.status;
        site.serve_sign_in(answering);
        EXPECT_EQ(testing::run_task(runtime, revoke_remote("device-token-1")), c.revoked)
            << c.status;
        // The same token is sent in every round, yet exactly one is expected here, so this also
        // relies on serving a new site to start with an empty record.
        EXPECT_EQ(site.revoked_tokens(), std::vector<std::string>{"device-token-1"});
    }
    site.reset();
}

// ---- the sign-in, against the account website's stand-in ---------------------------------------

// What a browser gets back from a raw request to the loopback port: the status line, or nothing.
std::string loopback_status_line(std::uint16_t port, const std::string& bytes) {
    // Failures to get a connection come back as plain words. They do not start with "HTTP/", so
    // callers can tell them from a real status line.
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
        return "no socket";
    // Ends a read after ten seconds without data. This has to stay well above the sign-in's own
    // limit for a request head, or the tests that wait for the answer to an unfinished head would
    // see nothing.
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // With no bytes the connection is still made and kept open, which plays a client that says
        // nothing. The flag on the send keeps a closed peer from ending the test process with
        // SIGPIPE.
        if (!bytes.empty())
            (void)::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buffer[1024];
        // Reads until the peer closes, the time limit passes or the connection breaks. All three
        // end the loop alike, and whatever arrived before is kept.
        for (;;) {
            ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    } else {
        answer = "refused";
    }
    ::close(socket);
    // When there is no line break the search gives npos, and the whole text is returned. So
    // "refused" stays as it is, and a connection dropped without an answer gives an empty string.
    return answer.substr(0, answer.find("\r\n"));
}

// The target goes into the request untouched. That lets a test send a fragment, which an ordinary
// HTTP client would remove before sending.
std::string raw_get(const std::string& target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

// Whether anything still answers HTTP on the loopback port. A listener that is closing may still
// take the connection, and then drops it unanswered.
bool loopback_serves(std::uint16_t port) {
    // Any status counts, even a 404. The root is not the callback path, so asking for it does not
    // use up a sign-in that is still waiting.
    return loopback_status_line(port, raw_get("/")).starts_with("HTTP/");
}

// Another program's two items under the token's keychain entry, which make every write to it
// fail until they are gone.
class ForeignTokenItems {
public:
    // Stores one item per schema, with the same service and account in both. libsecret also
    // records the schema's name with an item, so the second store does not replace the first, and
    // a search by service and account alone finds two.
    ForeignTokenItems() {
        for (const SecretSchema* schema : {&m_first, &m_second}) {
            GError* error = nullptr;
            // The temporary strings behind the c_str() pointers live until the end of the whole
            // call, which is long enough because the call is synchronous. The last null ends the
            // list of attributes.
            secret_password_store_sync(schema, SECRET_COLLECTION_DEFAULT, "other", "theirs",
                                       nullptr, &error, "service", service().c_str(), "account",
                                       std::string(k_token_account).c_str(), nullptr);
            EXPECT_EQ(error, nullptr);
        }
    }
    // Clears by the same two schemas, so only these items are removed and not one the app wrote.
    // This has to happen before the fixture's TearDown deletes the entry.
    ~ForeignTokenItems() {
        for (const SecretSchema* schema : {&m_first, &m_second}) {
            secret_password_clear_sync(schema, nullptr, nullptr, "service", service().c_str(),
                                       "account", std::string(k_token_account).c_str(), nullptr);
        }
    }

private:
    static std::string service() { return std::string(app_id()); }
    // The braces set the rest of the struct to zero. The empty attribute after the second ends the
    // list, and flags of zero make libsecret match on the schema's name as well.
    static SecretSchema schema(const char* name) {
        SecretSchema value{};
        value.name = name;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }
    SecretSchema m_first = schema("org.example.First");
    SecretSchema m_second = schema("org.example.Second");
};

// The real keychain, the account website's stand-in, and a scripted browser that the headless
// app's opener hands the sign-in page to.
class AccountSignIn : public ::testing::Test {
protected:
    // Skipping or failing here keeps the test body from running, but TearDown still runs. The
    // token is deleted first because an app that holds one refuses to start a sign-in.
    void SetUp() override {
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(secrets::delete_entry(k_token_account).ok());
        site.serve_sign_in();
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        // The flag is read at each opening, so a test can clear it after SetUp. The answer is
        // success either way: the sign-in then believes the page was opened and waits, and the
        // test decides when the browser visits it.
        app.set_browser([this](const std::string& address) -> Status {
            if (follows)
                browser.open(address);
            return ok();
        });
        // The hint and the overall limit lie beyond the 30 seconds a test waits for an event, so
        // neither gets in the way unless a test shortens it. The other times are short, since
        // tests do run into them: an exchange that is held open costs one second.
        timings.paste_hint = 60s;
        timings.limit = 60s;
        timings.head_limit = 300ms;
        timings.retry_pause = 20ms;
        timings.claim_poll = 20ms;
        timings.exchange_limit = 1s;
    }

    // Visits end first, because they may still be talking to the website that is reset next. The
    // keychain is checked again since this also runs after a skipped test, where the user's own
    // keychain must not be touched.
    void TearDown() override {
        browser.finish();
        site.reset();
        if (!testing::private_keychain_missing()) {
            EXPECT_TRUE(secrets::delete_entry(k_token_account).ok());
        }
    }

    // Made on first use, not in SetUp, so that a test can change the timings beforehand. They are
    // handed over only at that moment, so any change has to come before the first command.
    AccountLogin& login() {
        if (auto* existing = app.state().try_get<AccountLogin>())
            return *existing;
        return app.state().emplace<AccountLogin>(timings);
    }

    // Makes sure the login state exists, runs the command and waits for its answer. A command that
    // succeeds answers null here, and one that fails answers an object with the sentence under
    // "error".
    Json call(std::string name, Json arguments = Json::object()) {
        login();
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Waits for the next event named `name` after the first `seen` events; null when none came.
    Json next_event(std::string_view name, std::size_t seen = 0) {
        // The count is how many events must exist, so the newest of them sits at count - 1. With
        // two seen, it waits for a third and looks at index 2. Events with other names are passed
        // over, and each further one gets the full time limit again.
        for (std::size_t count = seen + 1; app.wait_for_events(count, k_sign_in_event_limit);
             ++count) {
            const shell::EmittedEvent event = app.events().at(count - 1);
            if (event.name == name)
                return event.payload;
        }
        return nullptr;
    }

    // The whole history since the fixture was made, not just the new events. Comparing it with an
    // exact list also shows that no unexpected event was sent up to then.
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : app.events())
            names.push_back(event.name);
        return names;
    }

    // No value means the keychain was read and holds no token. A keychain that could not be read
    // is not expected here.
    std::optional<std::string> saved() { return saved_token().value(); }

    // The last sign-in's state and loopback port, as the website received them.
    std::string state() { return site.registrations().back()["state"]; }
    // The port is known only from the redirect address sent at registration, so at least one start
    // must have reached the website. A start that the website refused counts as well.
    std::uint16_t port() {
        std::string redirect = site.registrations().back()["redirectUri"];
        return *platform::parse_web_url(redirect)->port;
    }

    // The order of these members matters. The app is given the folder's path, so the folder is
    // made before it and removed after it.
    AccountStandIn& site = AccountStandIn::instance();
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
    LoginTimings timings;
    // When false, an opened address is only recorded, and the test itself sends the browser there
    // or pastes a code.
    bool follows = true;
    // Last, so that its visits end while the servers they reach still answer.
    testing::ScriptedBrowser browser;
};

TEST_F(AccountSignIn, TheBrowserSignsInAndTheTokenIsKept) {
    ASSERT_EQ(call("account_start_login"), Json(nullptr));

    Json profile = next_event("account-signed-in");
    EXPECT_EQ(profile.dump(),
              R"({"user":{"id":"u-41","name":"Ada Lovelace","email":"ada@example.com"},)"
              R"("plan":{"id":"plan-pro","name":"Pro","status":"active"}})");
    EXPECT_EQ(saved(), "device-token-7f3a9c");
    EXPECT_EQ(app.presented_count(), 1);
    EXPECT_EQ(event_names(), std::vector<std::string>{"account-signed-in"});

    // What the website was told: the keys in their order, the device as this computer names it.
    ASSERT_EQ(site.registrations().size(), 1u);
    Json sign_in = site.registrations()[0];
    // The keys are compared in the order they were sent, which works because this JSON type keeps
    // insertion order instead of sorting.
    std::vector<std::string> keys;
    for (const auto& [key, value] : sign_in.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "codeChallenge", "redirectUri", "installId",
                                              "deviceName", "os", "appVersion"}));
    EXPECT_EQ(sign_in["state"].get<std::string>().size(), 43u);
    EXPECT_EQ(sign_in["codeChallenge"].get<std::string>().size(), 43u);
    EXPECT_EQ(sign_in["redirectUri"], fmt::format("http://127.0.0.1:{}/callback", port()));
    EXPECT_EQ(sign_in["installId"], install_id(app.paths().app_local_data).value());
    EXPECT_EQ(sign_in["deviceName"], computer_name());
    EXPECT_EQ(sign_in["os"], os_label());
    EXPECT_EQ(sign_in["appVersion"], "0.3.0");
    EXPECT_EQ(app.opened_addresses(),
              std::vector<std::string>{fmt::format("{}/auth/desktop?state={}", site.origin(),
                                                   sign_in["state"].get<std::string>())});
    // The event can arrive before the browser has followed its last redirect, so the visit must
    // end before the completion page is checked.
    browser.finish();
    EXPECT_EQ(site.completions(), std::vector<std::string>{"connected"});

    // Connected: another sign-in is refused until sign-out.
    EXPECT_EQ(call("account_start_login")["error"],
              "This app is already connected to an account. Sign out first to connect another "
              "account.");
    // Still one registration: the refusal came from the app itself, before the website was asked.
    EXPECT_EQ(site.registrations().size(), 1u);
}

TEST_F(AccountSignIn, APastedAddressOrCodeSignsIn) {
    follows = false;
    struct Case {
        std::string what;
        std::function<std::string(const std::string& code)> pasted;
    };
    // The lambdas run after the start command, so the port and state they read belong to the
    // sign-in of their own round.
    const Case cases[] = {
        {"the whole address",
         [this](const std::string& code) {
             return fmt::format("http://127.0.0.1:{}/callback?code={}&state={}", port(), code,
                                state());
         }},
        {"the bare code with spaces and a line break",
         [](const std::string& code) { return "  " + code + "\r\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The token from the round before would make the next start fail as already connected.
        ASSERT_TRUE(secrets::delete_entry(k_token_account).ok());
        // Remembers how many events there were, so that the signed-in event of an earlier round is
        // not taken for this one.
        const std::size_t seen = app.events().size();
        ASSERT_EQ(call("account_start_login"), Json(nullptr));
        // The website issues a code for this state directly, which stands for a browser visit
        // whose redirect never reached the app.
        const std::string code = site.issue_code(state());
        EXPECT_EQ(call("account_submit_login_code", {{"code", c.pasted(code)}}), Json(nullptr));
        EXPECT_EQ(saved(), "device-token-7f3a9c");
        EXPECT_EQ(next_event("account-signed-in", seen)["user"]["id"], "u-41");
        EXPECT_EQ(site.exchanges().back()["code"], code);
        // The sign-in is over: its loopback is gone and a paste finds nothing waiting.
        EXPECT_FALSE(loopback_serves(port()));
        EXPECT_EQ(call("account_submit_login_code", {{"code", code}})["error"],
                  "Sign-in isn't waiting. Start it again from the app.");
    }
}

TEST_F(AccountSignIn, StrayRequestsAreTurnedAwayAndTheSignInKeepsWaiting) {
    follows = false;
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    const std::string good_state = state();
    const std::string code = k_code;
    // Each request breaks one rule: the state, the set of keys, the code's length, the path, the
    // method or the form of the request line. The two last ones never finish a head and get their
    // 404 once the head's time limit of 300 ms has passed.
    const std::vector<std::string> strays = {
        raw_get(fmt::format("/callback?code={}&state={}", code, k_state)),
        raw_get(fmt::format("/callback?code={}&state={}&iss=x", code, good_state)),
        raw_get(fmt::format("/callback?code={}&code={}&state={}", code, code, good_state)),
        raw_get(fmt::format("/callback?code={}&state={}#x", code, good_state)),
        raw_get(fmt::format("/callback?code={}&state={}", code.substr(1), good_state)),
        raw_get(fmt::format("/callback?code={}A&state={}", code, good_state)),
        raw_get(fmt::format("/favicon.ico?code={}&state={}", code, good_state)),
        fmt::format("POST /callback?code={}&state={} HTTP/1.1\r\n\r\n", code, good_state),
        fmt::format("GET  /callback?code={}&state={} HTTP/1.1\r\n\r\n", code, good_state),
        fmt::format("GET /callback?code={}&state={} HTTP/2\r\n\r\n", code, good_state),
        // A request head that never ends.
        fmt::format("GET /callback?code={}&state={} HTTP/1.1\r\n", code, good_state),
        // Nothing at all.
        "",
    };
    for (const std::string& stray : strays)
        EXPECT_EQ(loopback_status_line(port(), stray), "HTTP/1.1 404 Not Found") << stray;

    browser.open(app.opened_addresses().back());
    EXPECT_EQ(next_event("account-signed-in")["plan"]["id"], "plan-pro");
    EXPECT_EQ(event_names(), std::vector<std::string>{"account-signed-in"});
    // One exchange in all, so none of the strays had its code sent to the website.
    EXPECT_EQ(site.exchanges().size(), 1u);
}

TEST_F(AccountSignIn, ASecondStartAbandonsTheFirstQuietly) {
    follows = false;
    // Set before the first command, which is when the timings are passed on. It is short because
    // this test waits for the hint to appear.
    timings.paste_hint = 300ms;
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    // Must be kept now, since port() answers for the latest registration and changes with the
    // second start.
    const std::uint16_t first_port = port();
    const std::string first_page = app.opened_addresses().back();
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    ASSERT_NE(Json(state()), site.registrations()[0]["state"]);

    // Only the second sign-in's hint appears; the first one's, due earlier, stayed silent.
    ASSERT_TRUE(app.wait_for_events(1, k_sign_in_event_limit));
    EXPECT_EQ(event_names(), std::vector<std::string>{"account-login-paste"});
    EXPECT_FALSE(loopback_serves(first_port));

    // The first sign-in's page brings the browser back to a loopback that is gone.
    browser.open(first_page);
    // Waits until the visit is over. Without it the check for no exchanges could pass simply
    // because the browser had not got that far.
    browser.finish();
    EXPECT_TRUE(site.exchanges().empty());
    browser.open(app.opened_addresses().back());
    EXPECT_EQ(next_event("account-signed-in")["user"]["email"], "ada@example.com");
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"account-login-paste", "account-signed-in"}));
}

TEST_F(AccountSignIn, APasteThatFailsLeavesTheBrowserPathWorking) {
    follows = false;
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    // A well-formed code that the website never issued.
    EXPECT_EQ(call("account_submit_login_code", {{"code", k_code}})["error"],
              "The sign-in code expired or was already used. Start sign-in again.");
    EXPECT_EQ(saved(), std::nullopt);

    // The same page and loopback as before the failed paste. The failure went back as the
    // command's answer, so the event list at the end holds no error event.
    browser.open(app.opened_addresses().back());
    EXPECT_EQ(next_event("account-signed-in")["user"]["id"], "u-41");
    EXPECT_EQ(saved(), "device-token-7f3a9c");
    EXPECT_EQ(event_names(), std::vector<std::string>{"account-signed-in"});
}

// The browser comes back while a pasted code is in its exchange (held by the website): its code
// waits, and is exchanged only when the paste fails.
TEST_F(AccountSignIn, ABrowserReturnDuringAPastedExchangeWaitsItsTurn) {
    follows = false;
    // The second field makes the website take the request and leave it unanswered, so that attempt
    // ends only at the exchange limit of one second.
    const ExchangeReply held{"", true};
    struct Case {
        std::string what;
        std::deque<ExchangeReply> paste_replies;
        bool paste_signs_in;
    };
    // Scripted replies are used up first, and after them the website answers normally. In the
    // first case the paste times out and then gets a 400, and the browser's code makes a third
    // exchange. In the second the paste's second attempt succeeds, so there are two and the
    // browser's code is never sent.
    const Case cases[] = {
        {"the paste fails", {held, {testing::http_reply(400), false}}, false},
        {"the paste signs in", {held}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(secrets::delete_entry(k_token_account).ok());
        // Also clears the website's records, so the counts at the end of a round cover that round
        // only.
        site.serve_sign_in();
        browser.finish();
        const std::size_t seen = app.events().size();
        ASSERT_EQ(call("account_start_login"), Json(nullptr));
        site.script_exchanges(c.paste_replies);
        auto pasting = testing::start_call(app, "account_submit_login_code",
                                           {{"code", site.issue_code(state())}});
        // Once the website has the exchange, the paste surely came first. Opening the browser
        // earlier would leave it to chance which code is exchanged first.
        while (site.exchanges().empty())
            std::this_thread::sleep_for(10ms);
        browser.open(app.opened_addresses().back());

        // Waits for the paste's outcome, which settles whether the browser's code gets its turn.
        // Only then is the signed-in event looked for.
        Json pasted = testing::answer_json(pasting.get());
        EXPECT_EQ(next_event("account-signed-in", seen)["user"]["id"], "u-41");
        browser.finish();
        EXPECT_EQ(saved(), "device-token-7f3a9c");
        if (c.paste_signs_in) {
            EXPECT_EQ(pasted, Json(nullptr));
            // The held browser request was dropped without an answer.
            EXPECT_EQ(browser.answers().back(), "");
            EXPECT_TRUE(site.completions().empty());
            EXPECT_EQ(site.exchanges().size(), 2u);
        } else {
            EXPECT_EQ(pasted["error"],
                      "Couldn't finish signing in: it took too long to answer. Try again; if it "
                      "keeps happening, check the connection (or the server's address).");
            EXPECT_EQ(site.completions(), std::vector<std::string>{"connected"});
            EXPECT_EQ(site.exchanges().size(), 3u);
        }
    }
}

TEST_F(AccountSignIn, ExchangeOutcomes) {
    follows = false;
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    const std::string expired =
        "The sign-in code expired or was already used. Start sign-in again.";
    auto json_reply = [](int status, std::string body) {
        return ExchangeReply{
            testing::http_reply(status, body, {{"Content-Type", "application/json"}}), false};
    };
    const ExchangeReply held{"", true};
    const std::string profile =
        R"({"user":{"id":"u","name":"","email":"e"},"plan":{"id":"p","name":"P","status":"s"}})";
    struct Case {
        std::string what;
        std::deque<ExchangeReply> replies;
        std::string error;  // empty: signed in
        std::size_t attempts;
    };
    // One sign-in serves the whole table, as a failed paste leaves it waiting; the case that
    // succeeds must therefore stay last. A 4xx ends the paste at once. A time-out, a server
    // failure or an answer that cannot be used is tried once more, and the second attempt decides
    // the message. The exception is a 400 after a time-out: the first attempt may have used up the
    // code, so the time-out is reported.
    const Case cases[] = {
        {"refused with a message",
         {json_reply(403, R"({"message":"This account is paused."})")},
         "This account is paused.",
         1},
        {"refused without a readable message", {json_reply(403, R"({"reason":"no"})")}, expired, 1},
        {"another 4xx", {json_reply(410, "")}, expired, 1},
        {"a first attempt that times out, then 400",
         {held, json_reply(400, "")},
         "Couldn't finish signing in: it took too long to answer. Try again; if it keeps "
         "happening, check the connection (or the server's address).",
         2},
        {"200 is not 201",
         {json_reply(200, R"({"deviceToken":"t","profile":)" + profile + "}"),
          json_reply(200, "{}")},
         "The account website could not finish sign-in (HTTP 200 OK).",
         2},
        {"an unreadable answer, then a server failure",
         {json_reply(201, R"({"deviceToken":"t"})"), json_reply(502, "")},
         "The account website could not finish sign-in (HTTP 502 Bad Gateway).",
         2},
        {"a server failure, then an empty token",
         {json_reply(503, ""), json_reply(201, R"({"deviceToken":"","profile":)" + profile + "}")},
         "The account website returned an invalid sign-in response.",
         2},
        {"a server failure, then success", {json_reply(500, "")}, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        site.script_exchanges(c.replies);
        // The website's record grows over the whole table, so the attempts of one case are the
        // difference. A time-out and then a 400, for instance, adds 2.
        const std::size_t before = site.exchanges().size();
        Json answer = call("account_submit_login_code", {{"code", site.issue_code(state())}});
        EXPECT_EQ(site.exchanges().size() - before, c.attempts);
        if (c.error.empty()) {
            EXPECT_EQ(answer, Json(nullptr));
            EXPECT_EQ(saved(), "device-token-7f3a9c");
        } else {
            EXPECT_EQ(answer["error"], c.error);
            // Holds even where the website sent a token, as in the case with status 200: a token
            // from an answer that was not accepted is not kept.
            EXPECT_EQ(saved(), std::nullopt);
        }
    }
    // Each exchange carried the sign-in's verifier, which only this process knows.
    for (const Json& exchange : site.exchanges())
        EXPECT_EQ(exchange["verifier"].get<std::string>().size(), 43u);
    EXPECT_EQ(event_names(), std::vector<std::string>{"account-signed-in"});
}

TEST_F(AccountSignIn, ATokenTheKeychainRefusesIsRevoked) {
    follows = false;
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    {
        // The foreign items exist only inside this block, so the save fails, and the entry can be
        // read again after it.
        ForeignTokenItems foreign;
        browser.open(app.opened_addresses().back());
        // No command is waiting when the browser brings the code, so the failure is reported as an
        // event whose payload is the sentence itself.
        Json error = next_event("account-login-error");
        ASSERT_TRUE(error.is_string()) << error.dump();
        EXPECT_TRUE(error.get<std::string>().starts_with(
            "Could not save the account token in the system keychain: Entry is matched by 2 "
            "credentials"))
            << error;
        browser.finish();
    }
    // The website had already issued the token. As the app could not keep it, it was given back,
    // so no unused device stays connected to the account.
    EXPECT_EQ(site.revoked_tokens(), std::vector<std::string>{"device-token-7f3a9c"});
    EXPECT_EQ(site.completions(), std::vector<std::string>{"failed"});
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_EQ(app.presented_count(), 0);
}

TEST_F(AccountSignIn, EndedSignInsRefusePastes) {
    follows = false;
    // Long enough for the start to answer, short enough to run out while nobody brings a code.
    // Like the other timings, it must be set before the first command.
    timings.limit = 200ms;
    EXPECT_EQ(call("account_submit_login_code", {{"code", k_code}})["error"],
              "Sign-in isn't waiting. Start it again from the app.");

    // Out of time: the error event, and the session stays done until the next start or cancel.
    ASSERT_EQ(call("account_start_login"), Json(nullptr));
    EXPECT_EQ(next_event("account-login-error"),
              "Sign-in timed out. Start again when you are ready.");
    // A sign-in that ran out of time is refused with another sentence than one that was never
    // started. The cancel that follows clears it, and the first sentence is back.
    EXPECT_EQ(call("account_submit_login_code", {{"code", k_code}})["error"],
              "Sign-in is already finishing.");
    EXPECT_EQ(call("account_cancel_login"), Json(nullptr));
    EXPECT_EQ(call("account_submit_login_code", {{"code", k_code}})["error"],
              "Sign-in isn't waiting. Start it again from the app.");
    EXPECT_TRUE(site.exchanges().empty());
}

TEST_F(AccountSignIn, RefusedStartsLeaveNothingWaiting) {
    struct Case {
        int status;
        std::string error;
    };
    // A status of 200 is refused too: the website must give the exact status expected for a new
    // registration, not just any success.
    const Case cases[] = {
        {429, "Too many sign-in attempts. Wait a minute and try again."},
        {500, "The account website could not start sign-in (HTTP 500 Internal Server Error)."},
        {200, "The account website could not start sign-in (HTTP 200 OK)."},
    };
    // There is no cancel between the rounds, so each start also shows that the refused one before
    // it left nothing in the way.
    for (const Case& c : cases) {
        testing::SignInSite refusing;
        refusing.register_status = c.status;
        site.serve_sign_in(refusing);
        EXPECT_EQ(call("account_start_login")["error"], c.error);
        // The loopback is already open when the website is asked, because its port is part of the
        // redirect address. A refused start therefore has to close it again.
        EXPECT_FALSE(loopback_serves(port()));
    }
    EXPECT_TRUE(app.opened_addresses().empty());

    // A browser that cannot be opened cancels the sign-in.
    site.serve_sign_in();
    // Here the website accepts the registration and the failure comes one step later. The sign-in
    // must be undone all the same, so a paste finds nothing waiting and the loopback is closed.
    app.set_browser([](const std::string&) -> Status { return Error("no browser is set"); });
    EXPECT_EQ(call("account_start_login")["error"],
              "Could not open the browser: no browser is set");
    EXPECT_EQ(call("account_submit_login_code", {{"code", k_code}})["error"],
              "Sign-in isn't waiting. Start it again from the app.");
    EXPECT_FALSE(loopback_serves(port()));
}

}  // namespace
}  // namespace talvoria::account
