#pragma once

// The GTK main thread: the thread that runs GLib's default main context. Everything that touches
// GTK or WebKit runs there.

#include <functional>

namespace talvoria::platform {

// Queues `work` to run on the main thread, after everything queued before it (from any thread).
// It never runs inside this call, even when called on the main thread itself, so callers may
// hold locks. Work queued while the main loop is not running waits until it runs.
void post_to_main(std::function<void()> work);

// Whether the calling thread is the main thread (the process's first thread, which runs the
// main loop).
bool is_main_thread();

}  // namespace talvoria::platform
