#pragma once

// What this computer offers to local models: processor, threads, installed memory, the free space
// of the volume that holds the models folder, and the raw texts of the system's graphics tools.
// The page turns this raw report into its hardware profile; nothing here interprets the GPU
// texts, so the parsing lives in one place for every edition.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::probe {

// The Linux edition's raw texts behind the page's processor details and GPU list. Each is null
// when its source is absent: no such file, no such program, or a program that failed or hung.
struct LinuxRaw {
    std::optional<std::string> cpuinfo{};
    // The GPU list and the plain report of NVIDIA's management tool.
    std::optional<std::string> nvidia_list{};
    std::optional<std::string> nvidia_header{};
    // One tab-separated line per graphics card: card, vendor id, device id, video memory in
    // bytes (0 when the driver does not say), then the device's name when the PCI id database
    // knows it.
    std::optional<std::string> drm{};
    // The device summary of the Vulkan information tool.
    std::optional<std::string> vulkan{};
};

// The answer of `hardware_probe`.
struct RawProbe {
    std::string platform{};
    std::string arch{};
    std::uint32_t threads = 1;
    // The threads a local engine is started with (one per physical core this process may use,
    // within its CPU quota), so that the speed estimate counts what the engine will run.
    std::uint32_t engine_threads = 1;
    std::uint64_t total_memory_bytes = 0;
    // Null when no mounted volume holds the models folder.
    std::optional<std::uint64_t> free_disk_bytes{};
    std::optional<std::string> cpu_brand{};
    // Always filled by this edition; optional because the report's shape allows it to be absent.
    std::optional<LinuxRaw> linux_raw{};
};

// The report as JSON, with its keys in their documented order. There is never a Metal working set
// nor a Windows block on Linux, so those keys are left out.
platform::Json raw_probe_json(const RawProbe& probe);
void to_json(platform::Json& json, const RawProbe& probe);

struct CpuAndMemory {
    std::optional<std::string> brand{};
    std::uint64_t memory_bytes = 0;
};

// The first processor's brand and the installed memory, as the feedback report also shows them.
CpuAndMemory cpu_and_memory();

// The first processor's "model name" in the text of /proc/cpuinfo, without surrounding white
// space; nothing when no processor names one.
std::optional<std::string> cpu_brand(std::string_view cpuinfo);

// The number of processors this process may run on; 1 when it cannot be read.
std::uint32_t available_threads();

// The mount points of /proc/self/mountinfo's text, in its order, with the kernel's octal escapes
// ("\040" for a space) decoded.
std::vector<std::string> mount_points(std::string_view mountinfo);

// Whether `path` lies at or below `prefix`, comparing whole path components: "/data/models" lies
// on "/data", "/database/models" does not. Invalid UTF-8 in either is read with replacement
// characters, so both sides are compared in the same form.
bool path_starts_with(std::string_view path, std::string_view prefix);

// The mount point that holds `folder`: of the mount points that `folder` starts with, the longest;
// on equal lengths the later one in the list, which is mounted over the earlier. Nothing when none
// does.
std::optional<std::string> volume_of(std::string_view folder,
                                     const std::vector<std::string>& mount_points);

// The device's name in the text of a PCI id database ("pci.ids"), by the vendor and device ids
// as the kernel shows them ("0x10de", "0x2684"); nothing when the database does not list it.
std::optional<std::string> pci_device_name(std::string_view pci_ids, std::string_view vendor,
                                           std::string_view device);

// The `drm` text of the cards card0, card1, ... in `drm_folder` (the kernel's /sys/class/drm), in
// the order of their numbers, named from the first database of `pci_ids_files` that exists.
// Nothing when there is no card.
std::optional<std::string> drm_lines(const std::filesystem::path& drm_folder,
                                     const std::vector<std::filesystem::path>& pci_ids_files);

// What a program wrote to its standard output, or nothing when it could not start, exited with a
// failure, or had not finished within `limit`; then it is killed with everything it started.
platform::Task<std::optional<std::string>> program_output(std::vector<std::string> argv,
                                                          std::chrono::milliseconds limit);

// Where the probe looks. The defaults are the system's own places; tests point them at fixtures.
struct Sources {
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path drm_folder = "/sys/class/drm";
    std::vector<std::filesystem::path> pci_ids_files = {"/usr/share/misc/pci.ids",
                                                        "/usr/share/hwdata/pci.ids"};
    std::string nvidia_smi = "nvidia-smi";
    std::string vulkaninfo = "vulkaninfo";
    // A hung driver tool must never hold up the probe: each program gets this long.
    std::chrono::milliseconds program_limit = std::chrono::seconds(5);
};

// The whole report for the models folder `folder`. Never fails: what cannot be read is null. The
// files are read on the runtime's blocking pool; the graphics tools are awaited, side by side,
// without holding a thread, so that a runtime stopping at exit never waits for a hung tool.
platform::Task<RawProbe> probe(platform::Runtime& runtime, std::filesystem::path folder,
                               Sources sources = {});

}  // namespace talvoria::probe
