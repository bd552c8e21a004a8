#include "shell/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/listener.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::shell {
namespace {

using testing::write_file;
// The desktop of these tests: one program registered as the default browser, which hands the
// address it was given to the test through a pipe, and one handler that says its descriptor
// limit. The desktop's choices are read from the XDG folders, which are set before GIO first looks
// at them; GIO reads them once a process, so the folder serves every test of the suite.
class DefaultBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        s_folder.emplace();
        const testing::TempFolder& folder = *s_folder;
        fs::create_directories(folder / "data" / "applications");
        fs::create_directories(folder / "config");
        ASSERT_EQ(::mkfifo((folder / "opened").c_str(), 0600), 0);
        auto program = folder / "browser";
        write_file(program, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"${GLIBC_TUNABLES-none}\" > '" +
                                (folder / "opened").string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        write_file(
            folder / "data" / "applications" / "talvoria-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                "NoDisplay=true\n");
        // A second handler says the descriptor limit it started with.
        auto limits = folder / "limits";
        write_file(limits,
                   "#!/bin/sh\necho $(ulimit -Sn) > '" + (folder / "opened").string() + "'\n");
        fs::permissions(limits, fs::perms::owner_all);
        write_file(folder / "data" / "applications" / "talvoria-test-limits.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test limits\nExec=" + limits.string() +
                       " %u\nMimeType=x-scheme-handler/talvoria-limits;\nNoDisplay=true\n");
        write_file(folder / "config" / "mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/http=talvoria-test-browser.desktop\n"
                   "x-scheme-handler/https=talvoria-test-browser.desktop\n"
                   "x-scheme-handler/talvoria-limits=talvoria-test-limits.desktop\n");
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (folder / "none").c_str(), 1);
    }

    static void TearDownTestSuite() { s_folder.reset(); }

    // What the browser was given, and its allocator settings ("none" when it had none); "" when
    // it said nothing within a generous limit.
    std::string opened() {
        int pipe = ::open((folder / "opened").c_str(), O_RDONLY | O_NONBLOCK);
        std::string text;
        pollfd ready{pipe, POLLIN, 0};
        while (text.find('\n') == std::string::npos && ::poll(&ready, 1, 60'000) > 0) {
            char buffer[512];
            ssize_t count = ::read(pipe, buffer, sizeof buffer);
            if (count <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(pipe);
        return text.substr(0, text.find('\n'));
    }

    static inline std::optional<testing::TempFolder> s_folder;
    const testing::TempFolder& folder = *s_folder;
};

// The browser starts with the user's allocator settings, not those put in the environment for
// WebKit's processes.
TEST_F(DefaultBrowser, AnAddressGoesToTheHandlerOfItsScheme) {
    const std::string address = "https://sign-in.test/authorize?client_id=a&state=b%2Bc";
    Status launched = open_web_address(address);
    ASSERT_TRUE(launched.ok()) << launched.error().message;
    EXPECT_EQ(opened(), address + " none");

    for (const std::optional<std::string>& user :
         {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.arena_max=2")}) {
        testing::ScopedVariable variable("GLIBC_TUNABLES", user);
        platform::set_web_process_allocator_settings();
        ASSERT_TRUE(open_web_address(address).ok());
        EXPECT_EQ(opened(), address + " " + user.value_or("none"));
    }
}

// The handler starts with the descriptor limit this program started with, not the raised one.
TEST_F(DefaultBrowser, TheHandlerStartsWithTheDescriptorLimitThisProgramStartedWith) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 1024)
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    rlimit started = before;
    started.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
    ASSERT_EQ(platform::raise_descriptor_limit(), before.rlim_max);

    Status launched = open_web_address("talvoria-limits://x");
    EXPECT_TRUE(launched.ok()) << launched.error().message;
    EXPECT_EQ(opened(), "1024");

    platform::keep_descriptor_limit_for_children(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST_F(DefaultBrowser, AnAddressWithoutAHandlerGivesTheDesktopsReason) {
    Status launched = open_web_address("talvoria-nothing-handles-this://x");
    ASSERT_FALSE(launched.ok());
    EXPECT_FALSE(launched.error().message.empty());
}

}  // namespace
}  // namespace talvoria::shell
