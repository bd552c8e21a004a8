#include "shell/file_dialogs.hpp"

#include <future>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/dialogs.hpp"

namespace talvoria::shell {
namespace {

TEST(ExtensionPattern, MatchesTheExtensionInAnyLetterCase) {
    struct Case {
        std::string_view extension;
        std::string_view pattern;
    };
    const Case cases[] = {
        {"png", "*.[pP][nN][gG]"},
        {"PDF", "*.[pP][dD][fF]"},
        {"mp4", "*.[mM][pP]4"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"*", "*"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(extension_pattern(item.extension), item.pattern);
}

// Forwards to the real plug-in and tells the test once the panel has been handed over.
class Handed final : public FileDialogs {
public:
    explicit Handed(FileDialogs& inner) : m_inner(inner) {}
    void show(FilePanel panel, FileDialog dialog, Done done) override {
        m_inner.show(panel, std::move(dialog), std::move(done));
        m_handed.set_value();
    }
    std::future<void> handed() { return m_handed.get_future(); }

private:
    FileDialogs& m_inner;
    std::promise<void> m_handed;
};

TEST(GtkFileDialogs, PanelWhoseMainLoopEndsBeforeItIsShownAnswersNothing) {
    GMainContext* context = g_main_context_new();
    auto dialogs = std::make_unique<GtkFileDialogs>(std::function<GtkWindow*()>{}, context);
    g_main_context_unref(context);  // the plug-in keeps the only reference
    Handed handed(*dialogs);
    auto handed_over = handed.handed();

    platform::Runtime runtime(1, 1);
    std::promise<std::optional<std::filesystem::path>> promise;
    auto answer = promise.get_future();
    runtime.spawn(
        [](Handed& dialogs,
           std::promise<std::optional<std::filesystem::path>>& promise) -> platform::Task<void> {
            promise.set_value(co_await pick_folder(dialogs, project_pick_dialog()));
        }(handed, promise));

    handed_over.get();
    dialogs.reset();  // the main loop's context goes away with the panel still waiting in it
    EXPECT_EQ(answer.get(), std::nullopt);
}

}  // namespace
}  // namespace talvoria::shell
