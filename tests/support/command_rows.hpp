#pragma once

// The page's whole command interface as data: one row per command, as the command table lists it.
// A command registered in the application must match its row exactly.

#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"

namespace talvoria::test_support {

enum class App { No, Yes };

struct CommandRow {
    std::string name;
    commands::Mode mode;
    // The arguments the page passes, in reading order: {key, type}. A channel's type reads
    // "channel of T"; a raw body has no key and the type "bytes" (with its header, if any).
    std::vector<std::pair<std::string, std::string>> arguments;
    // The shared states the command borrows, in order, by type name.
    std::vector<std::string> states;
    App app;
    std::string answer;
};

// All 189 rows, ordered by name.
const std::vector<CommandRow>& command_rows();

}  // namespace talvoria::test_support
