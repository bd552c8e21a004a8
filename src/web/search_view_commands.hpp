#pragma once

// The commands that read pages through the hidden search view: a page as its scripts render it,
// a search engine's result list, and stopping the reads that wait.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/child_views.hpp"
#include "web/search_view.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::search_view {

// Incremented by `rendered_page_stop`; a reading command that sees it change has been stopped.
inline std::atomic<std::uint64_t> render_stops{0};

// Checks `url`, loads it in the hidden view and waits until the page is quiet.
platform::Task<Result<shell::ChildViewPointer>> open_hidden(shell::AppHandle& app, std::string url);

// Checks the view's address again (a page may have redirected); a refused one blanks the view.
platform::Task<Status> still_public(shell::ChildViewPointer view);

platform::Task<Result<platform::Json>> rendered_page(shell::AppHandle& app,
                                                     ::talvoria::browser::SearchLock& lock,
                                                     std::string url, std::uint32_t max_chars);
platform::Task<Result<platform::Json>> search_engine_page(shell::AppHandle& app,
                                                          ::talvoria::browser::SearchLock& lock,
                                                          std::string url);
void rendered_page_stop();

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::search_view
