#include "data/data_import_commands.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_catalogue_commands.hpp"
#include "documents/documents_dir.hpp"
#include "documents/pending_files.hpp"
#include "fakes/file_dialogs.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/pdf_drawing.hpp"
#include "support/picture_headers.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::commands::data::import_tests {
namespace {

namespace fs = std::filesystem;
using platform::sqlite::Connection;
using shell::Json;
using ::talvoria::data::PendingFiles;
using testing::answer_json;
using testing::dispatch_call;
using testing::start_call;
using testing::TempFolder;
using testing::write_file;

Json refused(const std::string& sentence) {
    return {{"error", sentence}};
}

// A file of `size` bytes that takes no room on disk, for the picture size limits.
void sparse_file(const fs::path& path, std::uintmax_t size) {
    // The file has to exist before it can be resized. Growing it adds a hole that reads as zero
    // bytes.
    write_file(path, "");
    fs::resize_file(path, size);
}

// `rows` leaves out the header line "n". The values repeat 0 to 6, so the column is plainly
// numeric.
std::string csv_of_numbers(std::size_t rows) {
    std::string text = "n\n";
    for (std::size_t row = 0; row < rows; ++row)
        text += std::to_string(row % 7) + "\n";
    return text;
}

// A Word file cut down to two zip entries: a paragraph, a table with one row under its header and
// a table with two. Later tests rely on these counts: 2 tables, 1 + 2 = 3 rows.
std::string word_with_two_tables() {
    auto cell = [](std::string_view text) {
        return fmt::format("<w:tc><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", text);
    };
    auto row = [&](std::string_view left, std::string_view right) {
        return "<w:tr>" + cell(left) + cell(right) + "</w:tr>";
    };
    std::string body = "<w:p><w:r><w:t>Opening words of the plan</w:t></w:r></w:p>";
    body += "<w:tbl>" + row("City", "People") + row("Oslo", "700000") + "</w:tbl>";
    body += "<w:tbl>" + row("Year", "Cost") + row("2024", "12") + row("2025", "15") + "</w:tbl>";
    return testing::zip_of(
        {{"[Content_Types].xml", "<Types/>"},
         {"word/document.xml", fmt::format("<w:document><w:body>{}</w:body></w:document>", body)}});
}

// The import commands through the application's own command table, over a real database file,
// real files in a temporary folder and the stand-in for the system's file panels.
class DataImport : public ::testing::Test {
protected:
    // A failed open throws, since fatal assertions don't work in a constructor. The dialogs object
    // is shared with the application, which lets a test answer the panel that a command opens.
    DataImport() {
        app.state().emplace<platform::Runtime>(1, 2);
        app.state().manage<shell::FileDialogs>(dialogs);
        auto opened = DataDb::open(folder / "data.sqlite", clock);
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        db = &app.state().manage<DataDb>(std::move(opened).value());
        // Uses the same clock as the database, so advancing it also ages the tokens.
        pending = &app.state().emplace<PendingFiles>(clock);
        app.state().emplace<attachments::KeptAttachments>(folder / "attachments");
    }

    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Picks `chosen` in the panel that data_pick shows and answers the previews.
    Json pick(std::optional<std::vector<fs::path>> chosen) {
        // The command can't finish until its panel is answered, and the answer comes from this
        // very function. The call is therefore started without waiting, and its result is
        // collected after done().
        auto answered = start_call(app, "data_pick", Json::object());
        auto shown = dialogs->next();
        shown.done(std::move(chosen));
        return answer_json(answered.get());
    }

    // The defaults stand for a user who changes nothing: a null `into` makes a new dataset, an
    // empty name falls back on the file's, and an empty list of sheets brings in everything found.
    Json import(const Json& token, Json into = nullptr, std::string name = "",
                Json sheets = Json::array()) {
        return call("data_import", {{"token", token},
                                    {"into", std::move(into)},
                                    {"name", std::move(name)},
                                    {"sheets", std::move(sheets)}});
    }

    // Calls the preview function directly instead of going through a command. It uses the
    // application's own PendingFiles, so data_import accepts the tokens it gives.
    Json preview(const fs::path& path) { return Json(preview_file(path, *pending)); }

    std::int64_t count(std::string_view sql) {
        return db
            ->with(
                [&](Connection& connection) { return connection.query_value<std::int64_t>(sql); })
            .value();
    }

    // The application records the events it sends; this keeps the import's progress in the order
    // it was sent.
    std::vector<Json> progress_events() {
        std::vector<Json> events;
        for (const auto& event : app.events()) {
            if (event.name == "data-import-progress")
                events.push_back(event.payload);
        }
        return events;
    }

    // An exception inside with() makes the database refuse its write connection from then on, so
    // this can't be undone within a test.
    void poison() {
        auto fails_half_way = [](Connection&) -> Status {
            throw std::runtime_error("stopped half-way");
        };
        EXPECT_THROW(static_cast<void>(db->with(fails_half_way)), std::runtime_error);
    }

    // Order matters twice here: `files` is built from `folder`, and the application, declared
    // after the clock and the folder, is destroyed before them together with the state that uses
    // both.
    TempFolder folder;
    fs::path files = folder / "files";
    platform::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<fakes::FileDialogs> dialogs = std::make_shared<fakes::FileDialogs>();
    shell::HeadlessApp app{folder / "app"};
    DataDb* db = nullptr;
    // Owned by the application's state, like the database; tests use it to see whether a token is
    // still known.
    PendingFiles* pending = nullptr;
};

TEST_F(DataImport, ThePanelOffersTheDataKindsAndACancelPreviewsNothing) {
    auto answered = start_call(app, "data_pick", Json::object());
    auto shown = dialogs->next();
    EXPECT_EQ(shown.panel, shell::FilePanel::OpenFiles);
    EXPECT_EQ(shown.dialog.title, "Add data");
    ASSERT_EQ(shown.dialog.filters.size(), 2u);
    EXPECT_EQ(shown.dialog.filters[0].name, "Spreadsheets, documents and pictures");
    const std::vector<std::string> extensions = {
        "csv",  "tsv", "xlsx", "xlsm",     "xls",  "xlsb", "ods",  "pdf", "docx", "doc",
        "pptx", "txt", "md",   "markdown", "html", "htm",  "json", "xml", "log",  "rtf",
        "yaml", "yml", "png",  "jpg",      "jpeg", "gif",  "webp", "bmp"};
    EXPECT_EQ(shown.dialog.filters[0].extensions, extensions);
    EXPECT_EQ(shown.dialog.filters[1], (shell::FileFilter{"All files", {"*"}}));
    // No list at all means that the panel was cancelled. The command answers an empty array, not
    // an error.
    shown.done(std::nullopt);
    EXPECT_EQ(answer_json(answered.get()), Json::array());
}

TEST_F(DataImport, PickingPreviewsTheFirstTwentyFiveFilesAndABadOneStopsNoOther) {
    // An entry that is no local path is skipped; the 25 taken are the first 25 paths.
    std::vector<fs::path> chosen = {fs::path()};
    // With the empty path left out, 30 paths remain: this missing file, the notes and 28 tables.
    // The first 25 of them are previewed, so the last table shown is part-22.csv.
    chosen.push_back(files / "missing.csv");
    write_file(files / "notes.unknown", "Plain words chosen through All files.");
    chosen.push_back(files / "notes.unknown");
    for (int index = 0; index < 28; ++index) {
        chosen.push_back(files / fmt::format("part-{}.csv", index));
        write_file(chosen.back(), "n\n" + std::to_string(index) + "\n");
    }

    auto previews = pick(chosen);
    ASSERT_TRUE(previews.is_array()) << previews.dump();
    ASSERT_EQ(previews.size(), 25u);

    // A failed preview keeps the shape of a good one. The kind comes from the file's name, since
    // there is nothing to read, and the token member is still a string, but one that PendingFiles
    // doesn't know.
    const auto& missing = previews[0];
    EXPECT_EQ(missing["name"], "missing.csv");
    EXPECT_EQ(missing["kind"], "table");
    EXPECT_TRUE(missing["error"].is_string());
    EXPECT_EQ(missing["sheets"], Json::array());
    EXPECT_FALSE(pending->get(missing["token"].get<std::string>())) << "no token for an error";

    // The extension isn't one the panel offers, yet readable text is taken as a document.
    const auto& notes = previews[1];
    EXPECT_EQ(notes["kind"], "document");
    EXPECT_EQ(notes["error"], nullptr);
    EXPECT_EQ(notes["document"]["snippet"], "Plain words chosen through All files.");

    for (std::size_t index = 2; index < previews.size(); ++index) {
        const auto& table = previews[index];
        EXPECT_EQ(table["name"], fmt::format("part-{}.csv", index - 2));
        EXPECT_EQ(table["error"], nullptr);
        EXPECT_EQ(table["sheets"].size(), 1u);
        auto token = table["token"].get<std::string>();
        EXPECT_EQ(token.size(), 24u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        // `chosen` still starts with the skipped empty path, so preview 2, part-0.csv, belongs to
        // chosen[3].
        EXPECT_EQ(pending->get(token), chosen[index + 1]);
    }
    EXPECT_NE(previews[2]["token"], previews[3]["token"]);
}

TEST_F(DataImport, APreviewCarriesEveryKeyInOrder) {
    write_file(files / "sales.csv", "region,amount\nNorth,12\nSouth,7\n");
    auto table = preview(files / "sales.csv");
    std::vector<std::string> keys;
    for (const auto& [key, value] : table.items())
        keys.push_back(key);
    // Members that don't apply are present as null, so the order and number of the keys don't
    // depend on the kind of file.
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "name", "kind", "sheets", "document",
                                              "image", "imageNote", "error"}));
    EXPECT_EQ(table["sheets"][0]["rows"], 2);
    EXPECT_EQ(table["document"], nullptr);
    EXPECT_EQ(table["image"], nullptr);

    std::string long_text(700, 'a');
    write_file(files / "long.md", long_text);
    auto document = preview(files / "long.md");
    // The snippet is cut after 600 characters, while the count covers all 700.
    EXPECT_EQ(document["document"].dump(), Json({{"pages", nullptr},
                                                 {"unit", "pages"},
                                                 {"chars", 700},
                                                 {"passages", 1},
                                                 {"snippet", std::string(600, 'a')}})
                                               .dump());
}

TEST_F(DataImport, DocumentsAreMeasuredInPagesCharactersAndPassages) {
    struct Case {
        std::string name;
        std::string bytes;
        Json pages;
        // Zero means that the count isn't checked for this case.
        std::uint64_t chars;
        std::string snippet;
        // The tables found inside a document, which the preview lists as its sheets.
        std::size_t tables;
    };
    std::vector<testing::PdfPage> twelve;
    for (int page = 1; page <= 12; ++page)
        twelve.push_back(testing::pdf_words(fmt::format("Page{}", page)));
    // "één\ntwee" is 3 + 1 + 4 = 8 characters with the line break, though 10 bytes. Only the PDF
    // has pages; the unit reads "pages" for the others as well, with a null count.
    const Case cases[] = {
        {"numbered.pdf", testing::pdf_of(twelve), 12, 0, "Page1\nPage2\nPage3", 0},
        {"plain.txt", "één\ntwee", nullptr, 8, "één\ntwee", 0},
        {"plan.docx", word_with_two_tables(), nullptr, 0, "Opening words of the plan", 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        write_file(files / test.name, test.bytes);
        auto shown = preview(files / test.name);
        ASSERT_EQ(shown["error"], nullptr) << shown.dump();
        EXPECT_EQ(shown["kind"], "document");
        EXPECT_EQ(shown["document"]["pages"], test.pages);
        EXPECT_EQ(shown["document"]["unit"], "pages");
        // Only the beginning is compared, because the snippet may run on into further pages or the
        // words of the tables.
        EXPECT_TRUE(shown["document"]["snippet"].get<std::string>().starts_with(test.snippet));
        if (test.chars != 0) {
            EXPECT_EQ(shown["document"]["chars"], test.chars);
        }
        EXPECT_GE(shown["document"]["passages"], 1);
        EXPECT_EQ(shown["sheets"].size(), test.tables);
    }
}

TEST_F(DataImport, PicturesAreShownUpToFiveMebibytesAndAcceptedUpToTwenty) {
    struct Case {
        std::uintmax_t size;
        bool inline_picture;
        Json error;
    };
    // Sizes on and one byte past each limit: 5 × 1024 × 1024 = 5'242'880 and 20 × 1024 × 1024 =
    // 20'971'520. One byte over 20 MB is still worded as 20 MB, because the size is shown rounded.
    const Case cases[] = {
        {5'242'880, true, nullptr},
        {5'242'881, false, nullptr},
        {20'971'520, false, nullptr},
        {20'971'521, false, "This picture is too big (20 MB); the limit is 20 MB"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.size);
        // The upper-case extension shows that the kind doesn't depend on its case.
        const auto path = files / fmt::format("{}.JPG", test.size);
        // A genuine header comes first, so that the picture's measures can be read; growing the
        // file afterwards leaves the header in place.
        write_file(path, testing::jpeg_header(640, 480));
        fs::resize_file(path, test.size);
        auto shown = preview(path);
        EXPECT_EQ(shown["kind"], "image");
        EXPECT_EQ(shown["error"], test.error);
        EXPECT_EQ(shown["sheets"], Json::array());
        EXPECT_EQ(shown["document"], nullptr);
        if (test.inline_picture) {
            auto image = shown["image"].get<std::string>();
            const std::string head = "data:image/jpeg;base64,";
            ASSERT_TRUE(image.starts_with(head));
            // Base64 writes 4 characters for every 3 bytes begun: 5'242'880 bytes make 1'747'627
            // groups, or 6'990'508 characters.
            EXPECT_EQ(image.size() - head.size(), (test.size + 2) / 3 * 4);
        } else {
            EXPECT_EQ(shown["image"], nullptr);
        }
        // A picture too big to show but within 20 MB still gets a working token; only the refused
        // one gets none.
        EXPECT_EQ(pending->get(shown["token"].get<std::string>()).has_value(),
                  test.error.is_null());
    }

    auto gone = preview(files / "gone.png");
    EXPECT_EQ(gone["error"], "No such file or directory");
}

TEST_F(DataImport, AnAttachmentIsPreviewedOnlyByAWellFormedIdAndName) {
    const std::string id = "0123456789abcdef01234567";
    // The layout of a kept attachment: a folder named after the 24 hex digits of its id, with the
    // file under its own name inside.
    write_file(folder / "attachments" / id / "sheet.csv", "a,b\n1,2\n");
    const Json invalid = refused("invalid attachment");
    struct Case {
        std::string id;
        std::string name;
        Json error;  // null: previewed
    };
    // An id in capitals leads to the lower-case folder, as the path checked below shows, while one
    // with 23 digits is malformed. Names with a path separator are refused outright; "other.csv"
    // is well formed, so it gets as far as the disk and is reported as gone.
    const Case cases[] = {
        {id, "sheet.csv", nullptr},
        {"0123456789ABCDEF01234567", "sheet.csv", nullptr},
        {id.substr(1), "sheet.csv", invalid},
        {id, "sheet.txt", invalid},
        {id, "x/sheet.csv", invalid},
        {id, "../sheet.csv", invalid},
        {id, "other.csv",
         refused("That attached file is no longer on this computer; add it from the Knowledge "
                 "base page")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.id + " " + test.name);
        auto shown = call("data_preview_attachment", {{"id", test.id}, {"name", test.name}});
        if (!test.error.is_null()) {
            EXPECT_EQ(shown, test.error);
            continue;
        }
        EXPECT_EQ(shown["name"], "sheet.csv");
        EXPECT_EQ(shown["kind"], "table");
        EXPECT_EQ(shown["error"], nullptr);
        EXPECT_EQ(pending->get(shown["token"].get<std::string>()),
                  folder / "attachments" / id / "sheet.csv");
    }
}

TEST_F(DataImport, ATokenServesOneSuccessfulImportAndSurvivesAFailedOne) {
    write_file(files / "sales.csv", "region,amount\nNorth,12\n");
    const auto token = preview(files / "sales.csv")["token"];

    // Leaving every sheet out fails in the store; the token stays for another try.
    auto nothing =
        import(token, nullptr, "Sales", Json::array({{{"index", 0}, {"include", false}}}));
    EXPECT_EQ(nothing, refused("Nothing to import: the chosen sheets have no rows"));
    EXPECT_EQ(count("SELECT count(*) FROM x_datasets"), 0);

    // The same token after the failure above: a success uses it up, so the next try is refused.
    auto imported = import(token, nullptr, "Sales");
    ASSERT_TRUE(imported.contains("id")) << imported.dump();
    EXPECT_EQ(import(token, nullptr, "Sales"), refused("Pick the file again"));

    sparse_file(files / "huge.png", 20'971'521);
    const auto errored = preview(files / "huge.png");
    EXPECT_EQ(import(errored["token"], nullptr, "x"), refused("Pick the file again"));

    // Dismissed previews are forgotten; unknown tokens and an empty list are no error.
    write_file(files / "later.csv", "a\n1\n");
    const auto dismissed = preview(files / "later.csv")["token"];
    EXPECT_EQ(call("data_pending_forget", {{"tokens", Json::array()}}), nullptr);
    // The list mixes a token that was never given out with one named twice; neither stops the rest
    // from being forgotten.
    EXPECT_EQ(call("data_pending_forget", {{"tokens", {"never-issued", dismissed, dismissed}}}),
              nullptr);
    EXPECT_EQ(import(dismissed), refused("Pick the file again"));

    // A token lives two hours.
    write_file(files / "slow.csv", "a\n1\n");
    const auto slow = preview(files / "slow.csv")["token"];
    // Exactly two hours, 7200 seconds: a token that has reached this age is already too old.
    clock.advance(std::chrono::seconds(7200));
    EXPECT_EQ(import(slow), refused("Pick the file again"));
}

TEST_F(DataImport, ATableImportReportsItsRowsAndNamesTheDatasetAfterTheFile) {
    // One row more than the 10'000 after which progress is reported, so there is one event on the
    // way and a final one with the full count.
    write_file(files / "quarterly_report.csv", csv_of_numbers(10'001));
    const auto token = preview(files / "quarterly_report.csv")["token"];
    // A name of nothing but white space counts as none, so the dataset is called after the file
    // without its extension.
    auto dataset = import(token, nullptr, " \t\n ");
    ASSERT_TRUE(dataset.contains("id")) << dataset.dump();
    EXPECT_EQ(dataset["name"], "quarterly_report");
    ASSERT_EQ(dataset["tables"].size(), 1u);
    EXPECT_EQ(dataset["tables"][0]["rows"], 10'001);
    EXPECT_EQ(dataset["tables"][0]["source"], "quarterly_report.csv");

    const auto events = progress_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(), Json({{"token", token}, {"rows", 10'000}}).dump());
    EXPECT_EQ(events[1].dump(), Json({{"token", token}, {"rows", 10'001}}).dump());
}

// Whether `path` is opened while `work` runs, as the system reports it.
template <typename Work>
bool opened_during(const fs::path& path, Work work) {
    // Non-blocking, because otherwise the read below would wait for ever when the file is not
    // opened. The watch must be in place before `work` runs, and the path must already exist.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Only opening counts: asking for a file's size or time raises no such event, so a check for
    // changes goes unnoticed here.
    EXPECT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    work();
    // The kernel writes inotify_event records into this buffer, so it needs their alignment. Their
    // contents don't matter, just whether any arrived.
    alignas(inotify_event) char events[4096];
    const bool opened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);
    return opened;
}

// The import takes the sheets that the preview read, unless the file changed since: then it
// imports what the file holds now, also after a rewrite of the same size.
TEST_F(DataImport, AnImportReadsTheFileAgainOnlyWhenItChangedSinceItsPreview) {
    const fs::path csv = files / "counts.csv";
    // Sums the column in the database itself, under the SQL name given in the answer, and so tells
    // which version of the file was imported.
    auto sum_of = [&](const Json& dataset) {
        return count(fmt::format("SELECT sum(n) FROM \"{}\"",
                                 dataset["tables"][0]["name"].get<std::string>()));
    };
    struct Case {
        const char* what;
        std::string rewritten;  // empty: left as it was
        std::int64_t sum;
        bool read_again;
    };
    // The sums tell the contents apart: 1+2+3 = 6, with 4 added 10, and 7+8+9 = 24. The last text
    // has as many bytes as the first, so only the file's time gives the change away.
    const Case cases[] = {
        {"unchanged", "", 6, false},
        {"longer", "n\n1\n2\n3\n4\n", 10, true},
        {"rewritten to the same size", "n\n7\n8\n9\n", 24, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Puts the first contents back each round. The preview comes before the watch starts, so
        // its own reading isn't counted.
        write_file(csv, "n\n1\n2\n3\n");
        const auto token = preview(csv)["token"];
        if (!test.rewritten.empty()) {
            // Taken before the rewrite, so that the time set afterwards is sure to differ from the
            // one the preview saw.
            const auto previewed = fs::last_write_time(csv);
            write_file(csv, test.rewritten);
            // A rewrite within the same tick of the file system's clock still counts as one.
            fs::last_write_time(csv, previewed + std::chrono::seconds(1));
        }
        Json dataset;
        EXPECT_EQ(opened_during(csv, [&] { dataset = import(token, nullptr, "Counts"); }),
                  test.read_again);
        ASSERT_TRUE(dataset.contains("id")) << dataset.dump();
        EXPECT_EQ(sum_of(dataset), test.sum);
    }
}

TEST_F(DataImport, FilesOfOnePageLandInOneDatasetThroughInto) {
    write_file(files / "plan.docx", word_with_two_tables());
    write_file(files / "costs.csv", "item,cost\nrent,900\n");

    // A document with no choices brings its text and every table found in it.
    auto first = import(preview(files / "plan.docx")["token"], nullptr, "  Planning  ");
    ASSERT_TRUE(first.contains("id")) << first.dump();
    EXPECT_EQ(first["name"], "Planning");
    EXPECT_EQ(first["documents"].size(), 1u);
    EXPECT_EQ(first["tables"].size(), 2u);
    const auto events = progress_events();
    ASSERT_EQ(events.size(), 1u);
    // A short import reports only at its end: the first table's 1 row and the second's 2 arrive as
    // a single event.
    EXPECT_EQ(events[0]["rows"], 3) << "the rows of both tables, once, after the commit";

    // With `into` set to the first answer's id, the table joins that dataset: 2 + 1 = 3 tables,
    // the one document unchanged, and still a single dataset in the list.
    auto second = import(preview(files / "costs.csv")["token"], first["id"], "Planning");
    ASSERT_TRUE(second.contains("id")) << second.dump();
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["documents"].size(), 1u);
    EXPECT_EQ(second["tables"].size(), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM x_datasets"), 1);
    EXPECT_EQ(call("data_list", Json::object()).size(), 1u);
}

TEST_F(DataImport, APictureIsKeptUnderAFreshLowerCaseName) {
    // Bytes after the header make sure that the comparison with the kept copy covers more than
    // what is needed to recognise a PNG.
    const std::string bytes = testing::png_header(640, 480) + " picture bytes";
    write_file(files / "Holiday.PNG", bytes);
    auto dataset = import(preview(files / "Holiday.PNG")["token"], nullptr, "");
    ASSERT_TRUE(dataset.contains("id")) << dataset.dump();
    EXPECT_EQ(dataset["name"], "Holiday");
    ASSERT_EQ(dataset["documents"].size(), 1u);
    EXPECT_EQ(dataset["documents"][0]["kind"], "image");
    EXPECT_EQ(dataset["documents"][0]["name"], "Holiday.PNG");
    // Progress is counted in rows, and a picture has none.
    EXPECT_TRUE(progress_events().empty());

    auto stored = db->with([](Connection& connection) {
                        return connection.query_value<std::string>("SELECT file FROM x_documents");
                    }).value();
    // The kept name takes nothing from "Holiday.PNG" but its extension, in lower case, after 24
    // hex digits. The original name lives on in the document's row.
    EXPECT_TRUE(valid_kept(stored)) << stored;
    EXPECT_TRUE(stored.ends_with(".png")) << stored;
    EXPECT_EQ(stored.substr(0, 24).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testing::read_file(db->files_folder() / stored), bytes);

    // The answer is built from the kept copy, with the type written in front of the encoded bytes.
    EXPECT_EQ(call("data_image", {{"documentId", dataset["documents"][0]["id"]}}),
              "data:image/png;base64," + platform::base64_encode(bytes));
}

TEST_F(DataImport, APictureTooCostlyToDrawIsImportedButNeverSentToBeShown) {
    // 0.3 MB that a decoder would draw 10,000 times over 49 megapixels.
    const std::string bytes = testing::progressive_jpeg(7000, 7000, 10'000);
    const std::string why =
        "This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes).";
    write_file(files / "scans.jpg", bytes);
    auto shown = preview(files / "scans.jpg");
    // The picture is held back and the note says why, but the error stays null, so the file can
    // still be imported.
    EXPECT_EQ(shown["image"], nullptr);
    EXPECT_EQ(shown["imageNote"], why);
    EXPECT_EQ(shown["error"], nullptr);

    auto dataset = import(shown["token"], nullptr, "");
    ASSERT_TRUE(dataset.contains("id")) << dataset.dump();
    // The cost is judged again when the kept picture is asked for, and this time the same sentence
    // comes back as a refusal.
    EXPECT_EQ(call("data_image", {{"documentId", dataset["documents"][0]["id"]}}), refused(why));
}

TEST_F(DataImport, APictureThatCannotBeKeptLeavesNothingBehind) {
    // These bytes are no real PNG, which doesn't matter here: the extension makes it a picture,
    // and it is imported at the end of the test.
    write_file(files / "photo.png", "picture");
    const auto token = preview(files / "photo.png")["token"];
    // A file where the folder should be: the folder cannot be made.
    write_file(db->files_folder(), "in the way");
    EXPECT_EQ(import(token), refused("Couldn't keep the picture: Not a directory"));
    // Neither a dataset nor a document row is left pointing at a picture that was not kept.
    EXPECT_EQ(count("SELECT count(*) FROM x_datasets"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM x_documents"), 0);

    // Once the way is clear the same token works.
    fs::remove(db->files_folder());
    auto dataset = import(token);
    EXPECT_EQ(dataset["documents"].size(), 1u) << dataset.dump();
}

TEST_F(DataImport, APoisonedLockRefusesEveryImportAndKeepsNoPicture) {
    write_file(files / "sales.csv", "region,amount\nNorth,12\n");
    write_file(files / "photo.gif", "GIF89a");
    // Both files are previewed while the database still works, so the refusals below come from the
    // import.
    const auto table = preview(files / "sales.csv")["token"];
    const auto picture = preview(files / "photo.gif")["token"];
    poison();

    const Json unavailable = refused("data storage is unavailable");
    EXPECT_EQ(import(table), unavailable);
    // The picture is copied into the folder before the database refuses its row, so the import has
    // to take the copy away again. The check that follows also needs the folder to exist, since
    // is_empty throws on a missing path, and so shows that the import got as far as making it.
    EXPECT_EQ(import(picture), unavailable);
    EXPECT_TRUE(fs::is_empty(db->files_folder())) << "the copied picture is removed again";
    EXPECT_TRUE(pending->get(table.get<std::string>())) << "the token stays after a failure";
    // Listing goes through the same lock, so it is refused as well, although it only reads.
    EXPECT_EQ(call("data_list", Json::object()), unavailable);
}

}  // namespace
}  // namespace talvoria::commands::data::import_tests
