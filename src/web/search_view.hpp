#pragma once

// The hidden search view: an invisible child web view, labelled "search", that the backend drives
// itself to read pages built by their scripts and search engines' result pages. Its traffic goes
// through the gate, loopback addresses are blocked inside it by a content rule list, every address
// is checked before and after loading, and one command uses it at a time.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/child_views.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::browser {

inline constexpr std::string_view k_search_label = "search";
inline constexpr std::string_view k_rule_list_name = "talvoria-no-loopback";

// The content rules that keep the hidden view's own requests off loopback names and addresses
// and off addresses with user info, whatever the proxy does.
std::string_view no_loopback_rules();

// Whether the hidden view may navigate to `url`: http, https and about addresses only.
bool search_navigation_allowed(std::string_view url);

// The hidden view, made on first use with the gate as its proxy and the content rules installed.
::talvoria::platform::Task<Result<shell::ChildViewPointer>> ensure_search(shell::AppHandle& app);

// Makes sure the content rule list is installed on the view; at most once per run.
::talvoria::platform::Task<Status> guard(shell::AppHandle& app, shell::ChildViewPointer view);

// One command at a time in the hidden view.
struct SearchLock {
    ::talvoria::platform::AsyncMutex mutex;
};

}  // namespace talvoria::browser

namespace talvoria::commands::search {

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

}  // namespace talvoria::commands::search
