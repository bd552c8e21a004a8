// The crash hook in a program of its own that really fails: an uncaught exception, abort, a null
// store, an exception with a message larger than the marker may hold, and a stack overflow on each
// kind of thread the app starts. Each run shows the marker's layout and that the program still
// ends the way the failure ends it without the hook.

#include "account/crash_capture.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::feedback {
namespace {

#ifndef TALVORIA_CRASHING_PROGRAM
#error "TALVORIA_CRASHING_PROGRAM names the crashing test program"
#endif

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the program on `data_folder` and answers how it ended.
platform::ExitStatus run_program(const std::filesystem::path& data_folder, const char* kind) {
    platform::Command command;
    command.argv = {TALVORIA_CRASHING_PROGRAM, data_folder.string(), kind};
    command.output = platform::Stdio::Null;
    command.errors = platform::Stdio::Null;
    auto process = platform::spawn(command, platform::ProcessGroup::New);
    EXPECT_TRUE(process.ok()) << (process.ok() ? "" : process.error().message);
    if (!process.ok())
        return {-1, 0};
    auto status = process.value().wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    return status.value_or(platform::ExitStatus{-1, 0});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(CrashCapture, EachFailureLeavesItsMarkerAndEndsAsItWould) {
    struct Case {
        const char* kind;
        int signal;
        const char* description;  // how the description line begins
        const char* at;           // a part of the "at: " line
    };
    const Case cases[] = {
        {"throw", SIGABRT,
         "uncaught exception of type std::runtime_error: the checksum did not match",
         "crashing_program.cpp:"},
        {"abort", SIGABRT, "signal SIGABRT (aborted)", "libc.so"},
        {"null", SIGSEGV, "signal SIGSEGV (segmentation fault) at address 0x0",
         "talvoria-crashing-program"},
        {"survive", 0, "command take_numbers failed unexpectedly: no numbers",
         "command take_numbers"},
        {"long-message", SIGABRT, "uncaught exception of type std::length_error: \xE2\x82\xAC",
         "crashing_program.cpp:"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.kind);
        testing::TempFolder folder;
        auto status = run_program(folder.path(), test.kind);
        EXPECT_EQ(status.signal, test.signal) << "exit code " << status.code;
        if (test.signal == 0) {
            EXPECT_EQ(status.code, 0) << "a survived failure does not end the program";
        }

        auto marker = read_text(folder / k_crash_marker_name);
        ASSERT_TRUE(marker.has_value()) << "no crash marker";
        EXPECT_LE(marker->size(), k_crash_text_limit);
        EXPECT_TRUE(platform::is_valid_utf8(*marker)) << "cut inside a character";

        auto lines = lines_of(*marker);
        ASSERT_GE(lines.size(), 4u) << *marker;
        EXPECT_EQ(lines[0], "Talvoria/0.3.0 linux");
        EXPECT_EQ(lines[1], "thread: crash-worker");
        EXPECT_TRUE(lines[2].starts_with("at: ")) << lines[2];
        EXPECT_NE(lines[2].find(test.at), std::string::npos) << lines[2];
        EXPECT_TRUE(lines[3].starts_with(test.description)) << lines[3];

        if (std::string_view(test.kind) == "long-message") {
            // The message alone exceeds the limit: the text ends inside it, at most one
            // character short of the limit.
            EXPECT_GT(marker->size(), k_crash_text_limit - 3);
            EXPECT_EQ(marker->find("\n\n"), std::string::npos);
        } else {
            // The empty line, then the stack, starting at the failing frame.
            const std::size_t description_end =
                lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 3;
            ASSERT_EQ(marker->find("\n\n"), description_end);
            EXPECT_EQ(marker->substr(description_end + 2, 3), "0# ");
        }
    }
}

// A thread that runs out of stack can run the hook's handler only on a stack of its own, which
// each thread the app starts must have, not only the starting thread.
TEST(CrashCapture, AStackOverflowOnAThreadOfTheAppLeavesItsMarker) {
    for (const char* kind :
         {"overflow-on-worker", "overflow-on-blocking-pool", "overflow-on-own-thread"}) {
        SCOPED_TRACE(kind);
        testing::TempFolder folder;
        auto status = run_program(folder.path(), kind);
        EXPECT_EQ(status.signal, SIGSEGV) << "exit code " << status.code;

        auto marker = read_text(folder / k_crash_marker_name);
        ASSERT_TRUE(marker.has_value()) << "no crash marker";
        auto lines = lines_of(*marker);
        ASSERT_GE(lines.size(), 6u) << *marker;
        EXPECT_EQ(lines[0], "Talvoria/0.3.0 linux");
        EXPECT_EQ(lines[1], "thread: overflowing");
        EXPECT_NE(lines[2].find("talvoria-crashing-program"), std::string::npos) << lines[2];
        EXPECT_TRUE(lines[3].starts_with("signal SIGSEGV (segmentation fault) at address 0x"))
            << lines[3];
        EXPECT_EQ(lines[4], "");
        EXPECT_TRUE(lines[5].starts_with("0# ")) << lines[5];
    }
}

TEST(CrashCapture, StartMovesTheMarkerAsideAsThePendingCrash) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::optional<std::string> pending;
        std::optional<std::string> pending_after;
    };
    const Case cases[] = {
        {"a marker replaces an older pending crash", "the newer crash", "the older crash",
         "the newer crash"},
        {"without a marker the pending crash stays", std::nullopt, "the older crash",
         "the older crash"},
        {"a marker becomes the pending crash", "the newer crash", std::nullopt, "the newer crash"},
        {"nothing to move", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        testing::TempFolder folder;
        if (test.marker)
            write_text(folder / k_crash_marker_name, *test.marker);
        if (test.pending)
            write_text(folder / k_pending_crash_name, *test.pending);

        auto status = run_program(folder.path(), "start");
        EXPECT_TRUE(status.success()) << status.code << " " << status.signal;
        EXPECT_FALSE(std::filesystem::exists(folder / k_crash_marker_name));
        EXPECT_EQ(read_text(folder / k_pending_crash_name), test.pending_after);
    }
}

TEST(CrashCapture, CutsTheTextBeforeACharacterThatCrossesTheLimit) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string four_bytes = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::size_t expected;
    };
    // A 70,000-byte text whose byte 65,536 (at offset 65,535) is the middle of a euro sign.
    std::string crossing = std::string(65'534, 'a');
    while (crossing.size() < 70'000)
        crossing += euro;
    const Case cases[] = {
        {"shorter than the limit", "short", 10, 5},
        {"plain text at the limit", std::string(70'000, 'a'), k_crash_text_limit,
         k_crash_text_limit},
        {"the limit's byte inside a three-byte character", crossing, k_crash_text_limit, 65'534},
        {"the limit right after a character", "ab" + euro + "cd", 5, 5},
        {"the limit after a character's first byte", "ab" + euro, 3, 2},
        {"inside a four-byte character", "a" + four_bytes + "b", 4, 1},
        {"bytes that are not UTF-8 keep the plain limit", std::string(8, '\x80'), 4, 4},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(whole_characters_within(test.text, test.limit), test.expected);
    }
}

}  // namespace
}  // namespace talvoria::feedback
