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

#include "platform/runtime.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace talvoria {

namespace {

constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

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
            try {
                job->context = shell::build_context(TALVORIA_DEFAULT_APP_ID);
            } catch (const std::exception& error) {
                job->failure = error.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        job.failure = "could not start the context thread";
    } else {
        pthread_join(thread, nullptr);
    }
    if (!job.context) {
        std::fprintf(stderr, "error while running Talvoria: %s\n", job.failure.c_str());
    }
    return std::move(job.context);
}

void restart_program(char** argv) {
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    spdlog::error("restarting failed: {}", std::strerror(errno));
}

}  // namespace

int run(int argc, char** argv) {
    auto arguments = read_arguments(argc, argv);

    auto context = build_context_on_thread();
    if (!context) return 101;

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
    shell::Shell app(std::move(*context), std::move(paths),
                     {arguments.automation, std::move(arguments.links)});
    auto& runtime = app.state().emplace<platform::Runtime>();

    int exit_code = 0;
    // The window and the setup step run on the event loop's first turn.
    app.run_on_main([&] {
        if (auto created = app.create_main_window(); !created) {
            std::fprintf(stderr, "Failed to setup app: %s\n", created.error().message.c_str());
            exit_code = 1;
            app.quit(1);
        }
    });
    int loop_code = app.run_event_loop();
    if (exit_code == 0) exit_code = loop_code;

    runtime.stop();
    bool restart = app.restart_requested();
    if (restart) restart_program(argv);
    return exit_code;
}

}  // namespace talvoria
