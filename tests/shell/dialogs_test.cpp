/*
 * Drives the coroutine helpers pick_files, pick_folder and save_file against a fake set of panels,
 * and checks the panel descriptions built for each command. A helper runs on a worker thread while
 * the test thread takes the requested panel from the fake, closes it through its done callback and
 * then reads the helper's answer from a future. The order start, close, get matters: a get before
 * the panel is closed would block the test thread for good.
 */
#include "shell/dialogs.hpp"

#include <future>
#include <ostream>

#include <gtest/gtest.h>

#include "fakes/file_dialogs.hpp"

namespace talvoria::shell {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay
// outside the unnamed namespace below. A save dialog prints as {"Save document", [ "DOCX": docx ],
// "Quarterly report.docx"}.
void PrintTo(const FileDialog& dialog, std::ostream* out) {
    *out << "{\"" << dialog.title << "\", [";
    for (const auto& filter : dialog.filters) {
        *out << " \"" << filter.name << "\":";
        for (const auto& extension : filter.extensions)
            *out << ' ' << extension;
    }
    *out << " ], \"" << dialog.default_name << "\"}";
}

namespace {

using PathList = std::vector<std::filesystem::path>;

// Runs a helper on a runtime with one worker thread and hands its answer to the test thread.
template <typename T>
std::future<T> start(platform::Runtime& runtime, platform::Task<T> task) {
    // Shared because the coroutine may finish after this function has returned; the copy it takes
    // as a parameter keeps the promise alive until the value is set.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    // Promise and task are passed as parameters instead of captured: parameters are moved into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    runtime.spawn([](std::shared_ptr<std::promise<T>> promise,
                     platform::Task<T> task) -> platform::Task<void> {
        promise->set_value(co_await std::move(task));
    }(promise, std::move(task)));
    return answer;
}

TEST(PickFiles, AnswersEveryChosenPathOfTheAttachmentsPanel) {
    platform::Runtime runtime(1, 1);
    fakes::FileDialogs dialogs;
    const std::string_view extensions[] = {"pdf", "md", "png"};

    auto answer = start(runtime, pick_files(dialogs, attachments_pick_dialog(extensions)));
    auto shown = dialogs.next();
    EXPECT_EQ(shown.panel, FilePanel::OpenFiles);
    EXPECT_EQ(shown.dialog.title, "Attach files");
    // The panel closes on another thread, as it does on the GTK main thread.
    shown.done(PathList{"/home/ada/a.pdf", "/home/ada/b.md", "/home/ada/c d.png"});

    EXPECT_EQ(answer.get(), (PathList{"/home/ada/a.pdf", "/home/ada/b.md", "/home/ada/c d.png"}));
}

TEST(PickFiles, FolderAndSavePanelsAnswerTheirOnePath) {
    platform::Runtime runtime(1, 1);
    fakes::FileDialogs dialogs;

    auto folder = start(runtime, pick_folder(dialogs, project_pick_dialog()));
    auto shown = dialogs.next();
    EXPECT_EQ(shown.panel, FilePanel::OpenFolder);
    // The callback takes a list for every kind of panel; the folder and save helpers unwrap its
    // single entry into a plain path.
    shown.done(PathList{"/home/ada/projects/site"});
    EXPECT_EQ(folder.get(), std::filesystem::path("/home/ada/projects/site"));

    auto target = start(runtime, save_file(dialogs, image_save_dialog("sunset.png")));
    shown = dialogs.next();
    EXPECT_EQ(shown.panel, FilePanel::Save);
    EXPECT_EQ(shown.dialog.default_name, "sunset.png");
    shown.done(PathList{"/home/ada/Pictures/sunset.png"});
    EXPECT_EQ(target.get(), std::filesystem::path("/home/ada/Pictures/sunset.png"));
}

TEST(PickFiles, ClosedWithoutChoiceOrDroppedUnansweredAnswersNothing) {
    platform::Runtime runtime(1, 1);
    fakes::FileDialogs dialogs;
    enum class Ending { Cancelled, NothingChosen, Dropped };

    // All three endings must give nullopt, so an empty list of files is not reported as a choice
    // of zero files. The trace shows the ending as a number: 0 cancelled, 1 nothing chosen, 2
    // dropped.
    for (auto ending : {Ending::Cancelled, Ending::NothingChosen, Ending::Dropped}) {
        SCOPED_TRACE(static_cast<int>(ending));
        // The panel is a local of this lambda so that its callback is destroyed on return. Held in
        // the test body instead, the dropped case would leave the helper waiting and the get below
        // would never come back.
        auto close = [&] {
            auto shown = dialogs.next();
            if (ending == Ending::Cancelled)
                shown.done(std::nullopt);
            if (ending == Ending::NothingChosen)
                shown.done(PathList{});
            // Dropped: `shown` goes out of scope with its callback never called.
        };
        auto files = start(runtime, pick_files(dialogs, data_pick_dialog({})));
        close();
        EXPECT_EQ(files.get(), std::nullopt);

        auto folder = start(runtime, pick_folder(dialogs, project_create_dialog("my-app")));
        close();
        EXPECT_EQ(folder.get(), std::nullopt);

        auto target = start(runtime, save_file(dialogs, video_save_dialog("clip.webm")));
        close();
        EXPECT_EQ(target.get(), std::nullopt);
    }
}

TEST(PickFiles, AnOpenPanelHoldsNoRuntimeThread) {
    // One worker thread: if the waiting helper held it, the second task could never run and
    // the panel would never be answered.
    platform::Runtime runtime(1, 1);
    fakes::FileDialogs dialogs;

    auto folder = start(runtime, pick_folder(dialogs, project_pick_dialog()));
    auto shown = dialogs.next();
    // The panel is answered from the runtime's only worker, the same thread the helper started on.
    // It is moved in as a parameter so that the callback lives in the coroutine's frame until it
    // is called.
    auto answered = start(runtime, [](fakes::FileDialogs::Shown shown) -> platform::Task<bool> {
        shown.done(PathList{"/srv/site"});
        co_return true;
    }(std::move(shown)));

    EXPECT_TRUE(answered.get());
    EXPECT_EQ(folder.get(), std::filesystem::path("/srv/site"));
}

TEST(CommandPanels, CarryTheTitlesFiltersAndNamesOfEachCommand) {
    const std::string_view attachment_extensions[] = {"pdf", "ts"};
    const std::string_view data_extensions[] = {"csv", "xlsx"};
    // Expected after the specific filter in both pick dialogs, so the narrower choice comes first.
    const FileFilter all_files{"All files", {"*"}};
    struct Case {
        FileDialog built;
        FileDialog expected;
    };
    // A document's filter comes from the last extension of its name: "backup.tar.gz" gives only
    // gz. The label is upper-cased while the pattern keeps the spelling of the name, as "scan.PDF"
    // shows. "README" and ".env" count as having no extension and get no filter. Picture and video
    // dialogs have a fixed filter, and a name without an extension is passed on unchanged.
    const Case cases[] = {
        {attachments_pick_dialog(attachment_extensions),
         {"Attach files", {{"Documents, code and images", {"pdf", "ts"}}, all_files}, ""}},
        {data_pick_dialog(data_extensions),
         {"Add data", {{"Spreadsheets, documents and pictures", {"csv", "xlsx"}}, all_files}, ""}},
        {project_pick_dialog(), {"Open a folder as a project", {}, ""}},
        {project_create_dialog("my-app"), {"Where to create \"my-app\"", {}, ""}},
        {document_save_dialog("Quarterly report.docx"),
         {"Save document", {{"DOCX", {"docx"}}}, "Quarterly report.docx"}},
        {document_save_dialog("scan.PDF"), {"Save document", {{"PDF", {"PDF"}}}, "scan.PDF"}},
        {document_save_dialog("backup.tar.gz"),
         {"Save document", {{"GZ", {"gz"}}}, "backup.tar.gz"}},
        {document_save_dialog("README"), {"Save document", {}, "README"}},
        {document_save_dialog(".env"), {"Save document", {}, ".env"}},
        {image_save_dialog("A cat"), {"Save picture", {{"PNG image", {"png"}}}, "A cat"}},
        {video_save_dialog("Waves"), {"Save video", {{"WebM video", {"webm"}}}, "Waves"}},
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.built, item.expected);
}

}  // namespace
}  // namespace talvoria::shell
