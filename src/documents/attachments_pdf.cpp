// The reader programs beside the application, and PDF text through the PDF reader in the shapes
// the callers want it in.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments {

namespace {

// Stands both for a reader that couldn't do its work and for an answer whose first line isn't
// understood.
constexpr std::string_view k_pdf_unusual = "Couldn't read this PDF (unusual format).";

// Cuts at form feeds and always gives at least one part: "a\fb\f" becomes "a", "b" and "", and an
// empty text one empty part. The parts are views, so `text` must outlive them.
std::vector<std::string_view> split_pages(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\f', start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

struct ReaderOutput {
    std::string output;
    std::string errors;
    platform::ExitStatus status;
};

// `bytes` is only a view and must stay valid while the task runs; the other arguments are owned by
// the coroutine.
platform::Task<Result<ReaderOutput>> run_reader(std::span<const std::uint8_t> bytes,
                                                std::filesystem::path program,
                                                std::chrono::milliseconds limit,
                                                std::vector<std::string> arguments) {
    platform::Command command;
    command.argv = {program.string()};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.input = platform::Stdio::Pipe;
    platform::Process process = CO_TRY(platform::spawn(command, platform::ProcessGroup::Inherit));
    auto input = platform::to_string(bytes);
    auto finished = co_await platform::run_to_end(process, limit, std::move(input));
    // No result means that the time limit passed.
    if (!finished)
        co_return fail("it was still reading after {} ms and was stopped", limit.count());
    ReaderOutput result;
    result.status = finished->status;
    // A stream that couldn't be collected counts as empty; pdf_answer then refuses the empty
    // output, as it has no first line.
    result.output = finished->output ? std::move(finished->output).value() : std::string();
    result.errors = finished->errors ? std::move(finished->errors).value() : std::string();
    co_return result;
}

}  // namespace

std::filesystem::path pdf_reader_program() {
    return platform::program_beside_this_one("talvoria-pdf-reader");
}

Result<PdfRaw> pdf_raw(std::span<const std::uint8_t> bytes, const PdfBounds& bounds) {
    return pdf_raw(bytes, pdf_reader_program(), k_pdf_reader_limit, bounds);
}

// Sixteen bytes of text per byte of file, but at least 4 MiB and at most k_pdf_text_bytes. A file
// of 100 KiB would get 1.6 MiB and is raised to 4 MiB; above 256 KiB the file's size takes over
// until the upper limit.
std::uint64_t pdf_text_bound(std::uint64_t file_bytes) {
    constexpr std::uint64_t k_least = 4ull * 1024 * 1024;
    constexpr std::uint64_t k_per_file_byte = 16;
    return std::min<std::uint64_t>(k_pdf_text_bytes,
                                   std::max(k_least, file_bytes * k_per_file_byte));
}

// Runs the asynchronous reader to its end on an event loop of its own, so the calling thread
// blocks until the program has finished or its time is up.
Result<std::string> reader_program_answer(std::span<const std::uint8_t> bytes,
                                          const std::filesystem::path& program,
                                          std::chrono::milliseconds limit, std::string_view name,
                                          const std::vector<std::string>& arguments) {
    boost::asio::io_context context;
    std::optional<Result<ReaderOutput>> finished;
    // Takes everything as parameters, so the values live in the coroutine's frame. `bytes` and
    // `finished` still refer to the caller's, which is sound because context.run() returns before
    // this function does.
    auto guarded = [](std::span<const std::uint8_t> bytes, std::filesystem::path program,
                      std::chrono::milliseconds limit, std::vector<std::string> arguments,
                      std::optional<Result<ReaderOutput>>& finished) -> platform::Task<void> {
        finished.emplace(
            co_await run_reader(bytes, std::move(program), limit, std::move(arguments)));
    };
    // Only queues the task; nothing starts before context.run(). An exception that leaves the task
    // arrives here and becomes an ordinary error, so the code below has one kind of failure to
    // handle.
    boost::asio::co_spawn(context, guarded(bytes, program, limit, arguments, finished),
                          [&](std::exception_ptr failure) {
                              if (failure)
                                  finished.emplace(Error(std::string("it failed")));
                          });
    context.run();
    auto log = logging::logger("attachments");
    // Covers both a task that left no answer and one that answered with an error.
    if (!finished || !*finished) {
        auto reason = finished ? (*finished).error().message : std::string("no answer");
        log->warn("the {} couldn't run: {}", name, reason);
        return Error(std::move(reason));
    }
    auto& run = finished->value();
    // The library's own messages, which it would otherwise print to the terminal.
    for (std::size_t start = 0; start < run.errors.size();) {
        // Logs line by line: the last line may lack its newline, and empty lines are skipped, so
        // "a\n\nb" gives two entries.
        auto end = run.errors.find('\n', start);
        if (end == std::string::npos)
            end = run.errors.size();
        if (end > start)
            log->info("{}", std::string_view(run.errors).substr(start, end - start));
        start = end + 1;
    }
    // Whatever the program had written before it failed is dropped, so a partial text never passes
    // as a whole one.
    if (!run.status.success()) {
        log->warn("the {} ended with code {} and signal {}", name, run.status.code,
                  run.status.signal);
        return fail("it ended with code {} and signal {}", run.status.code, run.status.signal);
    }
    return std::move(run.output);
}

// Passes the bounds as two decimal arguments, characters first, then bytes. The exact reason of a
// failure goes only to the log; the caller gets the general message.
Result<PdfRaw> pdf_raw(std::span<const std::uint8_t> bytes, const std::filesystem::path& reader,
                       std::chrono::milliseconds limit, const PdfBounds& bounds) {
    auto answer =
        reader_program_answer(bytes, reader, limit, "PDF reader",
                              {std::to_string(bounds.characters), std::to_string(bounds.bytes)});
    if (!answer)
        return Error(std::string(k_pdf_unusual));
    return pdf_answer(*answer);
}

// The first line tells the outcome and the rest is the content: "ok 3" or "cut 3" gives the page
// count, with the text after the newline, and "error" is followed by the message.
Result<PdfRaw> pdf_answer(std::string_view answer) {
    if (answer.starts_with("error\n"))
        return fail("Couldn't read this PDF: {}", answer.substr(6));
    bool cut = answer.starts_with("cut ");
    if (!answer.starts_with("ok ") && !cut)
        return Error(std::string(k_pdf_unusual));
    auto line_end = answer.find('\n');
    if (line_end == std::string_view::npos)
        return Error(std::string(k_pdf_unusual));
    PdfRaw raw;
    raw.cut = cut;
    // Skips "cut " (4) or "ok " (3): in "cut 12\n" the newline is at 6, so two characters from 4
    // on give "12". Digits are not checked, and strtoul makes 0 of anything that doesn't start
    // with a number.
    auto number = answer.substr(cut ? 4 : 3, line_end - (cut ? 4 : 3));
    raw.pages = static_cast<std::uint32_t>(std::strtoul(std::string(number).c_str(), nullptr, 10));
    raw.text = std::string(answer.substr(line_end + 1));
    return raw;
}

Result<PdfRaw> pdf_text(std::span<const std::uint8_t> bytes) {
    // One character more than an attachment keeps tells that its text was cut.
    auto raw = TRY(pdf_raw(bytes, PdfBounds{k_text_limit + 1, k_pdf_text_bytes}));
    auto parts = split_pages(raw.text);
    // Counted before the text is built, because whether the first page gets a heading depends on
    // the pages after it.
    std::size_t filled = 0;
    for (auto part : parts) {
        if (!platform::trim_white_space(part).empty())
            ++filled;
    }
    std::string text;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (platform::trim_white_space(parts[index]).empty())
            continue;
        if (!text.empty())
            text += "\n\n";
        // Headings appear only when several pages hold text, and they keep the page's place in the
        // document: "A", blank, "C" become "[Page 1]\nA" and "[Page 3]\nC". A single filled page
        // stands without one.
        if (filled > 1)
            text += fmt::format("[Page {}]\n{}", index + 1, parts[index]);
        else
            text += parts[index];
    }
    // The page count is the reader's own, so it includes the blank pages left out above.
    return PdfRaw{std::move(text), raw.pages, raw.cut};
}

Result<std::vector<std::string>> pdf_pages(std::span<const std::uint8_t> bytes) {
    auto raw = TRY(pdf_raw(bytes, PdfBounds{0, pdf_text_bound(bytes.size())}));
    auto parts = split_pages(raw.text);
    // A form feed after the last page leaves one empty part too many: "A\fB\f" splits into three
    // and gives two pages. Only that one goes, and other blank pages stay so that positions still
    // match page numbers. An empty text gives no pages.
    if (!parts.empty() && parts.back().empty())
        parts.pop_back();
    // Copies the parts, since the views point into `raw`, which ends with this function.
    return std::vector<std::string>(parts.begin(), parts.end());
}

}  // namespace talvoria::attachments
