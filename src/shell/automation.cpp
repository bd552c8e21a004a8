/*
 * Handles the diagnostic commands by name, reading arguments from the call's payload and answering
 * through its responder. Two commands queue answers ahead of time: message-dialog answers sit in
 * the shell's state without a lock, file-panel answers sit behind a mutex in AutomationPanels. A
 * later dialog or panel takes the front answer and is recorded, and two further commands read
 * those records back.
 */
#include "shell/automation.hpp"

#include <memory>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/threads.hpp"
#include "shell/shell.hpp"

namespace talvoria::shell {

namespace {

// The pointer leads into the call's own payload, so it is good only while that payload is neither
// changed nor moved. Null covers raw bytes, JSON that is not an object and a missing key; a key
// holding null gives a pointer to a null value instead.
const Json* argument(const Call& call, const char* key) {
    const auto* arguments = std::get_if<Json>(&call.payload);
    if (arguments == nullptr || !arguments->is_object() || !arguments->contains(key)) {
        return nullptr;
    }
    return &(*arguments)[key];
}

// Runs `work` off the main thread, as the backend's asynchronous commands do.
void run_in_background(Shell& shell, std::function<void()> work) {
    if (auto* runtime = shell.state().try_get<platform::Runtime>()) {
        runtime->post(std::move(work));
    } else {
        // A detached thread cannot be joined, so the work has to report its own result, as the
        // stream command does through its responder.
        platform::start_thread(std::move(work)).detach();
    }
}

// Creates the store on first use. take_automation_answer only looks for it, and treats a missing
// store as no answer waiting.
AutomationDialogs& dialogs_of(Shell& shell) {
    if (auto* dialogs = shell.state().try_get<AutomationDialogs>())
        return *dialogs;
    return shell.state().emplace<AutomationDialogs>();
}

const char* panel_word(FilePanel panel) {
    switch (panel) {
        case FilePanel::OpenFiles:
            return "open";
        case FilePanel::OpenFolder:
            return "folder";
        case FilePanel::Save:
            return "save";
    }
    return "open";
}

// One queued panel answer: null, a path, or a list of paths.
std::optional<FileSelection> read_panel_answer(const Json& answer) {
    // Null is a valid answer, a default selection; an empty optional is kept for malformed input.
    // So "/a" gives one path, ["/a", "/b"] gives two, and ["/a", 1] is refused as a whole.
    if (answer.is_null())
        return FileSelection();
    if (answer.is_string())
        return FileSelection(std::vector<std::filesystem::path>{answer.get<std::string>()});
    if (!answer.is_array())
        return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (const auto& path : answer) {
        if (!path.is_string())
            return std::nullopt;
        paths.emplace_back(path.get<std::string>());
    }
    return FileSelection(std::move(paths));
}

}  // namespace

AutomationPanels::AutomationPanels(std::shared_ptr<FileDialogs> real) : m_real(std::move(real)) {}

void AutomationPanels::show(FilePanel panel, FileDialog dialog, Done done) {
    std::optional<FileSelection> answer;
    {
        // The lock covers only the queue and the record. It is released before `done` or the real
        // panel runs, because either could come back to queue() or shown(), and this mutex cannot
        // be locked twice by one thread.
        std::lock_guard lock(m_mutex);
        if (!m_answers.empty()) {
            answer = std::move(m_answers.front());
            m_answers.pop_front();
            Json filters = Json::array();
            for (const auto& filter : dialog.filters)
                filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
            m_shown.push_back({{"panel", panel_word(panel)},
                               {"title", dialog.title},
                               {"filters", std::move(filters)},
                               {"defaultName", dialog.default_name}});
        }
    }
    if (answer) {
        // A queued answer is delivered before show() returns.
        done(std::move(*answer));
    } else {
        m_real->show(panel, std::move(dialog), std::move(done));
    }
}

void AutomationPanels::queue(FileSelection answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

Json AutomationPanels::shown() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so the caller can use it while further panels are being
    // recorded.
    return m_shown;
}

std::optional<bool> take_automation_answer(Shell& shell, const Json& dialog) {
    if (shell.options().automation != Automation::On)
        return std::nullopt;
    auto* dialogs = shell.state().try_get<AutomationDialogs>();
    if (dialogs == nullptr || dialogs->answers.empty())
        return std::nullopt;
    // Answers leave in the order they were queued: after [true, false] the first dialog gets true,
    // the second false, and a third gets none and is not recorded.
    bool answer = dialogs->answers.front();
    dialogs->answers.pop_front();
    dialogs->shown.push_back(dialog);
    return answer;
}

// A known name returns true even when its arguments are refused: true means the call was taken,
// not that it succeeded.
bool handle_automation_call(Shell& shell, Call& call) {
    if (call.name == "automation_echo") {
        const auto* value = argument(call, "value");
        call.responder.answer_json(value ? *value : Json());
        return true;
    }
    if (call.name == "automation_echo_bytes") {
        if (auto* bytes = std::get_if<Bytes>(&call.payload)) {
            call.responder.answer_bytes(std::move(*bytes));
        } else {
            call.responder.answer_error("expected raw bytes");
        }
        return true;
    }
    if (call.name == "automation_emit") {
        const auto* event = argument(call, "event");
        if (event == nullptr || !event->is_string()) {
            call.responder.answer_error("expected an event name");
            return true;
        }
        const auto* payload = argument(call, "payload");
        shell.emit(event->get<std::string>(), payload ? *payload : Json());
        call.responder.answer_json(Json());
        return true;
    }
    if (call.name == "automation_stream") {
        const auto* count = argument(call, "count");
        const auto* channel = argument(call, "onMessage");
        auto id = channel != nullptr ? channel_id(*channel) : std::nullopt;
        // A count of 0 passes and sends no messages; a negative or fractional count is refused.
        if (count == nullptr || !count->is_number_unsigned() || !id) {
            call.responder.answer_error("expected a count and a channel");
            return true;
        }
        auto total = count->get<std::uint64_t>();
        // std::function needs a copyable callable and a Responder can only be moved, so the lambda
        // shares it. If the work is destroyed without running, the last reference going away
        // answers the call with an error.
        auto responder = std::make_shared<Responder>(std::move(call.responder));
        run_in_background(shell, [&shell, total, id = *id, responder] {
            Channel out(shell, id);
            // A count of 3 sends 0, 1 and 2, then answers 3.
            for (std::uint64_t index = 0; index < total; ++index)
                out.send(Json(index));
            responder->answer_json(Json(total));
        });
        return true;
    }
    if (call.name == "automation_dialog_answers") {
        const auto* answers = argument(call, "answers");
        if (answers == nullptr || !answers->is_array()) {
            call.responder.answer_error("expected a list of answers");
            return true;
        }
        auto& dialogs = dialogs_of(shell);
        // The whole list is checked before anything is queued, so [true, 1] leaves the queue as it
        // was.
        for (const auto& answer : *answers) {
            if (!answer.is_boolean()) {
                call.responder.answer_error("expected true or false for each answer");
                return true;
            }
        }
        for (const auto& answer : *answers)
            dialogs.answers.push_back(answer.get<bool>());
        call.responder.answer_json(Json());
        return true;
    }
    if (call.name == "automation_panel_answers") {
        // Only looked up, never created here, since AutomationPanels needs a real plug-in to fall
        // back on.
        auto* panels = shell.state().try_get<AutomationPanels>();
        const auto* answers = argument(call, "answers");
        if (panels == nullptr) {
            call.responder.answer_error("the file panels are not answered under this setup");
            return true;
        }
        if (answers == nullptr || !answers->is_array()) {
            call.responder.answer_error("expected a list of answers");
            return true;
        }
        // Collected first, so one malformed answer queues none of them.
        std::vector<FileSelection> read;
        for (const auto& answer : *answers) {
            auto selection = read_panel_answer(answer);
            if (!selection) {
                call.responder.answer_error(
                    "expected null, a path or a list of paths for each answer");
                return true;
            }
            read.push_back(std::move(*selection));
        }
        for (auto& selection : read)
            panels->queue(std::move(selection));
        call.responder.answer_json(Json());
        return true;
    }
    if (call.name == "automation_panels") {
        auto* panels = shell.state().try_get<AutomationPanels>();
        call.responder.answer_json(panels != nullptr ? panels->shown() : Json::array());
        return true;
    }
    if (call.name == "automation_dialogs") {
        call.responder.answer_json(dialogs_of(shell).shown);
        return true;
    }
    return false;
}

}  // namespace talvoria::shell
