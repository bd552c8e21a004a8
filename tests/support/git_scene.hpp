#pragma once

// git run as the user would run it, for setting a test's scene: the run must succeed, and its
// output is the answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/runtime.hpp"
#include "projects/project_git.hpp"
#include "support/run_task.hpp"

namespace talvoria::testing {

inline std::string git_in(platform::Runtime& runtime, const std::filesystem::path& where,
                          std::vector<std::string> arguments) {
    const std::string shown = fmt::format("git {}", fmt::join(arguments, " "));
    auto ran = run_task(
        runtime, project_git::git(where, project_git::Access::UserAction, std::move(arguments)));
    EXPECT_TRUE(ran.ok() && ran.value().success)
        << shown << ": " << (ran.ok() ? ran.value().text : ran.error().message);
    return ran.ok() ? ran.value().text : std::string();
}

}  // namespace talvoria::testing
