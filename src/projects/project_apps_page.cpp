// Page checks: a page of an app, or of the project's files served for the check, opened in a
// hidden view of its own, whose errors a script of ours collects from the page's first moment.

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"
#include "projects/project_apps.hpp"
#include "projects/project_copy.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"
#include "shell/child_views.hpp"
#include "web/page_agent.hpp"

namespace talvoria::project_apps {

namespace {

namespace asio = boost::asio;

// Kept in the page as `window.__tverrors`. Every entry is cut to 400 UTF-16 units and no more
// than 40 are kept; addresses on the page's own server read as paths.
constexpr std::string_view k_error_collector = R"JS((() => {
  if (window.__tverrors) return;
  const errors = [];
  window.__tverrors = errors;
  const add = (text) => {
    if (errors.length < 40) errors.push(String(text).slice(0, 400));
  };
  const shown = (value) => {
    if (value instanceof Error) return value.stack || value.message;
    if (value !== null && typeof value === "object") {
      try {
        return JSON.stringify(value);
      } catch (_) {
        return String(value);
      }
    }
    return String(value);
  };
  const place = (text) => String(text).split(location.origin).join("");
  const consoleError = console.error;
  console.error = function (...args) {
    add("console.error: " + args.map(shown).join(" "));
    return consoleError.apply(this, args);
  };
  window.addEventListener("error", (event) => {
    const target = event.target;
    const source = target && target !== window && (target.src || target.href);
    if (source) {
      add("failed to load: " + place(source));
      return;
    }
    let text = "uncaught error: " + (event.message || shown(event.error));
    if (event.filename) text += " (" + place(event.filename) + ":" + event.lineno + ")";
    add(text);
  }, true);
  window.addEventListener("unhandledrejection", (event) => {
    add("unhandled promise rejection: " + shown(event.reason));
  });
  if (typeof window.fetch === "function") {
    const pageFetch = window.fetch;
    window.fetch = function (...args) {
      const first = args[0];
      const asked = first && first.url ? first.url : first;
      return pageFetch.apply(this, args).then(
        (response) => {
          if (!response.ok) add("request failed: " + response.status + " " + place(response.url || asked));
          return response;
        },
        (error) => {
          add("request failed: " + place(asked) + " (" + error + ")");
          throw error;
        });
    };
  }
})();)JS";

constexpr std::string_view k_read_errors = "JSON.stringify(window.__tverrors || [])";

// The page's first "finished" load, told once. A page that failed to load has not loaded, though
// the engine reports its error page as finished.
struct LoadSignal {
    std::mutex mutex;  // not Guarded: AsyncCondition waits on a bare mutex
    bool loaded = false;
    bool failed = false;
    platform::AsyncCondition changed;

    void fail() {
        std::lock_guard lock(mutex);
        failed = true;
    }

    void fire() {
        std::lock_guard lock(mutex);
        if (loaded || failed)
            return;
        loaded = true;
        changed.notify_all();
    }
};

platform::Task<void> until_loaded(std::shared_ptr<LoadSignal> signal) {
    std::function<bool()> loaded = [&signal] { return signal->loaded; };
    co_await signal->changed.wait(signal->mutex, loaded);
}

// Whether the page loaded within `limit`. The two waits race, which is safe only on a strand.
platform::Task<bool> loaded_within(std::shared_ptr<LoadSignal> signal,
                                   std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto waiting = until_loaded(std::move(signal));
    auto sleeping = platform::system_clock().sleep_for(limit);
    auto first = co_await (std::move(waiting) || std::move(sleeping));
    co_return first.index() == 0;
}

// The collector's entries from execute_script's answer: the JSON text of a string that holds the
// JSON array.
Result<std::vector<std::string>> collected_errors(std::string_view answer) {
    std::string text(answer);
    if (auto outer = platform::parse_lenient(answer); outer && outer->is_string())
        text = outer->get<std::string>();
    auto list = platform::parse_lenient(text);
    if (!list || !list->is_array())
        return Error("the page replaced its list of errors");
    std::vector<std::string> errors;
    for (const auto& entry : *list) {
        if (!entry.is_string())
            return Error("the page replaced its list of errors");
        errors.push_back(entry.get<std::string>());
    }
    return errors;
}

bool plain_project_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](char letter) {
        return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') ||
               (letter >= '0' && letter <= '9');
    });
}

// Checks `page` of `folder`, served for the check alone.
platform::Task<Result<PageCheck>> check_served(shell::AppHandle& app, platform::Runtime& runtime,
                                               const fs::path& folder, const std::string& page) {
    if (!served_file(folder, "/" + page))
        co_return fail("There is no page {} in the project.", page);
    auto opened = FileServer::open(runtime, folder);
    if (!opened.ok())
        co_return fail("The page couldn't be served: {}", opened.error().message);
    FileServer server = std::move(opened).value();

    auto base = platform::parse_web_url(server.base());
    if (!base.ok())
        co_return Error("That isn't a path in the project.");
    auto url = platform::parse_web_url(page, &base.value());
    // A page that names another server (a path written "\\host"), or leads out of the served
    // folder, is no page of the project.
    if (!url.ok() || url->host != base->host || url->port != base->port ||
        !url->pathname().starts_with(base->pathname()))
        co_return Error("That isn't a path in the project.");

    auto checking = check_page(app, url->href());
    auto checked = co_await std::move(checking);
    server.stop();
    PageCheck check = CO_TRY(std::move(checked));
    check.url = "/" + page;
    // The server's secret folder is the check's own: the page's addresses are told from the
    // project's root, as the page's author wrote them.
    const std::string secret_folder = base->pathname();
    for (std::string& error : check.errors) {
        for (std::size_t at = error.find(secret_folder); at != std::string::npos;
             at = error.find(secret_folder, at + 1))
            error.replace(at, secret_folder.size(), "/");
    }
    co_return check;
}

}  // namespace

void to_json(platform::Json& out, const PageCheck& check) {
    out = platform::Json::object();
    out["url"] = check.url;
    out["loaded"] = check.loaded;
    out["errors"] = check.errors;
}

std::string_view error_collector() {
    return k_error_collector;
}

platform::Task<Result<PageCheck>> check_page(shell::AppHandle& app, std::string url,
                                             std::chrono::milliseconds load_wait) {
    if (app.child_views() == nullptr)
        co_return Error("The main window is missing");
    auto signal = std::make_shared<LoadSignal>();

    shell::ChildViewOptions options;
    options.label = "pagecheck-" + platform::hex_encode(platform::random_bytes(4));
    options.address = url;
    options.data_folder = "pagecheck";
    options.allow_navigation = [](std::string_view address) {
        if (local(address))
            return true;
        auto parsed = platform::parse_web_url(address);
        return parsed.ok() && parsed->scheme == "about";
    };
    options.on_new_window = [](std::string) {};
    options.on_load = [signal](std::string, shell::LoadPhase phase) {
        if (phase == shell::LoadPhase::Finished)
            signal->fire();
    };
    options.on_load_failed = [signal](std::string) { signal->fail(); };
    options.document_start_scripts = {std::string(k_error_collector)};
    options.placement = shell::ChildPlacement::Offscreen;
    options.bounds = {-6000, -6000, 1280, 900};
    auto creating = shell::create_child_view(app, std::move(options));
    auto created = co_await std::move(creating);
    if (!created.ok())
        co_return fail("The page couldn't be opened: {}", created.error().message);
    shell::ChildViewPointer view = std::move(created).value();

    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    auto waiting =
        asio::co_spawn(runtime.strand(), loaded_within(signal, load_wait), asio::use_awaitable);
    bool loaded = co_await std::move(waiting);
    co_await platform::system_clock().sleep_for(k_after_load);

    auto reading = browser::platform::execute_script(view, std::string(k_read_errors));
    auto read = co_await std::move(reading);
    // The check is over either way; a view that can't be closed any more has gone already.
    auto closing = shell::close_child_view(view);
    Status closed = co_await std::move(closing);
    (void)closed;

    if (!read.ok())
        co_return fail("The page's errors couldn't be read: {}", read.error().message);
    auto errors = collected_errors(*read);
    if (!errors.ok())
        co_return fail("The page's errors couldn't be read: {}", errors.error().message);
    PageCheck check;
    check.url = std::move(url);
    check.loaded = loaded;
    check.errors = std::move(errors).value();
    co_return check;
}

platform::Task<Result<PageCheck>> project_page_check(
    shell::AppHandle& app, store::Db& db, std::string id, std::optional<std::string> address,
    std::optional<std::string> path, std::optional<std::vector<project_changes::Change>> staged) {
    const std::string path_text = path.value_or("");
    std::string_view trimmed = platform::trim_white_space(path_text);
    std::string page(trimmed.substr(std::min(trimmed.find_first_not_of('/'), trimmed.size())));

    if (address) {
        auto base = platform::parse_web_url(*address);
        if (!base.ok())
            co_return Error("That isn't an address.");
        if (!local(base->href()))
            co_return Error("Only addresses on this computer (localhost) are checked.");
        auto url = platform::parse_web_url(page, &base.value());
        // A page written as a whole address leads elsewhere only to another local one.
        if (!url.ok() || !local(url->href()))
            co_return Error("That isn't a path in the app.");
        auto checking = check_page(app, url->href());
        co_return co_await std::move(checking);
    }

    if (!plain_project_id(id))
        co_return Error("Unknown project.");
    fs::path root = CO_TRY(projects::root_of(db, id));
    if (page.empty())
        page = "index.html";
    auto& runtime = platform::Runtime::of(co_await asio::this_coro::executor);
    if (!staged || staged->empty()) {
        auto checking = check_served(app, runtime, root, page);
        co_return co_await std::move(checking);
    }

    fs::path copies = project_copy::copies_dir(app);
    auto making =
        runtime.blocking([&] { return project_copy::TestCopy::make(root, copies, *staged); });
    auto made = co_await std::move(making);
    project_copy::TestCopy copy = CO_TRY(std::move(made));
    auto checking = check_served(app, runtime, copy.folder(), page);
    auto checked = co_await std::move(checking);
    // The copy goes before the answer, on the blocking pool: it may hold many files.
    auto removing = runtime.blocking([moved = std::move(copy)]() mutable {
        project_copy::TestCopy released = std::move(moved);
    });
    co_await std::move(removing);
    co_return checked;
}

}  // namespace talvoria::project_apps
