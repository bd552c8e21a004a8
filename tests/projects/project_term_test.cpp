#include "projects/project_term.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_term {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::eventually;
using testing::read_file;
using testing::ScopedVariable;
using testing::TempFolder;
using testing::write_file;

// utf8_text() returns the text that is complete so far and keeps the bytes of an unfinished
// character in pending, which the caller must pass again with the next read.
TEST(TerminalText, ACharacterCutByAReadWaitsForTheNextRead) {
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        std::vector<std::string> texts;
        std::string left;
    };
    // For a character cut twice, the first two reads give empty texts and the third gives the
    // whole character. An invalid byte becomes U+FFFD. When an invalid byte and a cut character
    // share one read, both are replaced and nothing is held back. The literal "a\xFF" is split
    // from "b" because b is a hex digit and would join the escape.
    const std::vector<Case> cases = {
        {"whole reads", {"ab", "\u00e9"}, {"ab", "\u00e9"}, ""},
        {"a two-byte character cut", {"a\xC3", "\xA9z"}, {"a", "\u00e9z"}, ""},
        {"a four-byte character cut twice",
         {"\xF0\x9F", "\x98", "\x80!"},
         {"", "", "\U0001F600!"},
         ""},
        {"an invalid byte",
         {"a\xFF"
          "b"},
         {"a\ufffdb"},
         ""},
        {"an invalid byte before a cut character", {"\xFF\xE2\x82"}, {"\ufffd\ufffd"}, ""},
        {"output ending inside a character", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts empty for each case and lives across its reads; what is left at the end is
        // compared too.
        std::string pending;
        std::vector<std::string> texts;
        for (const auto& read : test.reads)
            texts.push_back(utf8_text(pending, read));
        EXPECT_EQ(texts, test.texts);
        EXPECT_EQ(pending, test.left);
    }
}

class ProjectTerminals : public ::testing::Test {
protected:
    ProjectTerminals() {
        fs::create_directories(first_folder);
        fs::create_directories(second_folder);
        app.state().emplace<platform::Runtime>(2, 4);
        auto& db =
            app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value(), clock);
        // The app's state owns the object. The plain pointer lets tests compare count() with what
        // the commands answer, and is valid as long as the app is.
        terminals = &app.state().emplace<Terminals>();
        first = add_project(db, first_folder);
        second = add_project(db, second_folder);
    }

    static std::string add_project(store::Db& db, const fs::path& root) {
        return db
            .with([&](platform::sqlite::Connection& connection) {
                return store::add_project(connection, root.string(), root.filename().string(), 1);
            })
            .value()
            .id;
    }

    Json call(const std::string& name, Json arguments) {
        return answer_json(dispatch_call(app, name, std::move(arguments)));
    }

    // Opens a terminal whose events go to `channel`; answers its id.
    std::string open(const std::string& project, std::uint64_t channel, int cols = 80,
                     int rows = 24) {
        Json id = call("project_term_open", {{"id", project},
                                             {"cols", cols},
                                             {"rows", rows},
                                             {"onEvent", {{"__channel", channel}}}});
        // An ASSERT would not compile here, since it returns without a value. A failed open is
        // recorded, and the test goes on with an empty id.
        EXPECT_TRUE(id.is_string()) << id.dump();
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // Answers null when the input was taken, or an object with "error" when the terminal is gone.
    Json write(const std::string& id, const std::string& data) {
        return call("project_term_write", {{"termId", id}, {"data", data}});
    }

    // Joins the output events, because one printed line may be spread over several of them. Other
    // kinds, such as "exit", carry no text to add.
    std::string output(std::uint64_t channel) const {
        std::string all;
        for (const Json& event : app.channel_values(channel)) {
            if (event["kind"] == "output")
                all += event["text"].get<std::string>();
        }
        return all;
    }

    bool shows(std::uint64_t channel, const std::string& text) const {
        return eventually([&] { return output(channel).find(text) != std::string::npos; });
    }

    // The exit event must be the last one, so output that arrived after it would make this fail.
    bool ended(std::uint64_t channel) const {
        return eventually([&] {
            auto events = app.channel_values(channel);
            return !events.empty() && events.back() == Json({{"kind", "exit"}});
        });
    }

    // Set before the app exists, so shells do not depend on the developer's own $SHELL. A test
    // that needs another shell overrides it for a while.
    ScopedVariable shell_variable{"SHELL", "/bin/bash"};
    TempFolder folder;
    fs::path first_folder = folder / "first";
    fs::path second_folder = folder / "second";
    platform::ManualClock clock;
    shell::HeadlessApp app{folder / "app"};
    Terminals* terminals = nullptr;
    std::string first;
    std::string second;
};

TEST_F(ProjectTerminals, TypedInputReachesTheShellAndSplitCharactersArriveWhole) {
    std::string id = open(first, 1);
    // An id is a "t" followed by twelve more characters.
    ASSERT_EQ(id.size(), 13u);
    EXPECT_EQ(id[0], 't');

    // The carriage return stands for the Enter key. The terminal first echoes the typed line as it
    // is; the text ending in -42 can come only from the shell having run it.
    EXPECT_EQ(write(id, "echo in-$PWD-$((40 + 2))\r"), nullptr);
    EXPECT_TRUE(shows(1, "echo in-$PWD-$((40 + 2))"));
    EXPECT_TRUE(shows(1, "in-" + fs::canonical(first_folder).string() + "-42"));
    // Only a shell whose controlling terminal this is can open /dev/tty.
    write(id, "exec 3</dev/tty && echo control''ling\r");
    EXPECT_TRUE(shows(1, "controlling\r\n"));

    // The octal bytes 303 and 251 together form é. The pause lets the first byte arrive in an
    // earlier read than the second.
    write(id, "printf 'x\\303'; sleep 0.3; printf '\\251y\\n'\r");
    EXPECT_TRUE(shows(1, "x\u00e9y"));
    // A read that brings just part of a character must not send an empty event or a replacement
    // character.
    for (const Json& event : app.channel_values(1)) {
        ASSERT_EQ(event["kind"], "output");
        EXPECT_FALSE(event["text"].get<std::string>().empty());
        EXPECT_EQ(event["text"].get<std::string>().find("\ufffd"), std::string::npos);
    }
}

TEST_F(ProjectTerminals, TheShellSeesTheClampedSizeAfterAResize) {
    std::string id = open(first, 1);
    struct Case {
        int cols;
        int rows;
        std::string size;
    };
    // stty prints rows before columns, so 120 by 40 reads "40 120". The upper limits are 1000
    // columns and 500 rows, and neither value goes below 2. Output piles up on the channel, so
    // each case needs a size not shown before.
    const std::vector<Case> cases = {
        {120, 40, "40 120"},
        {5000, 9999, "500 1000"},
        {0, 1, "2 2"},
    };
    write(id, "stty size\r");
    EXPECT_TRUE(shows(1, "24 80"));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.size);
        EXPECT_EQ(
            call("project_term_resize", {{"termId", id}, {"cols", test.cols}, {"rows", test.rows}}),
            nullptr);
        write(id, "stty size\r");
        EXPECT_TRUE(shows(1, test.size + "\r\n"));
    }
}

TEST_F(ProjectTerminals, AfterTheShellExitsWritesAndResizesAreRefused) {
    std::string id = open(first, 1);
    write(id, "exit\r");
    EXPECT_TRUE(ended(1));
    const Json closed = {{"error", "This terminal was closed."}};
    // The write is repeated until it is refused, so the test does not rely on the terminal being
    // dropped at the very moment the exit event arrives.
    EXPECT_TRUE(eventually([&] { return write(id, "echo late\r") == closed; }));
    EXPECT_EQ(call("project_term_resize", {{"termId", id}, {"cols", 80}, {"rows", 24}}), closed);
    EXPECT_EQ(terminals->count(), 0u);
}

TEST_F(ProjectTerminals, AtMostEightAreOpenAcrossProjects) {
    std::vector<std::string> ids;
    // Even channels go to the first project and odd ones to the second, four each. The ninth is
    // refused although its project has just four, so the limit is shared.
    for (std::uint64_t channel = 1; channel <= 8; ++channel)
        ids.push_back(open(channel % 2 == 0 ? first : second, channel));
    Json refused =
        call("project_term_open",
             {{"id", first}, {"cols", 80}, {"rows", 24}, {"onEvent", {{"__channel", 9}}}});
    EXPECT_EQ(refused, Json({{"error", "8 terminals are open already: close one first."}}));

    // The quotes inside re''ady keep the echo of the typed line from matching; only the shell's
    // own output contains "ready". Index 3 is the terminal on channel 4.
    write(ids[3], "echo re''ady\r");
    ASSERT_TRUE(shows(4, "ready\r\n"));
    EXPECT_EQ(call("project_term_close", {{"termId", ids[3]}}), nullptr);
    // Closing again, or closing an id that does not exist, also answers null, so a caller need not
    // know whether the shell has already ended.
    EXPECT_EQ(call("project_term_close", {{"termId", ids[3]}}), nullptr);
    EXPECT_EQ(call("project_term_close", {{"termId", "t000000000000"}}), nullptr);
    EXPECT_TRUE(ended(4));
    EXPECT_FALSE(open(first, 10).empty());
    EXPECT_EQ(terminals->count(), 8u);
}

// Removing a project hangs up the shells of its terminals, and only those. The first shell is a
// script that notes the hang-up signal in the project folder.
TEST_F(ProjectTerminals, RemovingAProjectHangsUpOnlyItsOwnTerminals) {
    fs::path noting_shell = folder / "noting-shell";
    write_file(noting_shell,
               "#!/bin/sh\ntrap 'echo hung-up > hup.txt; exit' HUP\necho re''ady\n"
               "while :; do sleep 0.1; done\n");
    fs::permissions(noting_shell, fs::perms(0755));
    std::string hung_up;
    {
        // The override covers the first open alone. The two terminals opened after this block run
        // /bin/bash again.
        ScopedVariable shell_override{"SHELL", noting_shell.string()};
        hung_up = open(first, 1);
    }
    std::string also_first = open(first, 2);
    std::string other = open(second, 3);
    ASSERT_TRUE(shows(1, "ready"));
    // A shell hung up while it still reads its start-up files may miss the signal: the user
    // closes a terminal that shows its prompt.
    write(also_first, "echo re''ady-2\r");
    ASSERT_TRUE(shows(2, "ready-2\r\n"));

    EXPECT_EQ(call("project_remove", {{"id", first}}), nullptr);
    EXPECT_TRUE(ended(1));
    EXPECT_TRUE(ended(2));
    // The script writes to a relative path, so finding the file here also shows that the shell
    // started in the project folder. The trap writes it before exiting, so it is complete once
    // ended(1) holds.
    EXPECT_EQ(read_file(first_folder / "hup.txt"), "hung-up\n");
    const Json closed = {{"error", "This terminal was closed."}};
    EXPECT_EQ(write(hung_up, "true\r"), closed);
    EXPECT_EQ(write(also_first, "true\r"), closed);

    EXPECT_EQ(write(other, "echo still-$((1 + 1))\r"), nullptr);
    EXPECT_TRUE(shows(3, "still-2"));
    EXPECT_EQ(terminals->count(), 1u);
}

// The desktop's terminal programs, here stand-ins that note their name and where they started:
// the user's $TERMINAL first, then the usual terminals in turn, and a sentence naming every one
// tried when none is there.
TEST_F(ProjectTerminals, TheDesktopTerminalOpensOnTheProjectFolder) {
    fs::path programs = folder / "programs";
    fs::path record = folder / "terminal-folder.txt";
    // The script uses an absolute interpreter path and shell built-ins, so it still runs when PATH
    // holds nothing but the programs folder.
    auto stand_in = [&](const std::string& name) {
        write_file(programs / name,
                   "#!/bin/sh\necho \"" + name + " $(pwd)\" > '" + record.string() + "'\n");
        fs::permissions(programs / name, fs::perms(0755));
    };
    // Answers the recorded line, the command's error or "nothing started", so a failed comparison
    // shows what happened. The old record is removed first so that it cannot pass for a new one.
    auto opened = [&](const std::optional<std::string>& variable) -> std::string {
        fs::remove(record);
        ScopedVariable terminal{"TERMINAL", variable};
        ScopedVariable path{"PATH", programs.string()};
        Json answer = call("project_terminal", {{"id", first}});
        if (answer != nullptr)
            return answer.dump();
        // The redirection creates the file before echo fills it, so existing is not enough; it
        // must also have content.
        if (!eventually([&] { return fs::exists(record) && !read_file(record).empty(); }))
            return "nothing started";
        return read_file(record);
    };
    const std::string where = fs::canonical(first_folder).string() + "\n";

    // konsole wins although xterm was created first: the order is that of the command's own list,
    // where x-terminal-emulator in turn stands before konsole.
    stand_in("xterm");
    stand_in("konsole");
    EXPECT_EQ(opened(std::nullopt), "konsole " + where);
    stand_in("x-terminal-emulator");
    EXPECT_EQ(opened(std::nullopt), "x-terminal-emulator " + where);
    stand_in("my-terminal");
    EXPECT_EQ(opened("my-terminal"), "my-terminal " + where);
    // $TERMINAL may be a bare name looked up on the PATH or a full path.
    EXPECT_EQ(opened((programs / "my-terminal").string()), "my-terminal " + where);
    // A $TERMINAL that is not there gives way to the usual ones.
    EXPECT_EQ(opened("missing-terminal"), "x-terminal-emulator " + where);

    fs::remove_all(programs);
    EXPECT_EQ(opened("missing-terminal"),
              Json({{"error",
                     "Terminal couldn't open: none of these programs was found on the PATH: "
                     "missing-terminal, x-terminal-emulator, gnome-terminal, kgx, konsole, "
                     "xfce4-terminal, mate-terminal, lxterminal, qterminal, tilix, terminator, "
                     "kitty, alacritty, foot, wezterm, xterm."}})
                  .dump());
}

}  // namespace
}  // namespace talvoria::project_term
