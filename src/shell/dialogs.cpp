/*
 * Turns the callback-style panels of FileDialogs into awaitable tasks and builds the descriptions
 * those panels show. A command passes a description to one of the three pickers, which all go
 * through show_panel; that starts the panel, suspends the task and resumes it through
 * PanelCompletion. The pickers then reduce the raw selection to the shape their callers expect.
 * After a save panel, with_extension settles the final name and unconfirmed_replacement compares
 * it with the name the user confirmed, so they belong in that order.
 */
#include "shell/dialogs.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "platform/text.hpp"

namespace talvoria::shell {

namespace asio = boost::asio;

namespace {

// The one-shot channel between a panel's completion callback and the waiting task. The callback
// may run on any thread and may be copied; the task resumes on its own executor exactly once,
// with the selection, or with nothing when the last copy of the callback is dropped unused.
template <typename Handler>
class PanelCompletion {
public:
    // The executor is read from the handler before the handler is moved away, which holds because
    // m_work is declared ahead of m_handler. Tracking outstanding work keeps the executor's
    // context from running dry while a panel is open and nothing else is queued.
    explicit PanelCompletion(Handler handler)
        : m_work(asio::prefer(asio::get_associated_executor(handler),
                              asio::execution::outstanding_work.tracked)),
          m_handler(std::move(handler)) {}
    PanelCompletion(const PanelCompletion&) = delete;
    PanelCompletion& operator=(const PanelCompletion&) = delete;
    // After a normal answer the handler is already gone, so this call does nothing.
    ~PanelCompletion() { finish(std::nullopt); }

    void finish(FileSelection selection) {
        std::optional<Handler> handler;
        {
            std::lock_guard lock(m_mutex);
            if (!m_handler)
                return;
            // Moving out of an optional leaves it engaged, so the reset is what makes a second
            // call return early.
            handler.emplace(std::move(*m_handler));
            m_handler.reset();
        }
        // Posting, with the lock already released, means the task never resumes inside the panel's
        // callback or on its thread.
        asio::post(m_work,
                   [handler = std::move(*handler), selection = std::move(selection)]() mutable {
                       std::move(handler)(std::move(selection));
                   });
    }

private:
    std::mutex m_mutex;
    asio::any_io_executor m_work;
    std::optional<Handler> m_handler;
};

platform::Task<FileSelection> show_panel(FileDialogs& dialogs, FilePanel panel, FileDialog dialog) {
    auto initiate = [&dialogs, panel, dialog = std::move(dialog)](auto handler) mutable {
        using Handler = decltype(handler);
        // Done is a std::function, which needs a copyable callable, while the handler can only be
        // moved; sharing the completion bridges the two.
        auto completion = std::make_shared<PanelCompletion<Handler>>(std::move(handler));
        dialogs.show(panel, std::move(dialog), [completion](FileSelection selection) {
            completion->finish(std::move(selection));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FileSelection)>(
        std::move(initiate), asio::use_awaitable);
}

// Taken by value so that the path can be moved out; paths after the first are ignored.
std::optional<std::filesystem::path> first_path(FileSelection selection) {
    if (!selection || selection->empty())
        return std::nullopt;
    return std::move(selection->front());
}

const FileFilter& all_files() {
    static const FileFilter filter{"All files", {"*"}};
    return filter;
}

// Copies the text, so the dialog can outlive the caller's views while the task waits.
std::vector<std::string> owned(std::span<const std::string_view> extensions) {
    return {extensions.begin(), extensions.end()};
}

}  // namespace

platform::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(FileDialogs& dialogs,
                                                                             FileDialog dialog) {
    auto selection = co_await show_panel(dialogs, FilePanel::OpenFiles, std::move(dialog));
    // An empty list becomes nothing, so a list that callers receive holds at least one path.
    if (selection && selection->empty())
        co_return std::nullopt;
    co_return selection;
}

platform::Task<std::optional<std::filesystem::path>> pick_folder(FileDialogs& dialogs,
                                                                 FileDialog dialog) {
    co_return first_path(co_await show_panel(dialogs, FilePanel::OpenFolder, std::move(dialog)));
}

platform::Task<std::optional<std::filesystem::path>> save_file(FileDialogs& dialogs,
                                                               FileDialog dialog) {
    co_return first_path(co_await show_panel(dialogs, FilePanel::Save, std::move(dialog)));
}

FileDialog attachments_pick_dialog(std::span<const std::string_view> extensions) {
    return {"Attach files", {{"Documents, code and images", owned(extensions)}, all_files()}, {}};
}

FileDialog data_pick_dialog(std::span<const std::string_view> extensions) {
    return {
        "Add data", {{"Spreadsheets, documents and pictures", owned(extensions)}, all_files()}, {}};
}

FileDialog project_pick_dialog() {
    return {"Open a folder as a project", {}, {}};
}

FileDialog project_create_dialog(std::string_view folder_name) {
    return {"Where to create \"" + std::string(folder_name) + "\"", {}, {}};
}

// "notes.md" gives one filter named "MD" for "md". "README" has no extension and "notes." only a
// bare dot, so both get no filter.
FileDialog document_save_dialog(std::string_view document_name) {
    FileDialog dialog{"Save document", {}, std::string(document_name)};
    auto extension = std::filesystem::path(document_name).extension().string();
    if (extension.size() > 1) {
        extension.erase(0, 1);
        std::string name = extension;
        for (char& letter : name) {
            // Only ASCII letters change, whatever the locale; bytes of multi-byte characters pass
            // through intact.
            if (letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
        }
        dialog.filters.push_back({std::move(name), {std::move(extension)}});
    }
    return dialog;
}

FileDialog image_save_dialog(std::string_view default_name) {
    return {"Save picture", {{"PNG image", {"png"}}}, std::string(default_name)};
}

FileDialog video_save_dialog(std::string_view default_name) {
    return {"Save video", {{"WebM video", {"webm"}}}, std::string(default_name)};
}

std::filesystem::path with_extension(std::filesystem::path chosen, std::string_view extension) {
    auto current = chosen.extension().string();
    // The extension includes its dot, hence substr(1). Only the last one counts: "a.tar.gz" with
    // "zip" becomes "a.tar.zip".
    if (!current.empty() && platform::equal_ignoring_ascii_case(current.substr(1), extension))
        return chosen;
    chosen.replace_extension(std::string(extension));
    return chosen;
}

std::optional<std::string> unconfirmed_replacement(const std::filesystem::path& chosen,
                                                   const std::filesystem::path& target) {
    std::error_code error;
    // An unchanged name was already confirmed in the panel. The link itself is examined, not its
    // destination, so a dangling symlink also counts as present.
    if (target == chosen ||
        !std::filesystem::exists(std::filesystem::symlink_status(target, error)))
        return std::nullopt;
    return fmt::format("\"{}\" is already there; choose it by that name to replace it",
                       target.filename().string());
}

}  // namespace talvoria::shell
