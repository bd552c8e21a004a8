#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "support/command_rows.hpp"

namespace talvoria::commands {
namespace {

using test_support::App;
using test_support::command_rows;
using test_support::CommandRow;

// A registered command in the shape of a row, so that a mismatch prints both side by side.
CommandRow row_of(const CommandInfo& info) {
    CommandRow row{info.name, info.mode, {}, {}, App::No, info.answer};
    for (const auto& param : info.params) {
        switch (param.kind) {
            case ParamKind::Json:
            case ParamKind::Channel:
            case ParamKind::Raw:
                row.arguments.emplace_back(param.key, param.type);
                break;
            case ParamKind::State:
                row.states.push_back(param.key);
                break;
            case ParamKind::App:
                row.app = App::Yes;
                break;
        }
    }
    return row;
}

std::string describe(const CommandRow& row) {
    std::string text = row.name + (row.mode == Mode::Sync ? " sync (" : " async (");
    for (const auto& [key, type] : row.arguments)
        text += key + ": " + type + ", ";
    text += ") states [";
    for (const auto& state : row.states)
        text += state + " ";
    text += row.app == App::Yes ? "] app -> " : "] -> ";
    return text + row.answer;
}

TEST(CommandTable, RowsDescribeTheWholeInterface) {
    const auto& rows = command_rows();
    auto synchronous = std::count_if(rows.begin(), rows.end(),
                                     [](const CommandRow& row) { return row.mode == Mode::Sync; });
    EXPECT_EQ(rows.size(), 189u);
    EXPECT_EQ(synchronous, 74);
    for (std::size_t index = 1; index < rows.size(); ++index) {
        EXPECT_LT(rows[index - 1].name, rows[index].name) << "rows are unique and ordered";
    }
}

TEST(CommandTable, EveryRegisteredCommandMatchesItsRow) {
    std::map<std::string, const CommandRow*> rows;
    for (const auto& row : command_rows())
        rows.emplace(row.name, &row);

    const auto registered = command_table().list();
    for (const CommandInfo* info : registered) {
        auto found = rows.find(info->name);
        ASSERT_NE(found, rows.end()) << info->name << " is not a command of the page";
        EXPECT_EQ(describe(row_of(*info)), describe(*found->second));
    }
    std::printf("[ commands ] %zu of %zu commands registered\n", registered.size(), rows.size());
}

}  // namespace
}  // namespace talvoria::commands
