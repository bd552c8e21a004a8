/*
 * Sends the document commands through the app's dispatcher and checks both the answers and the
 * files left on disk. Each test has a headless app over its own temporary folder, a clock moved by
 * hand and fake file dialogs; a save is therefore started first, its panel answered by the test,
 * and its answer collected last. Opening and revealing are checked from the receiving side, by a
 * shell script set as the default application or by a Python service on the session bus, both of
 * which record what they were asked for. Deletion is checked against files still waiting for
 * import.
 */
#include "documents/documents_commands.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "documents/pending_files.hpp"
#include "fakes/file_dialogs.hpp"
#include "media/imagegen.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::documents {
namespace {

namespace fs = std::filesystem;
using testing::answer_json;
using testing::dispatch_call;
using testing::read_file;
using testing::ScopedVariable;
using testing::start_call;
using testing::TempFolder;
using testing::write_file;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A program the desktop's defaults name for PDF files and for folders, recording each path it is
// asked to open, one a line. GIO reads the defaults from the XDG folders once per process, so
// they are set up once, before the first use, in folders of this process's own.
class StandInHandler {
public:
    // The first call builds the folders and sets the variables, and later calls return the same
    // object; its folder is removed when the process exits.
    static const StandInHandler& get() {
        static const StandInHandler handler;
        return handler;
    }

    // Whether GIO reads its defaults from here: it caches the XDG folders on first use, which an
    // earlier test in the same process may have made.
    bool in_use() const {
        // These two calls are themselves enough to make GLib settle on its folders, so get() has
        // to set the variables first. Both are compared because the desktop entry lies in one
        // folder and the list of defaults in the other.
        return fs::path(g_get_user_data_dir()) == m_root / "data-home" &&
               fs::path(g_get_user_config_dir()) == m_root / "config";
    }

    // The paths asked for so far, once `count` of them have arrived (or after a generous wait,
    // which only a broken handler reaches).
    std::vector<std::string> wait_for(std::size_t count) const {
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The record is read from its start in each round, so the lines of the round before
            // must go or they would count twice. Lines beyond `count` are returned too, which lets
            // a caller's comparison notice a request too many.
            lines.clear();
            std::istringstream text(read_file(m_record));
            for (std::string line; std::getline(text, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

private:
    // The process id in the folder's name keeps test processes running side by side apart. The
    // files are written before the variables point GLib at them.
    StandInHandler()
        : m_root(fs::temp_directory_path() / ("talvoria-opener-" + std::to_string(::getpid()))),
          m_record(m_root / "asked.txt") {
        fs::create_directories(m_root / "data-home" / "applications");
        fs::create_directories(m_root / "config");
        auto program = m_root / "record-path";
        // The script writes one line for each argument and appends, so requests from separate
        // starts add up in one file. A path wrongly split at a space would show as two lines.
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + m_record.string() + "'\n");
        // The script is started as a program through its #! line, which needs the execute
        // permission.
        fs::permissions(program, fs::perms::owner_all);
        // %f stands for a single local path. The MIME types declare what the entry can open; the
        // list written next makes it the default for them.
        write_file(
            m_root / "data-home" / "applications" / "talvoria-test-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Path recorder\nExec=" + program.string() +
                " %f\nMimeType=application/pdf;inode/directory;\nNoDisplay=true\n");
        write_file(m_root / "config" / "mimeapps.list",
                   "[Default Applications]\n"
                   "application/pdf=talvoria-test-opener.desktop\n"
                   "inode/directory=talvoria-test-opener.desktop\n");
        ::setenv("XDG_DATA_HOME", (m_root / "data-home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    }
    ~StandInHandler() {
        // The error code form of remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Declared before m_record, which is initialised from it.
    fs::path m_root;
    fs::path m_record;
};

class DocumentCommands : public ::testing::Test {
protected:
    // Puts into the app's state what the commands look up there. The runtime comes first because
    // the image engine is created with it, and the test keeps its own pointer to the dialogs so
    // that it can answer the panels.
    DocumentCommands() {
        auto& tasks = app.state().emplace<platform::Runtime>(1, 2);
        app.state().manage<shell::FileDialogs>(dialogs);
        app.state().emplace<DocumentsDir>(data / "documents");
        app.state().emplace<attachments::KeptAttachments>(data / "attachments");
        app.state().manage<imagegen::ImageEngine>(
            imagegen::ImageEngine::create(tasks, data).value());
        // `data` before :: means the namespace although the fixture has a member of that name,
        // since a lookup before :: passes over variables.
        app.state().emplace<data::PendingFiles>(clock);
    }

    // For commands that answer without help. One that shows a panel is started with start_call
    // instead, because the panel has to be answered before there is a result to wait for.
    shell::Json call(std::string name, shell::Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // The contents travel as the raw body and the name percent-encoded in a header. Waiting for
    // the answer before returning also keeps the promise alive, which the responder holds by
    // reference.
    shell::Answer store(std::string encoded_name, std::string_view contents) {
        std::promise<shell::Answer> answered;
        shell::Call call{
            "document_store",
            bytes_of(contents),
            {{"x-name", std::move(encoded_name)}},
            shell::Responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); })};
        EXPECT_TRUE(commands::dispatch(app, call));
        return answered.get_future().get();
    }

    // Stores a document and answers its {id, name, sizeBytes}.
    shell::Json stored(std::string encoded_name, std::string_view contents) {
        return answer_json(store(std::move(encoded_name), contents));
    }

    // Each document has a folder named by its id, with the file under its own name inside. Pass
    // the answer of a store, whose id is in lower case: this builds the path from the id as it
    // stands.
    fs::path document_path(const shell::Json& document) {
        return data / "documents" / document["id"].get<std::string>() /
               document["name"].get<std::string>();
    }

    // Members are destroyed in reverse order, so the app goes before the clock its state was given
    // and before the folder its files lie in.
    TempFolder folder;
    platform::ManualClock clock;
    fs::path data = folder / "data";
    std::shared_ptr<fakes::FileDialogs> dialogs = std::make_shared<fakes::FileDialogs>();
    shell::HeadlessApp app{folder.path()};
};

TEST_F(DocumentCommands, StoresUnderANewIdAndReadsBackByIdAndName) {
    auto report = stored("My%20Report%20%C3%9Cber.pdf", "%PDF-1.4 report");
    EXPECT_EQ(report["name"], "My Report \u00dcber.pdf");
    // "%PDF-1.4" is 8 bytes, the space 1 and "report" 6, which makes 15.
    EXPECT_EQ(report["sizeBytes"], 15);
    const auto id = report["id"].get<std::string>();
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(document_path(report)), "%PDF-1.4 report");
    // The same name stored again gets an id of its own instead of replacing the first file; this
    // is the second of the two folders counted at the end.
    EXPECT_NE(stored("My%20Report%20%C3%9Cber.pdf", "again")["id"], report["id"]);

    const shell::Json key = {{"id", id}, {"name", "My Report \u00dcber.pdf"}};
    EXPECT_EQ(call("document_size", key), 15);
    EXPECT_EQ(std::get<Bytes>(dispatch_call(app, "document_file", key)),
              bytes_of("%PDF-1.4 report"));

    // Names the rule refuses, also once decoded, store nothing.
    for (const char* refused : {"notes.txt", "a%2Fb.pdf", "%FF.pdf", "..%2Fx.pdf"})
        EXPECT_EQ(stored(refused, "x"), shell::Json({{"error", "invalid document"}})) << refused;
    // Two folders for the two accepted stores: the four refused names left not even an empty one.
    // They fail for an extension that isn't taken, for a slash that appears only after decoding,
    // and for a byte that is not UTF-8.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "documents"), {}), 2);
}

TEST_F(DocumentCommands, MalformedAndMissingDocumentsAreToldApart) {
    auto report = stored("a.pdf", "%PDF-1.4");
    auto id = report["id"].get<std::string>();
    auto upper = id;
    for (char& letter : upper)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));

    const shell::Json invalid = {{"error", "invalid document"}};
    const shell::Json gone = {{"error", "That document is no longer on this computer"}};
    struct Case {
        std::string id;
        std::string name;
        shell::Json answer;
    };
    // The first four break the form: 23 digits, 25 digits, a letter that is not hexadecimal, and
    // an extension that isn't taken. The last two are well formed, in either case of letters, but
    // name a file that the document's folder does not hold.
    const Case cases[] = {
        {id.substr(0, 23), "a.pdf", invalid},
        {id + "0", "a.pdf", invalid},
        {id.substr(0, 23) + "g", "a.pdf", invalid},
        {id, "a.doc", invalid},
        {upper, "b.pdf", gone},
        {id, "b.pdf", gone},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.id + " " + test.name);
        const shell::Json key = {{"id", test.id}, {"name", test.name}};
        EXPECT_EQ(call("document_file", key), test.answer);
        EXPECT_EQ(call("document_open", key), test.answer);
        EXPECT_EQ(call("document_reveal", key), test.answer);
        EXPECT_EQ(call("document_save", key), test.answer);
        // The size command makes no such difference and answers null for a malformed key as for a
        // missing file.
        EXPECT_EQ(call("document_size", key), nullptr);
    }
}

// Ids are made in lower case, and the page may hand one back in any case: every command that
// takes an id finds the lower-case folder by it.
TEST_F(DocumentCommands, EveryCommandFindsItsFileByAnIdInUpperCase) {
    // std::toupper is defined only for values of unsigned char and EOF, so a plain char, which may
    // be negative, is converted first.
    auto upper = [](std::string id) {
        for (char& letter : id)
            letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        return id;
    };
    auto report = stored("report.pdf", "%PDF-1.4 report");
    const std::string document = report["id"].get<std::string>();
    // All of these ids contain letters, since an id of digits alone would look the same in upper
    // case and prove nothing.
    const std::string kept = "0123456789abcdef0123abcd", picture = "aaaaaaaaaaaaaaaaaaaaaaaa",
                      video = "bbbbbbbbbbbbbbbbbbbbbbbb";
    // Attachments have a folder for each id, like documents, while a picture or a video is a
    // single file named by its id and an extension. The deletion below has to find both kinds.
    write_file(data / "attachments" / kept / "sheet.xlsx", "workbook bytes");
    write_file(data / "images" / (picture + ".png"), "png");
    write_file(data / "videos" / (video + ".webm"), "webm");

    struct Case {
        const char* command;
        shell::Json arguments;
        shell::Json answer;
    };
    // File contents come back as raw bytes, which answer_json turns into their count: "workbook
    // bytes" gives 14.
    const Case cases[] = {
        {"document_size", {{"id", upper(document)}, {"name", "report.pdf"}}, 15},
        {"document_file", {{"id", upper(document)}, {"name", "report.pdf"}}, {{"bytes", 15}}},
        {"attachment_file", {{"id", upper(kept)}, {"name", "sheet.xlsx"}}, {{"bytes", 14}}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(call(test.command, test.arguments), test.answer) << test.command;

    // Saving asks where; a cancelled panel answers false, which only a found file gets that far to.
    auto saving =
        start_call(app, "document_save", {{"id", upper(document)}, {"name", "report.pdf"}});
    dialogs->next().done(std::nullopt);
    EXPECT_EQ(answer_json(saving.get()), false);

    const shell::Json files = {{"documents", shell::Json::array({upper(document)})},
                               {"attachments", shell::Json::array({upper(kept)})},
                               {"images", shell::Json::array({upper(picture)})},
                               {"videos", shell::Json::array({upper(video)})}};
    EXPECT_EQ(call("chat_files_delete", {{"files", files}}), nullptr);
    // The whole folder must be gone, not only the file in it.
    EXPECT_FALSE(fs::exists(document_path(report).parent_path()));
    EXPECT_FALSE(fs::exists(data / "attachments" / kept));
    EXPECT_FALSE(fs::exists(data / "images" / (picture + ".png")));
    EXPECT_FALSE(fs::exists(data / "videos" / (video + ".webm")));
}

TEST_F(DocumentCommands, OpensInTheDefaultApplicationAndRevealsItsFolder) {
    // Must come before anything in this test that could make GLib read its folders.
    const auto& handler = StandInHandler::get();
    if (!handler.in_use())
        GTEST_SKIP() << "GLib read the XDG folders before this test ran; run it in its own process";
    // Without a file manager service on the bus the folder opens instead. The test's own session
    // bus, if any, must not offer one.
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // With the address unset, GIO would still look for a bus at $XDG_RUNTIME_DIR/bus; the test's
    // own folder has none.
    ScopedVariable runtime_folder("XDG_RUNTIME_DIR", folder.path().string());

    auto report = stored("Quarterly%20report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n");
    // The id in upper case names the same file.
    auto id = report["id"].get<std::string>();
    for (char& letter : id)
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const shell::Json key = {{"id", id}, {"name", report["name"]}};
    EXPECT_EQ(call("document_open", key), nullptr);
    EXPECT_EQ(call("document_reveal", key), nullptr);
    // The commands answer without waiting for the started program, so the record is polled. Both
    // paths carry the id in lower case although it was asked for in upper case, and the space in
    // the file's name arrives unsplit.
    EXPECT_EQ(handler.wait_for(2),
              (std::vector<std::string>{document_path(report).string(),
                                        document_path(report).parent_path().string()}));

    // Only the file is removed and its folder stays, so the answers below depend on the file
    // itself.
    fs::remove(document_path(report));
    EXPECT_EQ(call("document_size", key), nullptr);
    EXPECT_EQ(call("document_open", key),
              shell::Json({{"error", "That document is no longer on this computer"}}));
}

// A file manager on the session bus that records the items it is asked to show.
constexpr const char* k_file_manager_script = R"(
import sys
from gi.repository import Gio, GLib

record = sys.argv[1]
interface = Gio.DBusNodeInfo.new_for_xml("""<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>""").interfaces[0]

def called(connection, sender, path, name, method, parameters, invocation):
    items, startup = parameters.unpack()
    with open(record, "a") as out:
        out.write(method + " " + " ".join(items) + "\n")
    invocation.return_value(None)

def bus_acquired(connection, name):
    connection.register_object("/org/freedesktop/FileManager1", interface, called, None, None)

def name_acquired(connection, name):
    print("ready", flush=True)

loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, name_acquired, lambda *_: loop.quit())
loop.run()
)";

TEST_F(DocumentCommands, RevealsTheFileSelectedWhenAFileManagerServesTheBus) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP()
            << "no session bus (the tests run on one inside tests/support/with-keychain.sh)";
    write_file(folder / "file_manager.py", k_file_manager_script);
    const fs::path record = folder / "shown.txt";
    // The service prints "ready" once it owns its name on the bus. Revealing before that could
    // find no file manager and open the folder instead.
    int ready_pipe[2];
    ASSERT_EQ(::pipe(ready_pipe), 0);
    pid_t manager = ::fork();
    // The child sends its output into the pipe and becomes Python. If that fails, _exit ends it at
    // once, without running the exit handlers it shares with the test process.
    if (manager == 0) {
        ::dup2(ready_pipe[1], STDOUT_FILENO);
        ::execl("/usr/bin/python3", "python3", (folder / "file_manager.py").c_str(), record.c_str(),
                nullptr);
        ::_exit(127);
    }
    ::close(ready_pipe[1]);
    char line[6] = {};
    // The parent has closed its own writing end, so a child that dies early ends the read with 0
    // bytes instead of leaving it waiting. Zero and the -1 of a failed read both become an empty
    // text below, which is not "ready".
    auto got = ::read(ready_pipe[0], line, 5);
    ::close(ready_pipe[0]);
    ASSERT_EQ(std::string_view(line, got > 0 ? static_cast<std::size_t>(got) : 0), "ready");

    auto report = stored("Report.pdf", "%PDF-1.4");
    EXPECT_EQ(call("document_reveal", {{"id", report["id"]}, {"name", "Report.pdf"}}), nullptr);
    // The file manager's answer arrives on this thread's main context, as on the window's.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // FALSE keeps an iteration from blocking when nothing is waiting, so the loop can also look at
    // the record and the deadline. The short sleep spares the processor.
    while (read_file(record).empty() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(manager, SIGTERM);
    ::waitpid(manager, nullptr, 0);

    auto uri = "file://" + document_path(report).string();
    // The line holds the method and the address of the file itself, which shows that the file was
    // to be selected and not merely its folder opened.
    EXPECT_EQ(read_file(record), "ShowItems " + uri + "\n");
}

TEST_F(DocumentCommands, SavesWhereTheUserChoosesWithTheStoredExtension) {
    auto chart = stored("chart.xlsx", "new workbook");
    const shell::Json key = {{"id", chart["id"]}, {"name", "chart.xlsx"}};
    const fs::path out = folder / "out";
    write_file(out / "old.xlsx", "old workbook");
    // A file the user did not choose; the last case would land on it once the extension is
    // corrected.
    write_file(out / "report.xlsx", "someone's report");

    struct Case {
        const char* what;
        std::optional<fs::path> chosen;
        shell::Json answer;
        std::optional<fs::path> written;
    };
    // The cases run in this order over one folder, and what they write stays there. In the last
    // one the user agreed to "report.txt", so nothing the panel asked covers replacing
    // "report.xlsx", the name that the correction leads to.
    const Case cases[] = {
        {"a typed name gets the extension", out / "Budget", true, out / "Budget.xlsx"},
        {"an extension in other letters stays", out / "budget.XLSX", true, out / "budget.XLSX"},
        {"a confirmed file is replaced", out / "old.xlsx", true, out / "old.xlsx"},
        {"a cancelled panel writes nothing", std::nullopt, false, std::nullopt},
        {"the corrected name may not replace another file",
         out / "report.txt",
         {{"error",
           "Could not save the document: \"report.xlsx\" is already there; choose it by that "
           "name to replace it"}},
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto answered = start_call(app, "document_save", key);
        // Order matters here: the command must have been started for a panel to appear, and its
        // answer comes only after `done`.
        auto shown = dialogs->next();
        EXPECT_EQ(shown.panel, shell::FilePanel::Save);
        // The filter follows from the stored file's extension, and the stored name is the one
        // suggested.
        EXPECT_EQ(shown.dialog,
                  (shell::FileDialog{"Save document", {{"XLSX", {"xlsx"}}}, "chart.xlsx"}));
        if (test.chosen) {
            shown.done(std::vector<fs::path>{*test.chosen});
        } else {
            shown.done(std::nullopt);
        }
        EXPECT_EQ(answer_json(answered.get()), test.answer);
        if (test.written) {
            EXPECT_EQ(read_file(*test.written), "new workbook");
        }
    }
    EXPECT_EQ(read_file(out / "report.xlsx"), "someone's report");
    EXPECT_FALSE(fs::exists(out / "report.txt"));
    // old.xlsx and report.xlsx from the start, plus Budget.xlsx and budget.XLSX, which are two
    // files where case counts. A fifth would be a leftover.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 4);
}

TEST_F(DocumentCommands, ACopyFailingHalfWayLeavesTheReplacedFileWhole) {
    // Stored before the limit is set, since 512 KiB is well over the 64 KiB allowed later and the
    // store itself would fail.
    auto big = stored("big.pdf", std::string(512 * 1024, 'n'));
    const fs::path target = folder / "out" / "big.pdf";
    write_file(target, "the user's old file");

    // Declared outside the block so that the checks run after the limit is lifted.
    shell::Json answer;
    {
        // Writes past 64 KiB now fail with EFBIG, as a full disk would fail them.
        const testing::FileSizeLimit limit(64 * 1024);
        auto answered = start_call(app, "document_save", {{"id", big["id"]}, {"name", "big.pdf"}});
        dialogs->next().done(std::vector<fs::path>{target});
        // The copy happens after the panel is answered, so the answer has to be collected while
        // the limit still holds.
        answer = answer_json(answered.get());
    }

    EXPECT_EQ(answer, shell::Json({{"error", "Could not save the document: File too large"}}));
    EXPECT_EQ(read_file(target), "the user's old file");
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST_F(DocumentCommands, DeletingChatFilesSparesFoldersThatHoldAFileWaitingForImport) {
    const std::string picture = "aaaaaaaaaaaaaaaaaaaaaaaa", video = "bbbbbbbbbbbbbbbbbbbbbbbb";
    const std::string kept = "cccccccccccccccccccccccc", waiting = "dddddddddddddddddddddddd";
    write_file(data / "images" / (picture + ".png"), "png");
    write_file(data / "videos" / (video + ".webm"), "webm");
    write_file(data / "attachments" / kept / "sheet.xlsx", "kept");
    write_file(data / "attachments" / waiting / "import.xlsx", "waiting");
    // Lies directly in the attachments folder, where "." or "../attachments" taken as an id would
    // lead, and would vanish if either were followed.
    write_file(data / "attachments" / "outside.pdf", "not a chat's file");
    auto report = stored("report.pdf", "%PDF");
    auto other = stored("other.csv", "a,b");
    auto pending = app.state().try_get<data::PendingFiles>();
    // While the token lives, the import still needs this file, so its folder must outlast a
    // deletion that lists it.
    pending->insert("token", data / "attachments" / waiting / "import.xlsx");

    // Kinds left out of the object count as empty lists, so this deletes nothing and is no error.
    EXPECT_EQ(call("chat_files_delete", {{"files", shell::Json::object()}}), nullptr);
    // Proper ids are mixed with entries that are not ids. Those are passed over without failing
    // the command, and the proper ones beside them are still deleted.
    const shell::Json files = {
        {"images", shell::Json::array({picture, "../images/" + picture})},
        {"videos", shell::Json::array({video})},
        {"documents",
         shell::Json::array({report["id"], other["id"], "..", "0123456789abcdef0123456g"})},
        {"attachments", shell::Json::array({kept, waiting, ".", "../attachments"})},
    };
    EXPECT_EQ(call("chat_files_delete", {{"files", files}}), nullptr);

    EXPECT_FALSE(fs::exists(data / "images" / (picture + ".png")));
    EXPECT_FALSE(fs::exists(data / "videos" / (video + ".webm")));
    EXPECT_FALSE(fs::exists(data / "attachments" / kept));
    EXPECT_FALSE(fs::exists(document_path(report).parent_path()));
    EXPECT_FALSE(fs::exists(document_path(other).parent_path()));
    // The waiting folder was listed by a proper id and is kept without an error; the answer above
    // was null all the same.
    EXPECT_TRUE(fs::exists(data / "attachments" / waiting / "import.xlsx"));
    EXPECT_TRUE(fs::exists(data / "attachments" / "outside.pdf"));

    // Once the token has run out, the next deletion takes the folder too.
    clock.advance(data::PendingFiles::k_lifetime);
    EXPECT_EQ(
        call("chat_files_delete", {{"files", {{"attachments", shell::Json::array({waiting})}}}}),
        nullptr);
    EXPECT_FALSE(fs::exists(data / "attachments" / waiting));

    // A wrong type, unlike a bad id in a list, fails the whole call with a message that names the
    // argument and the command.
    EXPECT_EQ(call("chat_files_delete", {{"files", {{"images", "not a list"}}}}),
              shell::Json({{"error",
                            "invalid args `files` for command `chat_files_delete`: "
                            "invalid type: string \"not a list\", expected a sequence"}}));
}

}  // namespace
}  // namespace talvoria::commands::documents
