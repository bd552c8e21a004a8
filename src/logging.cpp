/*
 * Sets up the process-wide spdlog logger, which writes each record both to standard output and to
 * one size-limited file. start creates the folder, builds the two sinks, gives them a shared
 * format and installs the logger as the default, so spdlog's free functions reach both. The file
 * sink counts the bytes it writes and replaces the file once the count reaches the limit.
 */
#include "logging.hpp"

#include <fstream>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace talvoria::logging {

namespace {

// One file that starts over once it has reached its size limit.
class RestartingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // A file already at the limit from an earlier run is removed before opening; a smaller one is
    // kept and appended to. A missing file only sets the error code.
    RestartingFileSink(std::filesystem::path path, std::size_t limit)
        : m_path(std::move(path)), m_limit(limit) {
        std::error_code error;
        auto size = std::filesystem::file_size(m_path, error);
        if (!error && size >= m_limit)
            std::filesystem::remove(m_path, error);
        open();
    }

protected:
    // Called by base_sink with its mutex held, so m_file and m_size need no lock of their own. The
    // size is checked before the write, so a line is never split: with a limit of 1000, a file at
    // 990 still takes a 50-byte line, and the next line begins a new file.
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
    // Takes the count from the disk, so that lines kept from an earlier run count towards the
    // limit.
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

}  // namespace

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
    auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(k_startup_target,
                                                   spdlog::sinks_init_list{stdout_sink, file_sink});
    // "{time}[{target}][{level}] {message}", time in UTC.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%eZ[%n][%l] %v", spdlog::pattern_time_type::utc));
    // Flushing from the lowest level up means each record is flushed as it is logged.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    return {};
}

}  // namespace talvoria::logging
