#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/local.hpp"
#include "shell/headless_app.hpp"
#include "support/command_rows.hpp"
#include "support/temp_dir.hpp"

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

// The cancel commands reach the one shared registry through the real table.
TEST(CommandTable, CancelCommandsCancelThroughTheSharedRegistry) {
    TempDir folder;
    shell::HeadlessApp app(folder.path());
    auto& cancels = app.state().emplace<local::ChatCancels>();

    for (const char* name : {"cloud_chat_cancel", "local_chat_cancel", "connector_call_cancel",
                             "project_run_cancel"}) {
        SCOPED_TRACE(name);
        auto flag = cancels.register_request("request-1");
        ASSERT_TRUE(flag.ok());

        std::vector<shell::Answer> answers;
        shell::Call call{
            name, Json{{"requestId", "request-1"}}, {}, shell::Responder([&](shell::Answer answer) {
                answers.push_back(answer);
            })};
        ASSERT_TRUE(dispatch(app, call));
        ASSERT_EQ(answers.size(), 1u) << "a synchronous command answers before dispatch returns";
        EXPECT_EQ(std::get<Json>(answers[0]), Json(nullptr));
        EXPECT_TRUE(flag->cancelled());
        cancels.done("request-1");

        shell::Call missing{name, Json::object(), {}, shell::Responder([&](shell::Answer answer) {
                                answers.push_back(answer);
                            })};
        ASSERT_TRUE(dispatch(app, missing));
        EXPECT_EQ(std::get<shell::ErrorText>(answers.at(1)).text,
                  fmt::format("invalid args `requestId` for command `{0}`: command {0} missing "
                              "required key requestId",
                              name));
    }
}

}  // namespace
}  // namespace talvoria::commands
