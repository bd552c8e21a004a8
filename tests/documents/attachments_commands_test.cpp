/*
 * These tests follow attached files from a path, a phone upload or the file panel to the text
 * handed back and the copy kept on disk. The first ones call the reading and naming functions
 * directly; the others send commands through a headless app, with a fake in place of the system's
 * file panels. A kept copy lies in a folder named by its id, under the attachment's own name, and
 * the attachment_file command reads it back by that pair. Several checks look at the folders
 * themselves, because failed or unkept files must leave nothing behind.
 */
#include "documents/attachments_commands.hpp"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fakes/file_dialogs.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::attachments {
namespace {

namespace fs = std::filesystem;
using testing::answer_json;
using testing::dispatch_call;
using testing::read_file;
using testing::start_call;
using testing::TempFolder;
using testing::write_file;

// A one-page PDF with a line of text, drawn by cairo.
std::string kept_test_pdf() {
    std::string out;
    // Cairo hands over the PDF in pieces, so the callback appends each one to the string behind
    // the pointer. A lambda without captures converts to the C function pointer that cairo
    // expects, which is why the string travels as the closure argument.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* data, const unsigned char* bytes, unsigned int length) {
            static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(bytes), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out, 300, 400);
    cairo_t* context = cairo_create(surface);
    cairo_select_font_face(context, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(context, 10);
    cairo_move_to(context, 20, 40);
    cairo_show_text(context, "Quarterly report");
    cairo_show_page(context);
    cairo_destroy(context);
    // Finishing writes the remaining parts of the PDF through the callback, so it has to happen
    // before the string is returned.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

TEST(AttachmentsRead, ReadsTheFirstTenPathsInTheirOrder) {
    TempFolder folder;
    std::vector<fs::path> paths;
    for (int index = 0; index < 12; ++index) {
        // Names that sort differently from the order of the drop.
        auto path = folder / ("file-" + std::to_string(11 - index) + ".txt");
        // File number index holds index + 1 bytes, so a size identifies its file: the first is
        // file-11.txt with 1 byte, the tenth file-2.txt with 10. The temporary stream closes at
        // the end of the statement, so the bytes are on disk before the reading starts.
        std::ofstream(path) << std::string(static_cast<std::size_t>(index) + 1, 'x');
        paths.push_back(path);
    }
    // A file that can't be read still takes its place among the ten, with its name and an error,
    // and neither shifts the others nor fails the whole call.
    paths[3] = folder / "missing.txt";

    platform::Runtime runtime(1, 1);
    auto read = testing::run_task(runtime, read_all(runtime, paths, folder / "attachments"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read->size(), 10u);
    for (std::size_t index = 0; index < 10; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ((*read)[index].name, paths[index].filename().string());
        if (index == 3) {
            EXPECT_TRUE((*read)[index].error.has_value());
        } else {
            EXPECT_EQ((*read)[index].size, index + 1);
            EXPECT_FALSE((*read)[index].error.has_value());
        }
    }
    EXPECT_FALSE(fs::exists(folder / "attachments")) << "text files get no kept copy";
}

TEST(AttachmentsRead, KeepsCopiesOfOfficeFilesWithAcceptableNames) {
    TempFolder folder;
    const auto pdf = kept_test_pdf();
    struct Case {
        const char* name;
        std::string contents;
        bool kept;
    };
    // A copy is kept only if the type is one that gets copies, the contents could be read as that
    // type, and the name is acceptable. The extension is matched without regard to case, as
    // report.PDF shows, and a CSV is kept while plain text is not.
    const Case cases[] = {
        {"report.PDF", pdf, true},
        {"budget.csv", "month,amount\nMay,12\n", true},
        {"notes.txt", "plain notes", false},
        {"old.doc", "not a Word 97 file", false},
        {"plan#2.csv", "a,b\n", false},  // read, but its name is not acceptable for a copy
        {"broken.pdf", "not a PDF at all", false},
    };
    std::vector<fs::path> paths;
    for (const auto& test : cases) {
        paths.push_back(folder / "picked" / test.name);
        write_file(paths.back(), test.contents);
    }
    // Nothing here creates this folder, so the first kept copy has to bring it into being.
    const auto kept = folder / "data" / "attachments";

    platform::Runtime runtime(1, 1);
    auto read = testing::run_task(runtime, read_all(runtime, paths, kept));
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_EQ(read->size(), std::size(cases));
    std::size_t copies = 0;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& test = cases[index];
        const auto& attachment = (*read)[index];
        SCOPED_TRACE(test.name);
        EXPECT_EQ(attachment.name, test.name);
        EXPECT_EQ(attachment.file_id.has_value(), test.kept);
        if (!attachment.file_id)
            continue;
        ++copies;
        EXPECT_TRUE(documents::valid_id(*attachment.file_id));
        // The copy lies at id/name and equals the picked file byte for byte, with the capitals of
        // its name unchanged.
        EXPECT_EQ(read_file(kept / *attachment.file_id / test.name), test.contents);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(kept), {}), static_cast<std::ptrdiff_t>(copies))
        << "one folder per kept copy and none for the others";
}

TEST(AttachmentsPhone, NamesAreMadeSafeToWrite) {
    const std::string letters(200, 'a');
    const struct {
        std::string given;
        std::string safe;
    } cases[] = {
        {"photos/2024/report.pdf", "report.pdf"},
        {"a/b/c/..", "file"},
        {"folder\\..hidden.txt", "hidden.txt"},
        {"  .profile  ", "profile"},
        {"tab\there\x7f.csv", "tabhere.csv"},
        {"caf\u00e9\u0085.txt", "caf\u00e9.txt"},
        // Control characters go before the other rules look at the name.
        {"\x01..", "file"},
        {"notes/.\u0085.", "file"},
        {" \x01.hidden.txt", "hidden.txt"},
        {"", "file"},
        {"/", "file"},
        {letters, letters.substr(0, 120)},
        {std::string(130, 'x') + "\u00e9", std::string(120, 'x')},
        {std::string(119, 'x') + "\u00e9\u00e9", std::string(119, 'x') + "\u00e9"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.given);
        EXPECT_EQ(phone_name(test.given), test.safe);
    }
}

// Gives each test an app with the state that the attachment commands use: a runtime, the fake
// panels and the folder for kept copies. Members are built from top to bottom, so the folder
// exists before the paths in it, and TMPDIR is set before the app is made.
class AttachmentCommands : public ::testing::Test {
protected:
    AttachmentCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        app.state().manage<shell::FileDialogs>(dialogs);
        app.state().emplace<KeptAttachments>(kept);
        // Only the temporary folder is made in advance. The kept one is left out, so a test can
        // tell from its absence that nothing was kept.
        fs::create_directories(temporary);
    }

    // Sends a command and returns its answer as JSON. A failed command also comes back this way,
    // as an object with an "error" text.
    shell::Json call(std::string name, shell::Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    TempFolder folder;
    fs::path kept = folder / "data" / "attachments";
    fs::path temporary = folder / "tmp";
    // On POSIX systems temporary folders are made under TMPDIR. With a private one, a test can
    // show that a command cleaned up by finding it empty.
    testing::ScopedVariable tmpdir{"TMPDIR", temporary.string()};
    std::shared_ptr<fakes::FileDialogs> dialogs = std::make_shared<fakes::FileDialogs>();
    shell::HeadlessApp app{folder.path()};
};

TEST_F(AttachmentCommands, PhoneFilesAreReadKeptAndTheirFolderRemoved) {
    const auto pdf = kept_test_pdf();
    auto answer =
        call("attachments_from_phone",
             {{"files",
               {{{"name", "Downloads/Report.pdf"}, {"data", platform::base64_encode(pdf)}},
                {{"name", "../notes.txt"}, {"data", platform::base64_encode("hello")}},
                {{"name", "\u0001.."}, {"data", platform::base64_encode("plain words")}}}}});
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0]["name"], "Report.pdf");
    // The size is that of the decoded bytes, not of the longer base64 text.
    EXPECT_EQ(answer[0]["size"], pdf.size());
    EXPECT_NE(answer[0]["text"].get<std::string>().find("Quarterly report"), std::string::npos);
    EXPECT_EQ(answer[1]["name"], "notes.txt");
    EXPECT_EQ(answer[1]["text"], "hello");
    EXPECT_TRUE(answer[1]["fileId"].is_null());
    // The cleaned name has no extension left, yet the contents are still read as text.
    EXPECT_EQ(answer[2]["name"], "file");
    EXPECT_EQ(answer[2]["text"], "plain words");
    EXPECT_TRUE(fs::is_empty(temporary)) << "the phone's folder is gone";

    const auto id = answer[0]["fileId"].get<std::string>();
    // Bytes arrive as their own alternative of the answer. If the command had failed, std::get
    // would throw and end the test.
    auto bytes = std::get<Bytes>(
        dispatch_call(app, "attachment_file", {{"id", id}, {"name", "Report.pdf"}}));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pdf);
}

TEST_F(AttachmentCommands, DamagedPhoneDataFailsTheCommandAndLeavesNoFolder) {
    // Decoding is strict. The first text has characters outside the alphabet, the second lacks the
    // final "=" of "aGVsbG8=", which is "hello", and the third has a line break inside.
    for (const char* data : {"not base64!", "aGVsbG8", "aGVs\nbG8="}) {
        SCOPED_TRACE(data);
        // The first file is intact and of a type that gets a copy, so the later checks show that
        // one damaged file stops the whole upload before anything is kept. The message uses the
        // cleaned name: the folders, the leading dot and the control character are gone.
        auto answer = call("attachments_from_phone",
                           {{"files",
                             {{{"name", "fine.csv"}, {"data", platform::base64_encode("a,b\n")}},
                              {{"name", "scans/../.Broken\u0001.pdf"}, {"data", data}}}}});
        EXPECT_EQ(answer, shell::Json({{"error",
                                        "Broken.pdf was damaged on the way from the "
                                        "phone."}}));
        EXPECT_TRUE(fs::is_empty(temporary));
    }
    EXPECT_FALSE(fs::exists(kept)) << "a failed command keeps nothing";

    // An entry without its data field is a different failure from damaged data; the error has to
    // name the missing field.
    auto missing = call("attachments_from_phone", {{"files", {{{"name", "a.csv"}}}}});
    EXPECT_NE(missing["error"].get<std::string>().find("data"), std::string::npos)
        << missing.dump();
}

TEST_F(AttachmentCommands, KeptCopiesAreReadOnlyByAWellFormedIdAndName) {
    // Ids are made in lower case; one in upper case names the same folder.
    const std::string id = "0123456789abcdef01234567", upper = "0123456789ABCDEF01234567";
    write_file(kept / id / "sheet.xlsx", "workbook bytes");
    for (const auto& asked : {id, upper}) {
        auto bytes = std::get<Bytes>(
            dispatch_call(app, "attachment_file", {{"id", asked}, {"name", "sheet.xlsx"}}));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "workbook bytes") << asked;
    }

    // Malformed ids and names share one answer: an id of 23 characters instead of 24, one with a
    // "g" among its hex digits, a name with a path in it, and a name of a type that gets no
    // copies.
    const shell::Json invalid = {{"error", "invalid attachment"}};
    EXPECT_EQ(call("attachment_file", {{"id", id.substr(1)}, {"name", "sheet.xlsx"}}), invalid);
    EXPECT_EQ(call("attachment_file", {{"id", "0123456789abcdef0123456g"}, {"name", "sheet.xlsx"}}),
              invalid);
    EXPECT_EQ(call("attachment_file", {{"id", id}, {"name", "../sheet.xlsx"}}), invalid);
    EXPECT_EQ(call("attachment_file", {{"id", id}, {"name", "sheet.txt"}}), invalid);

    // With a well-formed id and name but no file, the message tells the user what to do instead of
    // calling the request invalid.
    fs::remove(kept / id / "sheet.xlsx");
    EXPECT_EQ(call("attachment_file", {{"id", id}, {"name", "sheet.xlsx"}}),
              shell::Json({{"error",
                            "That attached file is no longer on this computer; attach it again"}}));
}

TEST_F(AttachmentCommands, ThePanelAttachesUpToTenFilesAndACancelAttachesNone) {
    std::vector<fs::path> chosen;
    for (int index = 0; index < 12; ++index) {
        chosen.push_back(folder / "picked" / ("part-" + std::to_string(index) + ".csv"));
        write_file(chosen.back(), "n\n" + std::to_string(index) + "\n");
    }

    // The command can't finish until the panel is answered, so it is started without waiting. The
    // test takes the shown panel from the fake, answers it, and only then collects the result.
    auto answered = start_call(app, "attachments_pick", shell::Json::object());
    auto shown = dialogs->next();
    EXPECT_EQ(shown.panel, shell::FilePanel::OpenFiles);
    EXPECT_EQ(shown.dialog.title, "Attach files");
    ASSERT_EQ(shown.dialog.filters.size(), 2u);
    EXPECT_EQ(shown.dialog.filters[0].name, "Documents, code and images");
    const auto& extensions = shown.dialog.filters[0].extensions;
    // Pins the length and a few positions of the list, so adding, removing or moving an extension
    // has to be reflected here.
    ASSERT_EQ(extensions.size(), 47u);
    EXPECT_EQ(extensions.front(), "txt");
    EXPECT_EQ(extensions[14], "doc");
    EXPECT_EQ(extensions.back(), "bmp");
    EXPECT_EQ(shown.dialog.filters[1], (shell::FileFilter{"All files", {"*"}}));
    shown.done(chosen);
    auto answer = answer_json(answered.get());
    ASSERT_EQ(answer.size(), 10u);
    // Of the twelve chosen files the first ten are attached in the order chosen, and as CSV files
    // each gets a kept copy, hence ten folders below.
    for (std::size_t index = 0; index < 10; ++index) {
        EXPECT_EQ(answer[index]["name"], chosen[index].filename().string());
        EXPECT_TRUE(answer[index]["fileId"].is_string());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(kept), {}), 10);

    answered = start_call(app, "attachments_pick", shell::Json::object());
    // No value means that the panel was cancelled. The command answers with an empty list, not
    // with an error.
    dialogs->next().done(std::nullopt);
    EXPECT_EQ(answer_json(answered.get()), shell::Json::array());
}

}  // namespace
}  // namespace talvoria::commands::attachments
