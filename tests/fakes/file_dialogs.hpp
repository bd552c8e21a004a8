#pragma once

// A stand-in for the system's open and save panels: it records each panel it is asked to show
// and lets the test close it with a choice, close it without one, or drop it unanswered.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/file_dialogs.hpp"

namespace talvoria::fakes {

class FileDialogs final : public shell::FileDialogs {
public:
    struct Shown {
        shell::FilePanel panel;
        shell::FileDialog dialog;
        Done done;
    };

    void show(shell::FilePanel panel, shell::FileDialog dialog, Done done) override {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({panel, std::move(dialog), std::move(done)});
        m_changed.notify_all();
    }

    // Waits for the next panel to be shown and takes it.
    Shown next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_shown.empty(); });
        Shown shown = std::move(m_shown.front());
        m_shown.pop_front();
        return shown;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Shown> m_shown;
};

}  // namespace talvoria::fakes
