#include "projects/project_term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/login_shell.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::project_term {

namespace {

constexpr std::string_view k_closed = "This terminal was closed.";
constexpr std::uint16_t k_fewest_cells = 2;
constexpr std::uint16_t k_most_columns = 1000;
constexpr std::uint16_t k_most_rows = 500;
// How long the waiter lets the reader take the last output before the terminal leaves the table.
constexpr std::chrono::milliseconds k_exit_grace{300};
// How often the reader and the waiter look whether the table is being destroyed.
constexpr std::chrono::milliseconds k_quit_check{200};

std::string too_many_terminals() {
    return fmt::format("{} terminals are open already: close one first.", k_most_terminals);
}

winsize clamped_size(std::uint16_t columns, std::uint16_t rows) {
    winsize size{};
    size.ws_col = std::clamp(columns, k_fewest_cells, k_most_columns);
    size.ws_row = std::clamp(rows, k_fewest_cells, k_most_rows);
    return size;
}

// The keystrokes waiting for the writer thread, in order; it never blocks the one who adds.
class InputQueue {
public:
    bool push(std::string block) {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_blocks.push_back(std::move(block));
        m_changed.notify_one();
        return true;
    }

    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    // The next block; nothing once the queue is closed and empty.
    std::optional<std::string> pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed || !m_blocks.empty(); });
        if (m_blocks.empty())
            return std::nullopt;
        std::string block = std::move(m_blocks.front());
        m_blocks.pop_front();
        return block;
    }

private:
    std::mutex m_mutex;  // not Guarded: the condition variable waits on a bare mutex
    std::condition_variable m_changed;
    std::deque<std::string> m_blocks;
    bool m_closed = false;
};

// The adding side of a terminal's input queue: dropping it closes the queue, which ends the
// writer thread once it has written what was queued.
class InputSender {
public:
    explicit InputSender(std::shared_ptr<InputQueue> queue) : m_queue(std::move(queue)) {}
    InputSender(InputSender&&) noexcept = default;
    InputSender& operator=(InputSender&&) = delete;
    InputSender(const InputSender&) = delete;
    InputSender& operator=(const InputSender&) = delete;
    ~InputSender() {
        if (m_queue)
            m_queue->close();
    }

    bool send(std::string block) const { return m_queue->push(std::move(block)); }

private:
    std::shared_ptr<InputQueue> m_queue;
};

// One open terminal.
struct Term {
    std::string project_id;
    InputSender input;
    // The primary side, for resizing; the reader and the writer hold copies of their own.
    platform::FileDescriptor primary;
    std::shared_ptr<platform::Process> shell;

    void hang_up() const {
        // A shell that has already ended is no failure, and nothing else can be done here.
        (void)shell->signal(SIGHUP);
    }
};

using Table = std::map<std::string, Term>;

Result<platform::FileDescriptor> duplicate(const platform::FileDescriptor& descriptor) {
    platform::FileDescriptor copy(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        return Error(platform::describe_errno(errno));
    return copy;
}

void write_all(int descriptor, std::string_view bytes, bool& failed) {
    while (!bytes.empty() && !failed) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            failed = true;
        }
    }
}

// Sends a piece of the shell's output no faster than the page takes it: meanwhile the shell
// waits on its full terminal. The wait ends when the terminals close.
void send_output(const shell::Channel& channel, const std::atomic<bool>& quitting,
                 std::string text) {
    channel.send(platform::Json(TermEvent{TermEvent::Kind::Output, std::move(text)}),
                 [&quitting] { return quitting.load(); });
}

}  // namespace

struct Terminals::Shared {
    platform::Guarded<Table, platform::AfterFailure::GoOn> table;
    // Set when the table is destroyed: the reader and waiter threads then end without waiting
    // for their shells.
    std::atomic<bool> quitting = false;
    std::mutex threads_mutex;  // not Guarded: the condition variable waits on a bare mutex
    std::condition_variable threads_ended;
    std::size_t live_threads = 0;

    // Starts a plain thread that the table's destruction waits for.
    template <typename Work>
    void start_thread(std::shared_ptr<Shared> self, Work work) {
        {
            std::lock_guard lock(threads_mutex);
            ++live_threads;
        }
        platform::start_thread([self = std::move(self), work = std::move(work)]() mutable {
            work();
            std::lock_guard lock(self->threads_mutex);
            --self->live_threads;
            self->threads_ended.notify_all();
        }).detach();
    }
};

void to_json(platform::Json& out, const TermEvent& event) {
    out = platform::Json::object();
    if (event.kind == TermEvent::Kind::Output) {
        out["kind"] = "output";
        out["text"] = event.text;
    } else {
        out["kind"] = "exit";
    }
}

std::string utf8_text(std::string& pending, std::string_view bytes) {
    pending.append(bytes);
    std::size_t tail = platform::incomplete_tail(pending);
    std::string_view whole(pending.data(), pending.size() - tail);
    std::string text;
    if (platform::is_valid_utf8(whole)) {
        text.assign(whole);
        pending.erase(0, whole.size());
    } else {
        // An invalid sequence anywhere: the whole buffer goes, each bad sequence replaced.
        text = platform::utf8_lossy(pending);
        pending.clear();
    }
    return text;
}

Terminals::Terminals() : m_shared(std::make_shared<Shared>()) {}

Terminals::~Terminals() {
    close_all();
    m_shared->quitting = true;
    std::unique_lock lock(m_shared->threads_mutex);
    m_shared->threads_ended.wait(lock, [this] { return m_shared->live_threads == 0; });
}

Result<std::string> Terminals::open(const std::string& project_id, const std::string& root,
                                    std::uint16_t columns, std::uint16_t rows,
                                    const shell::Channel& channel) {
    if (count() >= k_most_terminals)
        return Error(too_many_terminals());

    winsize size = clamped_size(columns, rows);
    int primary_descriptor = -1;
    int secondary_descriptor = -1;
    if (::openpty(&primary_descriptor, &secondary_descriptor, nullptr, nullptr, &size) != 0)
        return fail("The terminal couldn't open: {}", platform::describe_errno(errno));
    platform::FileDescriptor primary(primary_descriptor);
    platform::FileDescriptor secondary(secondary_descriptor);
    // Other programs the application starts must not inherit either side.
    ::fcntl(primary.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(secondary.get(), F_SETFD, FD_CLOEXEC);
    std::array<char, 128> name{};
    if (int error = ::ptsname_r(primary.get(), name.data(), name.size()); error != 0)
        return fail("The terminal couldn't open: {}", platform::describe_errno(error));

    platform::Command command{
        .argv = {platform::login_shell(), "-l"},
        .environment = {{"TERM", "xterm-256color"}},
        .working_folder = root,
        .when_dropped = platform::WhenDropped::Kill,
        .terminal = std::filesystem::path(name.data()),
    };
    auto started = platform::spawn(command, platform::ProcessGroup::NewSession);
    if (!started.ok()) {
        return fail("The shell couldn't start: {}",
                    platform::start_failure_reason(started.error().message));
    }
    // Only the shell keeps the secondary side, so that the output ends when the shell has gone.
    (void)secondary.close();
    auto shell = std::make_shared<platform::Process>(std::move(started).value());

    auto reader = duplicate(primary);
    if (!reader.ok())
        return std::move(reader).error();
    auto writer = duplicate(primary);
    if (!writer.ok())
        return std::move(writer).error();

    std::string id = "t" + platform::hex_encode(platform::random_bytes(6));

    auto queue = std::make_shared<InputQueue>();
    bool inserted = m_shared->table.with([&](Table& table) {
        if (table.size() >= k_most_terminals)
            return false;
        m_shared->start_thread(m_shared,
                               [queue, writer = std::make_shared<platform::FileDescriptor>(
                                           std::move(writer).value())] {
                                   bool failed = false;
                                   while (auto block = queue->pop()) {
                                       write_all(writer->get(), *block, failed);
                                       if (failed)
                                           break;
                                   }
                                   // Later keystrokes are refused rather than queued for nobody.
                                   queue->close();
                               });
        table.emplace(id, Term{project_id, InputSender(queue), std::move(primary), shell});
        return true;
    });
    if (!inserted) {
        shell->kill();
        return Error(too_many_terminals());
    }

    m_shared->start_thread(m_shared, [shared = m_shared.get(), id, shell] {
        while (!shell->wait_for(k_quit_check)) {
            if (shared->quitting)
                shell->kill();
        }
        std::this_thread::sleep_for(k_exit_grace);
        // The term leaves the table outside the lock: dropping it closes descriptors.
        std::optional<Term> removed = shared->table.with([&](Table& table) -> std::optional<Term> {
            auto found = table.find(id);
            if (found == table.end())
                return std::nullopt;
            Term term = std::move(found->second);
            table.erase(found);
            return term;
        });
    });
    m_shared->start_thread(
        m_shared, [shared = m_shared.get(), channel,
                   reader = std::make_shared<platform::FileDescriptor>(std::move(reader).value())] {
            std::string pending;
            std::vector<char> area(k_read_size);
            while (!shared->quitting) {
                pollfd watch{reader->get(), POLLIN, 0};
                int ready = ::poll(&watch, 1, static_cast<int>(k_quit_check.count()));
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready <= 0)
                    continue;
                ssize_t count = ::read(reader->get(), area.data(), area.size());
                if (count < 0 && errno == EINTR)
                    continue;
                // The end of the output: the shell and everything that held the terminal have
                // gone (Linux answers EIO for that), or the terminal failed.
                if (count <= 0)
                    break;
                std::string text =
                    utf8_text(pending, std::string_view(area.data(), static_cast<size_t>(count)));
                if (!text.empty())
                    send_output(channel, shared->quitting, std::move(text));
            }
            if (!shared->quitting)
                channel.send(platform::Json(TermEvent{TermEvent::Kind::Exit, {}}));
        });
    return id;
}

Status Terminals::write(const std::string& id, std::string_view data) {
    return m_shared->table.with([&](Table& table) -> Status {
        auto found = table.find(id);
        if (found == table.end() || !found->second.input.send(std::string(data)))
            return Error(std::string(k_closed));
        return ok();
    });
}

Status Terminals::resize(const std::string& id, std::uint16_t columns, std::uint16_t rows) {
    return m_shared->table.with([&](Table& table) -> Status {
        auto found = table.find(id);
        if (found == table.end())
            return Error(std::string(k_closed));
        winsize size = clamped_size(columns, rows);
        if (::ioctl(found->second.primary.get(), TIOCSWINSZ, &size) != 0)
            return Error(platform::describe_errno(errno));
        return ok();
    });
}

void Terminals::close(const std::string& id) {
    std::optional<Term> removed = m_shared->table.with([&](Table& table) -> std::optional<Term> {
        auto found = table.find(id);
        if (found == table.end())
            return std::nullopt;
        Term term = std::move(found->second);
        table.erase(found);
        term.hang_up();
        return term;
    });
}

void Terminals::close_project(const std::string& project_id) {
    std::vector<std::string> ids = m_shared->table.with([&](Table& table) {
        std::vector<std::string> found;
        for (const auto& [id, term] : table) {
            if (term.project_id == project_id)
                found.push_back(id);
        }
        return found;
    });
    for (const auto& id : ids)
        close(id);
}

void Terminals::close_all() {
    Table taken = m_shared->table.with([](Table& table) { return std::exchange(table, Table{}); });
    for (const auto& [id, term] : taken)
        term.hang_up();
}

std::size_t Terminals::count() const {
    return m_shared->table.with([](Table& table) { return table.size(); });
}

platform::Task<Result<std::string>> project_term_open(store::Db& db, Terminals& terminals,
                                                      std::string id, std::uint16_t cols,
                                                      std::uint16_t rows, shell::Channel on_event) {
    if (terminals.count() >= k_most_terminals)
        co_return Error(too_many_terminals());
    const std::filesystem::path root = CO_TRY(projects::root_of(db, id));
    co_return terminals.open(id, projects::shown(root), cols, rows, on_event);
}

Status project_term_write(Terminals& terminals, const std::string& term_id,
                          const std::string& data) {
    return terminals.write(term_id, data);
}

platform::Task<Status> project_term_resize(Terminals& terminals, std::string term_id,
                                           std::uint16_t cols, std::uint16_t rows) {
    co_return terminals.resize(term_id, cols, rows);
}

}  // namespace talvoria::project_term
