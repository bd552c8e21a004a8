/*
 * Collects facts about a Linux computer: processor, threads, memory, free disk space and graphics
 * cards, much of it as the raw text that the kernel and the tools gave. probe() works in two
 * stages: blocking reads of the kernel's files run away from the event loop and fill a report,
 * then the graphics programs run side by side and their outputs are moved into that same report.
 * The parsers work on text passed to them and open no files. A fact that cannot be had stays empty
 * or zero and does not stop the others.
 */
#include "local/probe.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::probe {

namespace asio = boost::asio;

namespace {

// Decided while compiling: the answer names the processor the program was built for, and a build
// for another one stops at the #error.
std::string_view architecture() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
#error "the Linux edition is built for x86-64 and 64-bit ARM only"
#endif
}

// A missing file and an unreadable one both give nothing, so callers need no error handling of
// their own.
std::optional<std::string> read_text(const std::filesystem::path& file) {
    auto read = platform::read_file(file);
    if (!read.ok())
        return std::nullopt;
    return std::move(read).value();
}

// The lines of `text` without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. A final line feed adds no empty line,
    // but one in the middle does: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::uint64_t installed_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // The kernel counts memory in units of mem_unit bytes, so only the product is a size in bytes.
    // A failed call is reported as 0.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::uint64_t> available_bytes(const std::string& mount_point) {
    struct statvfs volume {};
    if (::statvfs(mount_point.c_str(), &volume) != 0)
        return std::nullopt;
    // f_bavail leaves out the blocks reserved for the superuser, so this is what an ordinary
    // program can still write. It is counted in f_frsize units, not in f_bsize.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// mountinfo writes a space, tab, line feed and backslash in a path as a backslash and three
// octal digits.
std::string decode_octal_escapes(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (std::size_t index = 0; index < field.size(); ++index) {
        // Three more characters must follow the backslash before they are looked at. A backslash
        // without three octal digits after it is kept as it is.
        if (field[index] == '\\' && index + 3 < field.size()) {
            auto digits = field.substr(index + 1, 3);
            bool octal = std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '7'; });
            if (octal) {
                // For "\040" the digits are 0, 4 and 0, so the result is 4 << 3 = 32, a space.
                decoded.push_back(static_cast<char>(((digits[0] - '0') << 6) |
                                                    ((digits[1] - '0') << 3) | (digits[2] - '0')));
                // Skips the digits; the loop's own step then passes the backslash.
                index += 3;
                continue;
            }
        }
        decoded.push_back(field[index]);
    }
    return decoded;
}

// The fifth space-separated field of a mountinfo line, or nothing on a short line.
std::optional<std::string_view> fifth_field(std::string_view line) {
    // Each pass cuts off one field and the space behind it: "36 35 98:0 / /data rw" is "/data rw"
    // after four passes, and the field taken is "/data".
    for (int skipped = 0; skipped < 4; ++skipped) {
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(space + 1);
    }
    auto end = line.find(' ');
    // Without a further space `end` is npos, and the field runs to the end of the line.
    auto field = line.substr(0, end);
    if (field.empty())
        return std::nullopt;
    return field;
}

// The number N of a card folder named "cardN"; nothing for connectors ("card0-DP-1"), render
// nodes and anything else.
std::optional<unsigned> card_number(std::string_view name) {
    if (!name.starts_with("card") || name.size() == 4)
        return std::nullopt;
    unsigned number = 0;
    auto digits = name.substr(4);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must use up the whole rest of the name. In "card0-DP-1" parsing stops at the
    // first "-", short of the end, so the name is refused; a number too large for `unsigned` sets
    // the error.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

// `otherwise` stands in for an unreadable or empty file. A file whose first line is blank gives an
// empty string instead.
std::string first_line_trimmed(const std::filesystem::path& file, std::string_view otherwise) {
    auto text = read_text(file);
    if (!text)
        return std::string(otherwise);
    auto line = lines_of(*text);
    if (line.empty())
        return std::string(otherwise);
    return std::string(platform::trim_ascii_space(line.front()));
}

// "0x10de" as the four lower-case hexadecimal digits the PCI id database uses.
std::string database_id(std::string_view kernel_id) {
    if (kernel_id.starts_with("0x") || kernel_id.starts_with("0X"))
        kernel_id.remove_prefix(2);
    return platform::ascii_lower(kernel_id);
}

// `sources` is taken by value so that this coroutine's frame owns it across the wait.
platform::Task<LinuxRaw> read_graphics_tools(Sources sources) {
    using namespace asio::experimental::awaitable_operators;
    // g++ 12 miscompiles braced lists and temporaries inside a co_await expression: the commands
    // and their tasks are named first.
    std::vector<std::string> list_command{sources.nvidia_smi,
                                          std::string("--query-gpu=name,memory.total,compute_cap"),
                                          std::string("--format=csv,noheader,nounits")};
    std::vector<std::string> header_command{sources.nvidia_smi};
    std::vector<std::string> vulkan_command{sources.vulkaninfo, std::string("--summary")};
    auto list = program_output(std::move(list_command), sources.program_limit);
    auto header = program_output(std::move(header_command), sources.program_limit);
    auto vulkan = program_output(std::move(vulkan_command), sources.program_limit);
    // Waits for all three and gives a tuple in the order of the operands, which the std::get
    // indexes below rely on. A tool that is absent or fails answers nothing instead of throwing,
    // so it does not cancel the other two.
    auto outputs = co_await (std::move(list) && std::move(header) && std::move(vulkan));
    LinuxRaw raw;
    raw.nvidia_list = std::move(std::get<0>(outputs));
    raw.nvidia_header = std::move(std::get<1>(outputs));
    raw.vulkan = std::move(std::get<2>(outputs));
    co_return raw;
}

}  // namespace

platform::Json raw_probe_json(const RawProbe& probe) {
    using platform::Json;
    // Missing facts become null rather than disappear, so the reader finds the same keys in each
    // report.
    auto text_or_null = [](const std::optional<std::string>& text) -> Json {
        return text ? Json(*text) : Json(nullptr);
    };
    Json json = Json::object();
    json["platform"] = probe.platform;
    json["arch"] = probe.arch;
    json["threads"] = probe.threads;
    json["engineThreads"] = probe.engine_threads;
    json["totalMemoryBytes"] = probe.total_memory_bytes;
    json["freeDiskBytes"] = probe.free_disk_bytes ? Json(*probe.free_disk_bytes) : Json(nullptr);
    json["cpuBrand"] = text_or_null(probe.cpu_brand);
    // The "linux" object is the exception: without linux_raw the key is left out altogether.
    if (probe.linux_raw) {
        Json raw = Json::object();
        raw["cpuinfo"] = text_or_null(probe.linux_raw->cpuinfo);
        raw["nvidiaList"] = text_or_null(probe.linux_raw->nvidia_list);
        raw["nvidiaHeader"] = text_or_null(probe.linux_raw->nvidia_header);
        raw["drm"] = text_or_null(probe.linux_raw->drm);
        raw["vulkan"] = text_or_null(probe.linux_raw->vulkan);
        json["linux"] = std::move(raw);
    }
    return json;
}

void to_json(platform::Json& json, const RawProbe& probe) {
    json = raw_probe_json(probe);
}

// Takes the first "model name" entry, so the first processor listed speaks for the computer. Keys
// are padded before the colon and need trimming; the blank lines between processors have no colon
// and are passed over. The result is nothing where the kernel writes no such key, as on many ARM
// systems.
std::optional<std::string> cpu_brand(std::string_view cpuinfo) {
    for (auto line : lines_of(cpuinfo)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (platform::trim_ascii_space(line.substr(0, colon)) == "model name")
            return std::string(platform::trim_white_space(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Reads the fixed kernel path and blocks its caller, unlike probe(), which takes its paths from
// Sources.
CpuAndMemory cpu_and_memory() {
    auto cpuinfo = read_text("/proc/cpuinfo");
    return {cpuinfo ? cpu_brand(*cpuinfo) : std::nullopt, installed_memory()};
}

std::uint32_t available_threads() {
    // A count of 0 is raised to 1, so the answer is at least one thread.
    return std::max(platform::allowed_processors(), 1u);
}

// Keeps the order of the file, which volume_of needs to tell a later mount from an earlier one.
// Lines with too few fields are left out.
std::vector<std::string> mount_points(std::string_view mountinfo) {
    std::vector<std::string> points;
    for (auto line : lines_of(mountinfo)) {
        // Decoding comes after the split: if done first, a space inside a path would end the field
        // early.
        if (auto field = fifth_field(line))
            points.push_back(decode_octal_escapes(*field));
    }
    return points;
}

// Compares the paths as text without asking the file system, so links and ".." must be resolved
// beforehand, as read_this_computer tries to do. The prefix needs at least one character, which
// fifth_field ensures for mount points.
bool path_starts_with(std::string_view path, std::string_view prefix) {
    const std::string whole = platform::utf8_lossy(path);
    std::string start = platform::utf8_lossy(prefix);
    // A trailing separator ends the last component without adding one: "/data/" is "/data".
    while (start.size() > 1 && start.back() == '/')
        start.pop_back();
    if (!whole.starts_with(start))
        return false;
    // The match must end where a component ends: "/data" covers "/data" and "/data/x" but not
    // "/database", whose next character is "b". After the trimming above only the root still ends
    // in "/", and it covers each absolute path.
    return whole.size() == start.size() || start.back() == '/' || whole[start.size()] == '/';
}

std::optional<std::string> volume_of(std::string_view folder,
                                     const std::vector<std::string>& mount_points) {
    const std::string* best = nullptr;
    for (const auto& point : mount_points) {
        // All matching points are beginnings of the same path, so the longest is the deepest: of
        // "/" and "/home", the folder "/home/x" belongs to "/home". Equal lengths go to the later
        // entry, because a newer mount on the same place covers the older one.
        if (path_starts_with(folder, point) && (best == nullptr || point.size() >= best->size()))
            best = &point;
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

std::optional<std::string> pci_device_name(std::string_view pci_ids, std::string_view vendor,
                                           std::string_view device) {
    // The kernel's "0x10de" becomes "10de", the form the database uses. An empty id, from a card
    // whose files could not be read, equals no line's first four characters and so finds nothing.
    const std::string vendor_id = database_id(vendor);
    const std::string device_id = database_id(device);
    bool in_vendor = false;
    // Vendor lines start at the line's beginning ("10de  NVIDIA Corporation"), their devices
    // follow indented by one tab ("\t2684  AD102 [GeForce RTX 4090]"), and subsystems by two.
    for (auto line : lines_of(pci_ids)) {
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() != '\t') {
            // The next unindented line ends the vendor's devices, so the search stops there.
            // Reading on could match the same device id under another vendor.
            if (in_vendor)
                return std::nullopt;
            in_vendor = platform::ascii_lower(line.substr(0, 4)) == vendor_id;
            continue;
        }
        // Devices of other vendors are skipped, and so are subsystem lines, whose ids would
        // otherwise be compared as if they were devices.
        if (!in_vendor || line.starts_with("\t\t"))
            continue;
        auto entry = line.substr(1);
        if (entry.size() > 4 && platform::ascii_lower(entry.substr(0, 4)) == device_id)
            return std::string(platform::trim_ascii_space(entry.substr(4)));
    }
    return std::nullopt;
}

std::optional<std::string> drm_lines(const std::filesystem::path& drm_folder,
                                     const std::vector<std::filesystem::path>& pci_ids_files) {
    // Sorted by number, so the output does not depend on the folder's listing order, and card2
    // comes before card10.
    std::map<unsigned, std::filesystem::path> cards;
    std::error_code error;
    // The error-code forms keep a missing or failing folder from throwing: the loop ends, and the
    // cards found so far are used.
    for (std::filesystem::directory_iterator entries(drm_folder, error), end;
         !error && entries != end; entries.increment(error)) {
        if (auto number = card_number(entries->path().filename().string()))
            cards.emplace(*number, entries->path());
    }
    if (cards.empty())
        return std::nullopt;

    std::optional<std::string> database;
    // The first readable database wins; the later files are only fallbacks. With none, the cards
    // are still listed, just without names.
    for (const auto& file : pci_ids_files) {
        database = read_text(file);
        if (database)
            break;
    }

    std::string text;
    for (const auto& [number, card] : cards) {
        const std::string vendor = first_line_trimmed(card / "device" / "vendor", "");
        const std::string device = first_line_trimmed(card / "device" / "device", "");
        // Not every driver offers this file. The "0" keeps the column filled, so that a name, when
        // there is one, is the fifth.
        const std::string memory = first_line_trimmed(card / "device" / "mem_info_vram_total", "0");
        text += card.filename().string() + '\t' + vendor + '\t' + device + '\t' + memory;
        if (database) {
            if (auto name = pci_device_name(*database, vendor, device))
                text += '\t' + *name;
        }
        text += '\n';
    }
    return text;
}

// Gives the program's standard output only if it started, finished and reported success. Every
// other outcome is nothing, so callers cannot tell a missing tool from a failing one.
platform::Task<std::optional<std::string>> program_output(std::vector<std::string> argv,
                                                          std::chrono::milliseconds limit) {
    // A group of its own lets a hung tool be killed together with whatever it started; its error
    // stream is not wanted, and a silenced one cannot fill up and stall it.
    auto started = platform::spawn(platform::Command{.argv = std::move(argv),
                                                     .input = platform::Stdio::Null,
                                                     .output = platform::Stdio::Pipe,
                                                     .errors = platform::Stdio::Null},
                                   platform::ProcessGroup::New);
    if (!started.ok())
        co_return std::nullopt;
    auto finished = co_await platform::run_to_end(started.value(), limit);
    if (!finished || !finished->output.ok() || !finished->status.success())
        co_return std::nullopt;
    co_return std::move(finished->output).value();
}

namespace {

// Everything but the graphics tools: quick reads of the kernel's files, but reads that block.
RawProbe read_this_computer(const std::filesystem::path& folder, const Sources& sources) {
    RawProbe report;
    report.platform = "linux";
    report.arch = architecture();
    report.threads = available_threads();
    report.engine_threads = platform::compute_threads();
    report.total_memory_bytes = installed_memory();

    LinuxRaw raw;
    // Read once for two uses: the full text goes into the report, and the brand is taken from it.
    raw.cpuinfo = read_text(sources.cpuinfo);
    report.cpu_brand = raw.cpuinfo ? cpu_brand(*raw.cpuinfo) : std::nullopt;

    std::error_code error;
    // Free space must be that of the volume the folder really lies on, so links are followed
    // first. A folder that does not exist yet cannot be resolved and is matched as given.
    std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    if (error)
        resolved = folder;
    if (auto mountinfo = read_text(sources.mountinfo)) {
        if (auto volume = volume_of(resolved.string(), mount_points(*mountinfo)))
            report.free_disk_bytes = available_bytes(*volume);
    }

    raw.drm = drm_lines(sources.drm_folder, sources.pci_ids_files);
    // Set even when each raw text is missing; probe() relies on this when it adds the tools'
    // outputs.
    report.linux_raw = std::move(raw);
    return report;
}

}  // namespace

platform::Task<RawProbe> probe(platform::Runtime& runtime, std::filesystem::path folder,
                               Sources sources) {
    // The lambda borrows `folder` and `sources`, which were passed by value and live in this
    // coroutine's frame until the reading is done.
    auto reading = runtime.blocking([&] { return read_this_computer(folder, sources); });
    RawProbe report = co_await std::move(reading);
    // The tools are awaited side by side, which is safe only on a strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // On the strand the three waits resume one at a time, even if several threads run the
    // executor.
    auto asking = asio::co_spawn(strand, read_graphics_tools(sources), asio::use_awaitable);
    LinuxRaw from_tools = co_await std::move(asking);
    report.linux_raw->nvidia_list = std::move(from_tools.nvidia_list);
    report.linux_raw->nvidia_header = std::move(from_tools.nvidia_header);
    report.linux_raw->vulkan = std::move(from_tools.vulkan);
    co_return report;
}

}  // namespace talvoria::probe
