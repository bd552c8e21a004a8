/*
 * Takes the program from its command line to its exit code. The run function builds the
 * application context, claims the single instance and creates the shell, then queues the window
 * and the setup step for the first turn of the event loop. Setup moves the former product's files
 * into place before it opens the database, and leaves the shared states in the shell for later
 * commands. Once the loop ends, the crash marker is removed, the runtime stops and, if a restart
 * was asked for, the process replaces itself.
 */
#include "app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app_id.hpp"
#include "commands/conversations.hpp"
#include "commands/dispatcher.hpp"
#include "commands/local.hpp"
#include "logging.hpp"
#include "platform/runtime.hpp"
#include "shell/context.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "store.hpp"

namespace talvoria {

namespace {

constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// The identifier under which the product was installed before it took its current name.
constexpr std::string_view k_former_app_id = "com.vellisk.desktop";

struct Arguments {
    shell::Automation automation = shell::Automation::Off;
    std::vector<std::string> links;
};

Arguments read_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--automation") {
            arguments.automation = shell::Automation::On;
        } else if (argument.find("://") != std::string_view::npos) {
            arguments.links.emplace_back(argument);
        }
    }
    return arguments;
}

// Builds the application context on its own thread with a large stack; the program cannot run
// without it, so a failure ends the program with exit code 101.
std::optional<shell::Context> build_context_on_thread() {
    // Lives on this function's stack and is written by the new thread, so the function must not
    // return before the join below.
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
            // An exception that left a thread's start function would end the process, so its text
            // is carried back in the job instead.
            try {
                job->context = shell::build_context(build_app_id());
            } catch (const std::exception& error) {
                job->failure = error.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number and doesn't set errno. Without a thread there is
    // nothing to join.
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     std::strerror(started));
        return std::nullopt;
    } else {
        pthread_join(thread, nullptr);
    }
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     job.failure.c_str());
    }
    // The move is spelled out because a member of a local struct, unlike a plain local variable,
    // would otherwise be copied on return.
    return std::move(job.context);
}

// Returns only when execv fails, since a successful call replaces the whole process. Buffered
// output would be lost with the old image, hence the flush first. The path /proc/self/exe names
// the running program whatever argv[0] says.
void restart_program(char** argv) {
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    spdlog::error("restarting failed: {}", std::strerror(errno));
}

// A launch while the program already runs: bring the window back and hand over its links.
void second_launch(shell::Shell& app, std::vector<std::string> arguments) {
    if (auto* window = static_cast<GtkWindow*>(app.main_window())) {
        gtk_window_deiconify(window);
        gtk_window_present(window);
    }
    std::vector<std::string> links;
    for (auto& argument : arguments) {
        if (argument.find("://") != std::string::npos)
            links.push_back(std::move(argument));
    }
    if (!links.empty())
        app.emit("deep-link://new-url", links);
}

void exit_sequence(shell::Shell& app) {
    // Each stop runs after the previous one has finished. The crash marker goes last: reaching
    // it means this run ended normally.
    std::error_code error;
    std::filesystem::remove(app.paths().app_data / "last-crash.txt", error);
}

}  // namespace

// Builds under another identifier stop at the first check and never take over the former folder.
// Both names share one parent, so the rename moves the folder as a whole instead of copying its
// files.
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
            // Undone newest first. If "-wal" can't be renamed, the list holds only the main file,
            // so "talvoria.db" becomes "vellisk.db" again and the next start can retry the whole
            // move.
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

// Any failed step that returns an error makes run quit with 101. The callbacks registered here
// keep a reference to the shell, so it must outlive them.
Status setup(shell::Shell& app) {
    TRY(shell::install_menu(app, [&app](std::string id) { app.emit("app-menu", id); }));
    TRY(logging::start(app.paths().app_log));

    const auto& paths = app.paths();
    // Must come before create_directories: a folder that already exists makes the move return
    // without doing anything.
    move_old_data_dir(paths.app_data);
    move_old_data_dir(paths.app_local_data);
    std::error_code error;
    std::filesystem::create_directories(paths.app_data, error);
    if (error) {
        return fail("could not create the data folder {}: {}", paths.app_data.string(),
                    error.message());
    }
    // Must come before store::open is given "talvoria.db", because the move does nothing once a
    // file of that name exists.
    move_old_db(paths.app_data);

    auto connection = TRY(store::open(paths.app_data / "talvoria.db"));
    app.state().emplace<commands::conversations::Db>(std::move(connection));

    app.state().emplace<commands::local::ChatCancels>();

    // The window is looked up each time the function is called, not stored as a pointer here.
    app.state().manage<shell::FileDialogs>(std::make_shared<shell::GtkFileDialogs>(
        [&app] { return static_cast<GtkWindow*>(app.main_window()); }));
    return {};
}

// Answers 101 when the context or the setup fails, 1 when there is no usable display, and 0 when
// another copy is already running. Otherwise the event loop's own code is returned.
int run(int argc, char** argv) {
    auto arguments = read_arguments(argc, argv);

    auto context = build_context_on_thread();
    if (!context)
        return 101;
    // Has to precede the app_id() call that claims the instance below.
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

    auto paths = shell::Paths::from_environment(context->identifier);
    std::vector<std::string> all_arguments(argv + 1, argv + argc);
    auto instance =
        shell::SingleInstance::claim(app_id(), paths.app_data.string(), all_arguments);
    if (!instance)
        return 0;  // the running copy takes over

    // The context and the paths are moved from here on, so their values must be read before this
    // line or through the shell after it.
    shell::Shell app(std::move(*context), std::move(paths),
                     {arguments.automation, std::move(arguments.links)});
    auto& runtime = app.state().emplace<platform::Runtime>();
    app.set_command_handler([](shell::AppHandle& handle, shell::Call& call) {
        return commands::dispatch(handle, call);
    });
    instance->listen([&app](std::vector<std::string> launch_arguments) {
        second_launch(app, std::move(launch_arguments));
    });

    // The queued function captures this variable by reference, which holds because the event loop
    // runs before this function returns.
    int exit_code = 0;
    // The window and the setup step run on the event loop's first turn.
    app.run_on_main([&] {
        auto ready = app.create_main_window();
        if (ready)
            ready = setup(app);
        if (!ready) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         ready.error().message.c_str());
            exit_code = 101;
            app.quit(101);
        }
    });
    int loop_code = app.run_event_loop();
    // A failed setup has already stored 101, which the loop's code must not replace.
    if (exit_code == 0)
        exit_code = loop_code;

    exit_sequence(app);
    runtime.stop();
    if (app.restart_requested()) {
        instance.reset();  // the new copy must be able to claim the instance
        restart_program(argv);
    }
    return exit_code;
}

}  // namespace talvoria
