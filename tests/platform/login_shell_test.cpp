#include "platform/login_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/fs.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::ScopedVariable;

TEST(UserPath, ChoosesAnAbsoluteShell) {
    struct Case {
        const char* shell_variable;
        const char* account_shell;
        std::string chosen;
    };
    const Case cases[] = {
        {"/bin/bash", "/usr/bin/fish", "/bin/bash"},
        {nullptr, "/usr/bin/fish", "/usr/bin/fish"},
        {"", "/usr/bin/fish", "/usr/bin/fish"},
        {"zsh", "/usr/bin/fish", "/usr/bin/fish"},
        {"/bin/\xff", "/usr/bin/fish", "/usr/bin/fish"},  // not valid text
        {nullptr, nullptr, "/bin/sh"},
        {"zsh", "", "/bin/sh"},
        {nullptr, "fish", "/bin/sh"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(choose_login_shell(test.shell_variable, test.account_shell), test.chosen)
            << (test.shell_variable ? test.shell_variable : "(unset)") << " / "
            << (test.account_shell ? test.account_shell : "(none)");
    }
}

// A stand-in login shell: checks that it was called with exactly "-ilc" and one script, then
// runs `body` (which may print, set PATH, or hang) with the script in "$2".
std::filesystem::path write_shell(const testing::TempFolder& folder, const std::string& name,
                                  const std::string& body) {
    auto shell = folder / name;
    std::ofstream(shell) << "#!/bin/sh\n"
                            "[ \"$#\" = 2 ] && [ \"$1\" = -ilc ] || exit 1\n"
                         << body;
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return shell;
}

TEST(UserPath, TakesOnlyTheTextBetweenTheMarkers) {
    testing::TempFolder folder;
    struct Case {
        std::string body;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"echo 'Welcome back!'\nPATH=/opt/tools/bin:/usr/bin:/bin\neval \"$2\"\necho bye\n",
         "/opt/tools/bin:/usr/bin:/bin"},
        {"echo greeting >&2\nPATH='/with space/bin:/bin'\neval \"$2\"\n", "/with space/bin:/bin"},
        {"PATH=''\neval \"$2\"\n", std::nullopt},  // empty: callers keep the inherited PATH
        {"echo '__PATH__/never/closed'\n", std::nullopt},
        {"echo 'no markers at all'\n", std::nullopt},
        {"printf '__PATH__/opt/\\377/bin__END__'\n", "/opt/\xef\xbf\xbd/bin"},
        {"PATH=/usr/bin:/bin\neval \"$2\"\nexit 3\n", "/usr/bin:/bin"},  // status is not looked at
    };
    Runtime runtime(2, 2);
    int index = 0;
    for (const auto& test : cases) {
        auto shell = write_shell(folder, "shell-" + std::to_string(index++), test.body);
        EXPECT_EQ(run_task(runtime, read_login_path(shell.string(), 10s)), test.path) << test.body;
    }
    EXPECT_EQ(run_task(runtime, read_login_path((folder / "no-such-shell").string(), 10s)),
              std::nullopt);
}

TEST(UserPath, KillsAShellThatHangsAndEverythingItStarted) {
    testing::TempFolder folder;
    auto shell = write_shell(folder, "hanging-shell",
                             "echo $$ > \"$(dirname \"$0\")/pid\"\nsleep 300 &\nsleep 300\n");
    Runtime runtime(2, 2);
    EXPECT_EQ(run_task(runtime, read_login_path(shell.string(), 1s)), std::nullopt);

    pid_t shell_id = std::stoi(platform::read_file(folder / "pid").value());
    EXPECT_TRUE(testing::group_ends(shell_id));
}

// The only test that calls user_path itself: its answer is kept for the rest of the run.
TEST(UserPath, AsksTheShellOnceAndAHungShellLeavesNothingForTheWholeRun) {
    testing::TempFolder folder;
    // The first run hangs past the 5 s limit before it would print a PATH; any later run prints
    // one at once, so a retry would show in the answer as well as in the count of runs.
    auto shell = write_shell(folder, "slow-shell",
                             "runs=\"$(dirname \"$0\")/runs\"\n"
                             "echo run >> \"$runs\"\n"
                             "[ \"$(wc -l < \"$runs\")\" -eq 1 ] && sleep 20\n"
                             "PATH=/opt/late/bin:/usr/bin:/bin\n"
                             "eval \"$2\"\n");
    ScopedVariable shell_variable("SHELL", shell.string());

    Runtime runtime(2, 2);
    // Two first callers at once share the one run.
    auto first = boost::asio::co_spawn(runtime.strand(), user_path(), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.strand(), user_path(), boost::asio::use_future);
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
    EXPECT_EQ(run_task(runtime, user_path()), std::nullopt);
    EXPECT_EQ(platform::read_file(folder / "runs").value(), "run\n");
}

TEST(UserPath, ReadsARealLoginShellsStartUpFiles) {
    testing::TempFolder home;
    std::ofstream(home / ".profile") << "echo 'Hello from .profile'\n"
                                        "PATH=\"/opt/from-profile/bin:$PATH\"; export PATH\n";
    std::optional<std::string> path;
    {
        ScopedVariable home_variable("HOME", home.path().string());
        Runtime runtime(2, 2);
        path = run_task(runtime, read_login_path("/bin/sh", 10s));
    }
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with("/opt/from-profile/bin:")) << *path;
}

}  // namespace
}  // namespace talvoria::platform
