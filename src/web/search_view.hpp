#pragma once

// The hidden search view: an invisible child web view, labelled "search", that the backend drives
// itself to read pages built by their scripts and search engines' result pages. Its traffic goes
// through the gate, loopback addresses are blocked inside it by a content rule list, every address
// is checked before and after loading, and one command uses it at a time.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/child_views.hpp"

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

// The guard's sentence for the first navigation of the hidden view that it refused since the last
// call, a server's redirect included; taken once. Every navigation of the view passes the guard
// before its request leaves.
std::optional<std::string> take_refused_navigation(const shell::ChildViewPointer& view);

// Makes sure the content rule list is installed on the view; at most once per run.
::talvoria::platform::Task<Status> guard(shell::AppHandle& app, shell::ChildViewPointer view);

// One command at a time in the hidden view.
struct SearchLock {
    ::talvoria::platform::AsyncMutex mutex;
};

}  // namespace talvoria::browser
