#include "platform/main_thread.hpp"

#include <unistd.h>

#include <exception>

#include <glib.h>
#include <spdlog/spdlog.h>

namespace talvoria::platform {

namespace {

gboolean run_once(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    // An exception must not unwind through GLib's C frames.
    try {
        (*work)();
    } catch (const std::exception& error) {
        spdlog::error("work on the main thread failed: {}", error.what());
    } catch (...) {
        spdlog::error("work on the main thread failed");
    }
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> work) {
    // g_main_context_invoke would run the work at once, on the calling thread, whenever that
    // thread can own the context: on the main thread itself (jumping ahead of queued work) and on
    // any thread while the loop is not running. An idle source attached to the default context
    // always runs on the loop's thread, in the order of posting.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), destroy);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool is_main_thread() {
    return ::gettid() == ::getpid();
}

}  // namespace talvoria::platform
