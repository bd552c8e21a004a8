/*
 * Makes the syntax check callable as the command "project_syntax": the registered function takes a
 * path and a text by name, passes them on and returns the problems found, adding no checks itself.
 */
#include "projects/project_copy_commands.hpp"

#include <string>
#include <vector>

#include "projects/project_copy.hpp"

namespace talvoria::commands::project_copy {

namespace {

std::vector<::talvoria::project_copy::SyntaxProblem> project_syntax(std::string path,
                                                                    std::string text) {
    return ::talvoria::project_copy::project_syntax(path, text);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add("project_syntax", project_syntax, arg<std::string>("path"), arg<std::string>("text"));
}

}  // namespace talvoria::commands::project_copy
