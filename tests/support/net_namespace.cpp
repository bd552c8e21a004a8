/*
 * Runs the current test a second time through a shell script and turns that run's outcome into
 * this test's own. An environment variable tells the two runs apart. The outer run writes the
 * hosts file, builds one shell command, gathers its output and then judges both the exit status
 * and the text.
 */
#include "support/net_namespace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvoria::testing {

bool in_net_namespace() {
    const char* marker = std::getenv("TALVORIA_NET_NAMESPACE");
    return marker != nullptr && std::string_view(marker) == "inner";
}

void rerun_in_net_namespace(std::string_view hosts, std::string_view extra_environment) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    TempFolder folder;
    std::ofstream(folder / "hosts") << hosts;
    // Resolved here, because inside the command /proc/self/exe would name whichever program reads
    // it.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script =
        std::string(TALVORIA_SOURCE_DIR) + "/tests/support/with-net-namespace.sh";
    std::string command = "env";
    std::string_view rest = extra_environment;
    while (!rest.empty()) {
        // "A=1\nB=2" becomes the two env arguments 'A=1' and 'B=2'; the last line needs no
        // newline.
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty())
            command += " '" + std::string(line) + "'";
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    command += " '" + script + "' '" + (folder / "hosts").string() + "' '" + program +
               "' --gtest_filter='" + test->test_suite_name() + "." + test->name() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "could not start " << script;
    std::string output;
    char chunk[4096];
    // Drained to the end before pclose, so the child cannot block on a full pipe.
    while (std::size_t read = fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, read);
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run inside the network namespace failed:\n"
        << output;
    // Exit status 0 is not enough: GoogleTest also exits with 0 when the filter matches no test or
    // the test skips itself.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos)
        << "the test did not run inside the network namespace:\n"
        << output;
}

}  // namespace talvoria::testing
