#include "platform/logging.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace talvoria::logging {

namespace {

// At most this many records from before the log file opened are carried into it.
constexpr std::size_t k_early_record_limit = 256;

// One file that starts over once it has reached its size limit.
class RestartingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RestartingFileSink(std::filesystem::path path, std::size_t limit)
        : m_path(std::move(path)), m_limit(limit) {
        std::error_code error;
        auto size = std::filesystem::file_size(m_path, error);
        if (!error && size >= m_limit)
            std::filesystem::remove(m_path, error);
        open();
        if (!m_file)
            throw std::runtime_error(std::strerror(errno));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (m_size >= m_limit) {
            m_file.close();
            std::error_code error;
            std::filesystem::remove(m_path, error);
            open();
        }
        m_file.write(line.data(), static_cast<std::streamsize>(line.size()));
        m_size += line.size();
    }

    void flush_() override { m_file.flush(); }

private:
    void open() {
        m_file.open(m_path, std::ios::binary | std::ios::app);
        std::error_code error;
        auto size = std::filesystem::file_size(m_path, error);
        m_size = error ? 0 : static_cast<std::size_t>(size);
    }

    std::filesystem::path m_path;
    std::size_t m_limit;
    std::ofstream m_file;
    std::size_t m_size = 0;
};

// "{time}[{target}][{level}] {message}", the time in UTC.
std::unique_ptr<spdlog::formatter> line_formatter() {
    return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ[%n][%l] %v",
                                                       spdlog::pattern_time_type::utc);
}

std::shared_ptr<spdlog::logger> make_logger(std::string name, spdlog::sinks_init_list sinks) {
    auto made = std::make_shared<spdlog::logger>(std::move(name), sinks);
    made->set_formatter(line_formatter());
    made->set_level(spdlog::level::trace);
    made->flush_on(spdlog::level::trace);
    return made;
}

// The loggers of targets other than start-up, made on first use. They share the default
// logger's outputs, so `start` forgets them when it replaces those outputs.
struct Targets {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Targets& targets() {
    static Targets instance;
    return instance;
}

}  // namespace

void hold_early_records() {
    auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto held = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(k_early_record_limit);
    spdlog::set_default_logger(make_logger(k_startup_target, {stdout_sink, held}));
}

Status start(const std::filesystem::path& log_folder, std::size_t size_limit) {
    std::error_code error;
    std::filesystem::create_directories(log_folder, error);
    if (error) {
        return fail("could not create the log folder {}: {}", log_folder.string(), error.message());
    }
    auto path = log_folder / k_log_file_name;
    std::shared_ptr<RestartingFileSink> file_sink;
    try {
        file_sink = std::make_shared<RestartingFileSink>(path, size_limit);
    } catch (const std::exception& failure) {
        return fail("could not open the log file {}: {}", path.string(), failure.what());
    }
    file_sink->set_formatter(line_formatter());

    // Records held since `hold_early_records` go to the file first, in their order; they have
    // already been written to standard output.
    for (const auto& sink : spdlog::default_logger()->sinks()) {
        if (auto held = std::dynamic_pointer_cast<spdlog::sinks::ringbuffer_sink_mt>(sink)) {
            for (const auto& record : held->last_raw())
                file_sink->log(record);
        }
    }

    auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    spdlog::set_default_logger(make_logger(k_startup_target, {stdout_sink, file_sink}));
    std::lock_guard lock(targets().mutex);
    targets().loggers.clear();
    return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto fallback = spdlog::default_logger();
    if (target == fallback->name())
        return fallback;
    auto& known = targets();
    std::lock_guard lock(known.mutex);
    if (auto found = known.loggers.find(target); found != known.loggers.end())
        return found->second;
    // The copy keeps the default logger's outputs, level and flushing; only the name differs.
    auto made = fallback->clone(std::string(target));
    known.loggers.emplace(std::string(target), made);
    return made;
}

}  // namespace talvoria::logging
