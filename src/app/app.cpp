#include "app/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "account/account_sign_in.hpp"
#include "account/app_update.hpp"
#include "account/desktop_commands.hpp"
#include "account/feedback.hpp"
#include "account/package.hpp"
#include "api/bridge.hpp"
#include "api/local_api.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_commands.hpp"
#include "commands/dispatcher.hpp"
#include "connectors/connectors.hpp"
#include "core/app_id.hpp"
#include "data/data_db.hpp"
#include "documents/attachments.hpp"
#include "documents/attachments_commands.hpp"
#include "documents/documents_dir.hpp"
#include "documents/pending_files.hpp"
#include "local/downloads.hpp"
#include "local/models.hpp"
#include "local/runtime.hpp"
#include "media/imagegen.hpp"
#include "media/speech.hpp"
#include "platform/cancel.hpp"
#include "platform/file_modes.hpp"
#include "platform/json.hpp"
#include "platform/listener.hpp"
#include "platform/logging.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/threads.hpp"
#include "projects/project_apps.hpp"
#include "projects/project_changes.hpp"
#include "projects/project_copy.hpp"
#include "projects/project_term.hpp"
#include "projects/project_watch.hpp"
#include "shell/automation.hpp"
#include "shell/context.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/menu.hpp"
#include "shell/present.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "store/conversation_commands.hpp"
#include "store/store.hpp"
#include "web/search_view.hpp"
#include "web/web.hpp"
#include "web/web_commands.hpp"

namespace talvoria {

namespace {

constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// Past the page's first screen and the renderer preload that follows it: what start-up built
// and dropped by then is given back.
constexpr guint k_start_up_settled_seconds = 10;

// The identifier under which the product was installed before it took its current name.
constexpr std::string_view k_former_app_id = "com.vellisk.desktop";

// A command-line argument that is an address to open (a deep link), not an option.
bool is_link(std::string_view argument) {
    return argument.find("://") != std::string_view::npos;
}

struct Arguments {
    shell::Automation automation = shell::Automation::Off;
    std::vector<std::string> links;
    // Every argument, as a second launch hands them to the running copy.
    std::vector<std::string> all;
};

Arguments read_arguments(int argc, char** argv) {
    Arguments arguments;
    arguments.all.assign(argv + 1, argv + argc);
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--automation") {
            arguments.automation = shell::Automation::On;
        } else if (is_link(argument)) {
            arguments.links.emplace_back(argument);
        }
    }
    return arguments;
}

// Builds the application context on its own thread with a large stack; the program cannot run
// without it, so a failure ends the program with exit code 101.
std::optional<shell::Context> build_context_on_thread() {
    struct Job {
        std::optional<shell::Context> context;
        std::string failure;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_size);
    pthread_t thread;
    int started = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            const platform::SignalStack signal_stack;
            pthread_setname_np(pthread_self(), "app-context");
            try {
                job->context = shell::build_context(build_app_id());
            } catch (const std::exception& error) {
                job->failure = error.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     std::strerror(started));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     job.failure.c_str());
    }
    return std::move(job.context);
}

void release_start_up_memory_later() {
    g_timeout_add_seconds(
        k_start_up_settled_seconds,
        [](gpointer) -> gboolean {
            if (platform::release_start_up_memory())
                spdlog::debug("start-up settled: gave back the allocator's free pages");
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void restart_program(char** argv) {
    std::fflush(nullptr);
    // The new program sets the web processes' allocator settings again from the user's.
    platform::put_back_user_allocator_settings();
    // The new program records the limit and the mask it starts with for its own children, then
    // raises the one and narrows the other.
    const bool lowered = platform::put_back_child_limits();
    execv("/proc/self/exe", argv);
    spdlog::error("restarting failed: {}", std::strerror(errno));
    platform::keep_users_file_mode_mask();
    if (lowered)
        platform::raise_descriptor_limit();
}

// ---- window, menu and second-launch events --------------------------------------------------

void menu_chosen(shell::AppHandle& app, const std::string& id) {
    app.emit("app-menu", id);
}

// A launch while the program already runs: bring the window back and hand over its links.
void second_launch(shell::Shell& app, std::vector<std::string> arguments) {
    if (auto* window = app.main_window())
        shell::present_from_elsewhere(window);
    std::vector<std::string> links;
    for (auto& argument : arguments) {
        if (is_link(argument))
            links.push_back(std::move(argument));
    }
    if (!links.empty())
        app.emit("deep-link://new-url", links);
}

void files_dropped(shell::AppHandle& app, platform::Runtime& runtime,
                   std::vector<std::filesystem::path> paths) {
    // The window's callback returns at once; the files are read on the runtime.
    runtime.spawn(announce_dropped_files(app, runtime, std::move(paths)));
}

// ---- setup ------------------------------------------------------------------------------------

// The application's own folders are its user's alone, also when an older version, another tool
// or a home folder that others may enter left them open: made 0700, or narrowed to it. The data
// folder failing is fatal in setup.
void make_own_folders_private(const shell::Paths& paths) {
    for (const auto* folder : {&paths.app_data, &paths.app_local_data, &paths.app_cache}) {
        if (auto made = platform::make_private_folder(*folder); !made)
            spdlog::warn("{}", made.error().message);
    }
}

// Before anything creates the per-application folders: the web view and the log keep their files
// inside the data folder, and a former folder is only moved into a place that does not exist yet.
// Then the folders are made private, before anything writes into them.
void move_old_data_dirs(const shell::Paths& paths) {
    move_old_data_dir(paths.app_data);
    // The local-data folder is the data folder on this system; the second call then finds it in
    // place and does nothing.
    move_old_data_dir(paths.app_local_data);
    make_own_folders_private(paths);
}

Status create_data_folder(const std::filesystem::path& folder) {
    return platform::make_private_folder(folder);
}

// The speech model shipped with the program, or an empty path when the resource folder is unknown.
std::filesystem::path builtin_speech_model(const std::filesystem::path& resources) {
    if (resources.empty())
        return {};
    return resources / "speech" / "ggml-base-q5_1.bin";
}

// ---- exit -------------------------------------------------------------------------------------

void remove_crash_marker(shell::AppHandle& app) {
    // A missing marker is the usual case, and a marker that cannot be removed only makes the next
    // start offer a crash report: neither is worth more than the attempt.
    std::error_code ignored;
    if (auto* files = app.state().try_get<feedback::FeedbackFiles>())
        std::filesystem::remove(files->crash_marker(), ignored);
}

void stop_model_servers(shell::AppHandle& app) {
    if (auto* engines = app.state().try_get<runtime::Runtime>())
        engines->stop_all_and_wait();
}

void stop_image_engine(shell::AppHandle& app) {
    if (auto* engine = app.state().try_get<imagegen::ImageEngine>())
        engine->stop_and_wait();
}

void stop_development_servers(shell::AppHandle& app) {
    if (auto* apps = app.state().try_get<project_apps::RunningApps>())
        apps->stop_all();
}

void close_terminals(shell::AppHandle& app) {
    if (auto* terminals = app.state().try_get<project_term::Terminals>())
        terminals->close_all();
}

void stop_local_connectors(shell::AppHandle& app) {
    if (auto* connectors = app.state().try_get<connectors::Connectors>())
        connectors->stop_local();
}

void stop_local_api(shell::AppHandle& app) {
    // The server gets its signal and finishes on its own; the exit does not wait for it.
    if (auto* api = app.state().try_get<local_api::LocalApi>()) {
        if (auto running = local_api::stop(app, *api))
            running->shutdown();
    }
}

struct ExitStop {
    int step;  // the step's fixed place in the sequence, which the log shows
    std::string_view what;
    void (*stop)(shell::AppHandle& app);
};

// Steps 1 to 6 stop local model servers, the image engine, development servers, terminals, local
// connectors and the local API, in that order, as their states join the setup step. The crash
// marker goes last: reaching it means this run ended normally.
constexpr ExitStop k_exit_stops[] = {
    {1, "stopping local model servers", stop_model_servers},
    {2, "stopping the image engine", stop_image_engine},
    {3, "stopping development servers", stop_development_servers},
    {4, "closing terminals", close_terminals},
    {5, "stopping local connectors", stop_local_connectors},
    {6, "stopping the local API", stop_local_api},
    {7, "removing the crash marker", remove_crash_marker},
};

}  // namespace

void move_old_data_dir(const std::filesystem::path& folder) {
    if (folder.filename() != release_app_id())
        return;
    std::error_code error;
    if (std::filesystem::exists(folder, error) && !error)
        return;
    auto former = folder.parent_path() / std::string(k_former_app_id);
    if (!std::filesystem::is_directory(former, error))
        return;
    std::filesystem::rename(former, folder, error);
    if (error) {
        spdlog::warn("could not move {} to {}: {}", former.string(), folder.string(),
                     error.message());
    }
}

void move_old_db(const std::filesystem::path& data_folder) {
    std::error_code error;
    if (std::filesystem::exists(data_folder / "talvoria.db", error))
        return;
    if (!std::filesystem::exists(data_folder / "vellisk.db", error))
        return;
    // The main file and its write-ahead log belong together: a log left behind loses committed
    // data. So the move is all or nothing, and a failure puts back what was already moved.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto former = data_folder / fmt::format("{}{}", "vellisk.db", suffix);
        auto current = data_folder / fmt::format("{}{}", "talvoria.db", suffix);
        if (!std::filesystem::exists(former, error))
            continue;
        std::filesystem::rename(former, current, error);
        if (error) {
            spdlog::warn("could not rename {}: {}", former.string(), error.message());
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                std::error_code undo_error;
                std::filesystem::rename(it->second, it->first, undo_error);
                if (undo_error) {
                    spdlog::warn("could not rename {} back: {}", it->second.string(),
                                 undo_error.message());
                }
            }
            return;
        }
        moved.emplace_back(former, current);
    }
}

platform::Task<void> announce_dropped_files(shell::AppHandle& app, platform::Runtime& runtime,
                                            std::vector<std::filesystem::path> paths) {
    auto kept_folder = commands::attachments::kept_dir(app);
    auto reading = commands::attachments::read_all(runtime, std::move(paths), kept_folder);
    auto read = co_await std::move(reading);
    // A failure of the reading as a whole reaches the page as nothing at all.
    if (read)
        app.emit("attachments-dropped", platform::Json(*read));
}

// The steps run in this order; each later subsystem adds its state at its numbered place and the
// order never changes. Only the steps marked fatal may end the program.
Status setup(shell::Shell& app) {
    const auto& paths = app.paths();

    // 1. The application menu (fatal).
    TRY(shell::install_menu(app, [&app](std::string id) { menu_chosen(app, id); }));

    // 2. Logging (fatal). The records held since the program started go into the file first.
    TRY(logging::start(paths.app_log));

    // 3. The former product's data and local-data folders were moved before the window was made
    //    (see run), because the window's web view keeps its files in the data folder.

    // 4. The data folder (fatal).
    TRY(create_data_folder(paths.app_data));

    // 5. The former product's database, before "talvoria.db" is opened.
    move_old_db(paths.app_data);

    // 6. Crash capture (FeedbackFiles, with the log and data folders).
    app.state().emplace<feedback::FeedbackFiles>(
        feedback::FeedbackFiles::start(paths.app_log, paths.app_data));
    // 7. The test copies that an earlier run left behind are removed on a thread of their own,
    //    which start-up does not wait for.
    project_copy::sweep_in_background(app, std::nullopt);

    // 8. The main database (fatal), shared as `Db`; WebConfig and Cloud are made from it first.
    auto connection = TRY(store::open(paths.app_data / "talvoria.db"));
    auto& db = app.state().emplace<store::Db>(std::move(connection));
    auto& runtime = *app.state().try_get<platform::Runtime>();
    app.state().manage<web::WebConfig>(commands::web::load_config(db, runtime));
    app.state().manage<cloud::Cloud>(TRY(commands::cloud::load(db, runtime)));
    spdlog::debug("start-up: main database open");

    // 9. The knowledge base (fatal); then PendingFiles.
    auto knowledge_base = TRY(data::DataDb::open(paths.app_data / data::k_data_db_file_name));
    app.state().manage<data::DataDb>(std::move(knowledge_base));
    app.state().emplace<data::PendingFiles>();
    spdlog::debug("start-up: knowledge base open");

    // 10. ModelDirs and Downloads.
    app.state().emplace<models::ModelDirs>(
        models::ModelDirs::from_environment(paths.app_data, release_app_id()));
    app.state().emplace<models::Downloads>();
    // 11. Runtime, after stopping the engine servers left over from an earlier run and starting
    //     the removal of old engine builds (with the engine install).
    auto& engines = app.state().manage<runtime::Runtime>(
        TRY(runtime::Runtime::create(runtime, paths.app_data)));
    if (std::size_t killed = engines.kill_orphans(); killed > 0)
        spdlog::info("stopped {} model server(s) left over from a previous session", killed);
    // A model server that ends by itself (the system's memory killer, a crash) is told to the
    // page at once, so that the model shows as stopped before anything is asked of it.
    engines.tell_stops_to([&app](const runtime::LoadProgress& stopped) {
        app.emit("server-progress", platform::Json(stopped));
    });
    runtime::remove_old_engines_in_background(engines.root());
    spdlog::debug("start-up: engine runtime ready");
    // 12. ImageEngine, DocumentsDir and KeptAttachments. Neither folder is made here: each comes
    //     into being with the first file stored in it.
    app.state().manage<imagegen::ImageEngine>(
        TRY(imagegen::ImageEngine::create(runtime, paths.app_data)));
    app.state().emplace<commands::documents::DocumentsDir>(paths.app_data / "documents");
    app.state().emplace<commands::attachments::KeptAttachments>(paths.app_data / "attachments");

    // 13. Request cancellation; then RunningApps, Watchers, Terminals, SearchLock, AccountLogin,
    //     Bridge (whose relay task starts at once), LocalApi and Connectors.
    app.state().emplace<platform::ChatCancels>();
    app.state().emplace<project_apps::RunningApps>();
    app.state().emplace<project_watch::Watchers>();
    app.state().emplace<project_term::Terminals>();
    app.state().emplace<browser::SearchLock>();
    app.state().emplace<project_changes::ChangeLocks>();
    app.state().emplace<account::AccountLogin>();
    app.state().emplace<bridge::Bridge>();
    bridge::start(app);
    app.state().emplace<local_api::LocalApi>();
    app.state().emplace<connectors::Connectors>();

    // 14. Speech, with the built-in speech model in the resource folder.
    app.state().emplace<speech::Speech>(builtin_speech_model(paths.resources));

    spdlog::debug("setup finished");
    return {};
}

void exit_sequence(shell::AppHandle& app) {
    // The page is gone: what it still had running (an answer being written, a command) ends now,
    // so that no transfer the other side holds open keeps the runtime from stopping. The page
    // saved the answer's text as it went.
    spdlog::info("exit: stopping the page's running requests");
    if (auto* cancels = app.state().try_get<platform::ChatCancels>())
        cancels->cancel_all();
    for (const auto& step : k_exit_stops) {
        spdlog::info("exit: step {}, {}", step.step, step.what);
        step.stop(app);
    }
}

namespace {

// The fatal message of a failed start, in the log and on standard error.
void report_setup_failure(const Error& error) {
    auto message =
        fmt::format("Failed to setup app: {}",
                    fmt::format("error encountered during setup hook: {}", error.message));
    spdlog::error("{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

int run(int argc, char** argv) {
    logging::hold_early_records();
    spdlog::debug("start-up: main entered");
    // Every listener's cap is its share of this limit, below it by the descriptors the
    // application keeps for itself (platform/listener.hpp).
    platform::raise_descriptor_limit();
    auto arguments = read_arguments(argc, argv);

    // 1. The application context, on a thread with a large stack.
    auto context = build_context_on_thread();
    if (!context)
        return 101;
    // The "start-up:" records time each step from the process's start; the start-up benchmark
    // reads them from the log to show where the time before the first frame goes.
    spdlog::debug("start-up: application context built");

    // 2. Leftovers of an interrupted self-update are removed here, with self-update.

    // 3. The bundle identifier, for the keychain and the deep-link scheme.
    set_app_id(context->identifier);

    if (auto display = shell::check_display(); !display) {
        std::fprintf(stderr, "%s\n", display.error().message.c_str());
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Talvoria could not open the display %s.\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    spdlog::debug("start-up: display opened");

    // 4. The shell's services, in order: single instance; deep links (the start links, and those
    //    a second launch hands over); opening addresses and files; self-update; process exit and
    //    restart; then the update and package-download states; notifications and dialogs.
    // The folders are needed before the window and the setup step (the single-instance claim
    // lives in the data folder), so a data folder without a place fails start-up here, as setup
    // would.
    auto paths = shell::Paths::from_environment(context->identifier);
    if (!paths) {
        report_setup_failure(paths.error());
        return 101;
    }
    auto instance = shell::SingleInstance::claim(app_id(), paths->app_data, arguments.all);
    if (!instance)
        return 0;  // the running copy takes over

    auto update_source = package::UpdateSource::from_environment(
        shell::updater_endpoint(*context), TALVORIA_UPDATE_PUBKEY, context->version);
    shell::Shell app(std::move(*context), std::move(*paths),
                     {arguments.automation, std::move(arguments.links)});
    auto& runtime = app.state().emplace<platform::Runtime>();
    app.state().emplace<package::UpdateSource>(std::move(update_source));
    app.state().emplace<app_update::Downloaded>();
    app.state().emplace<commands::desktop::PackageDownload>();
    instance->listen(runtime, [&app](std::vector<std::string> launch_arguments) {
        second_launch(app, std::move(launch_arguments));
    });
    std::shared_ptr<shell::FileDialogs> file_dialogs = std::make_shared<shell::GtkFileDialogs>(
        [&app] { return static_cast<GtkWindow*>(app.main_window()); });
    if (arguments.automation == shell::Automation::On) {
        // The same plug-in under both names: commands show panels through FileDialogs, and the
        // automation commands fill its answer queue.
        auto answered = std::make_shared<shell::AutomationPanels>(std::move(file_dialogs));
        app.state().manage<shell::AutomationPanels>(answered);
        file_dialogs = std::move(answered);
    }
    app.state().manage<shell::FileDialogs>(std::move(file_dialogs));

    // 5. The window, menu and drop callbacks, the setup step and the command dispatcher.
    // TALVORIA_HF_URL is read once, here; the page's hub client reads the hub it should use from
    // this global.
    if (auto hub = models::configured_hub_origin())
        app.set_page_global("__TALVORIA_HF_URL__", *hub);
    // So are the search engines and package registries that the page's web tools use.
    for (auto& [name, value] : web::tool_bases())
        app.set_page_global(std::move(name), std::move(value));
    app.set_drop_handler([&app, &runtime](std::vector<std::filesystem::path> dropped) {
        files_dropped(app, runtime, std::move(dropped));
    });
    app.set_command_handler([](shell::AppHandle& handle, shell::Call& call) {
        return commands::dispatch(handle, call);
    });

    int exit_code = 0;
    bool set_up = false;
    // The window and the setup step run on the event loop's first turn.
    app.run_on_main([&] {
        spdlog::debug("start-up: event loop running");
        move_old_data_dirs(app.paths());
        auto ready = app.create_main_window();
        spdlog::debug("start-up: window created, page requested");
        if (ready)
            ready = setup(app);
        if (!ready) {
            report_setup_failure(ready.error());
            exit_code = 101;
            app.quit(101);
            return;
        }
        set_up = true;
        release_start_up_memory_later();
    });
    if (int loop_code = app.run_event_loop(); exit_code == 0)
        exit_code = loop_code;

    // The stops expect every state of a finished setup; a failed start leaves its crash marker.
    if (set_up)
        exit_sequence(app);
    spdlog::info("exit: stopping the asynchronous runtime");
    runtime.stop();
    // A recording still running sends its meter through the window's page: it ends here, after
    // a start that was under way on the runtime has finished and before the window goes.
    if (auto* recorder = app.state().try_get<speech::Speech>())
        recorder->close();
    // The instance's socket lives on the runtime, which goes with the shell: it is let go while
    // the runtime is still there. A restart also needs it free, for the new copy to claim.
    instance.reset();
    if (app.restart_requested())
        restart_program(argv);
    return exit_code;
}

}  // namespace talvoria
