// Runs one fuzz target over saved inputs, without libFuzzer:
//
//     replay <target> <file or folder>...    each file, and every file under each folder (in name
//                                            order), read whole and handed to the target
//     replay --list                          the targets, one name a line
//
// An input that takes longer than the limit counts as a hang: the run ends naming it.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_target.hpp"

namespace {

// Seconds one input may take under the sanitizers before it counts as a hang.
constexpr unsigned k_input_seconds = 25;

std::map<std::string, talvoria::fuzz::Target>& targets() {
    static std::map<std::string, talvoria::fuzz::Target> all;
    return all;
}

// The input being replayed, for the hang report (written before each input; read in the handler).
char g_current_input[4096];

void report_hang(int) {
    const char prefix[] = "replay: this input did not finish (a hang): ";
    auto written = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    written =
        write(STDERR_FILENO, g_current_input, strnlen(g_current_input, sizeof g_current_input));
    written = write(STDERR_FILENO, "\n", 1);
    (void)written;
    std::abort();
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    return files;
}

}  // namespace

bool talvoria::fuzz::add_target(const char* name, Target target) {
    targets().emplace(name, target);
    return true;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& [name, target] : targets())
            std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: replay <target> <file or folder>... | replay --list\n");
        return 2;
    }
    auto found = targets().find(argv[1]);
    if (found == targets().end()) {
        std::fprintf(stderr, "replay: there is no fuzz target named \"%s\"\n", argv[1]);
        return 2;
    }
    std::signal(SIGALRM, report_hang);
    std::size_t replayed = 0;
    for (int index = 2; index < argc; ++index) {
        std::filesystem::path argument = argv[index];
        if (!std::filesystem::exists(argument)) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[index]);
            return 2;
        }
        for (const auto& file : inputs_of(argument)) {
            std::ifstream stream(file, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                            std::istreambuf_iterator<char>());
            std::snprintf(g_current_input, sizeof g_current_input, "%s", file.c_str());
            alarm(k_input_seconds);
            found->second(bytes.data(), bytes.size());
            alarm(0);
            ++replayed;
        }
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
    return 0;
}
