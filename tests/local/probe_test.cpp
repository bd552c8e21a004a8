/*
 * Checks the hardware probe on Linux, from the small text parsers up to a whole report and its
 * JSON. The parsers get fixed texts laid out like the kernel's, so their results do not depend on
 * the machine. The tests of outside tools write small shell scripts and run them through a task
 * runtime, including ones that fail or hang. Whole probes get their paths and programs from a
 * Sources value, while memory, threads and free space are compared with what the system itself
 * reports.
 */
#include "local/probe.hpp"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "support/files.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::probe {
namespace {

using testing::write_file;
using namespace std::chrono_literals;
using testing::run_task;

// Writes a script and gives its owner the right to execute it, without which it could not be
// started as a program. Returns the path so that the call can stand in an initializer.
std::filesystem::path write_program(const std::filesystem::path& file, std::string_view script) {
    write_file(file, script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
}

// Whether the process runs still: a killed process that its new parent has not reaped yet is a
// zombie, which counts as ended.
bool process_running(pid_t id) {
    // The entry vanishes once the process has been reaped, so a failed read means that it has
    // ended.
    auto stat = platform::read_file("/proc/" + std::to_string(id) + "/stat");
    if (!stat.ok())
        return false;
    const auto& text = stat.value();
    // The state letter follows the program name in brackets. In "1234 (sleep) S 1" the search
    // finds position 11, and two further on stands the "S". The length is checked before that
    // character is read.
    const auto state = text.find(") ");
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
}

// Two processors of one core each on one package, as the kernel lists them.
constexpr std::string_view k_cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t:  Intel(R) Core(TM) i7-12700H  \n"
    "physical id\t: 0\n"
    "core id\t\t: 0\n"
    "flags\t\t: fpu sse avx2\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Second Processor\n"
    "physical id\t: 0\n"
    "core id\t\t: 1\n";

TEST(Probe, TakesTheFirstProcessorsBrand) {
    // The value's surrounding blanks are trimmed, and the second processor's name is ignored.
    EXPECT_EQ(cpu_brand(k_cpuinfo), "Intel(R) Core(TM) i7-12700H");
    // 64-bit ARM kernels list no model name.
    EXPECT_EQ(cpu_brand("processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n"),
              std::nullopt);
    EXPECT_EQ(cpu_brand(""), std::nullopt);
}

TEST(Probe, CountsTheProcessorsThisProcessMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = 0;
    // Processor 0 may be closed to this process, for example in a container, so the test looks for
    // the first one it may use.
    while (!CPU_ISSET(first, &allowed))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The 0 stands for the calling thread, which is pinned to a single processor for the one
    // measurement below.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    const auto limited = available_threads();
    // Restored before the results are checked, so that a wrong count cannot leave the thread
    // pinned for later tests.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(limited, 1u);
    EXPECT_EQ(available_threads(), std::uint32_t(CPU_COUNT(&allowed)));
}

// A prefix matches only where a component ends: "/data" holds "/data/models" but not
// "/database/models". A slash at the end of the prefix changes nothing, and a path counts as
// holding itself.
TEST(Probe, ComparesPathsByWholeComponents) {
    struct Case {
        std::string_view path, prefix;
        bool starts;
    };
    const Case cases[] = {
        {"/data/models", "/data", true},
        {"/data", "/data", true},
        {"/database/models", "/data", false},  // plain text would say it does
        {"/data-old/models", "/data", false},
        {"/data/models", "/data/", true},
        {"/home/me/models", "/", true},
        {"/Data/models", "/data", false},  // paths on Linux tell case apart
        {"/data", "/data/models", false},
        {"models", "/", false},
        {"/mnt/\xff/models", "/mnt/\xff", true},  // the same bytes, read the same way
    };
    for (const auto& [path, prefix, starts] : cases)
        EXPECT_EQ(path_starts_with(path, prefix), starts) << path << " on " << prefix;
}

TEST(Probe, FindsTheLongestMountThatHoldsTheFolder) {
    // A trimmed /proc/self/mountinfo: the fifth field is the mount point, with the kernel's octal
    // escapes; optional fields make lines unequal in length.
    const std::string mountinfo =
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
        "40 22 259:3 / /data rw,relatime shared:20 - ext4 /dev/nvme0n1p3 rw\n"
        "41 22 259:4 / /database rw,relatime - xfs /dev/sdb1 rw\n"
        "42 22 259:5 / /media/me/My\\040Disk rw master:3 - vfat /dev/sdc1 rw\n"
        "43 40 259:6 / /data/fast rw - ext4 /dev/sdd1 rw\n"
        "short line\n";
    const auto points = mount_points(mountinfo);
    // The points keep the order of the lines, and the line with too few fields is skipped. The
    // escape \040 is octal for 32, the space, which turns "My\040Disk" into "My Disk".
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/proc", "/data", "/database",
                                                "/media/me/My Disk", "/data/fast"}));

    // Several mounts can hold a folder, since "/" holds every absolute one, and the longest wins.
    // "/data/fast/models" matches "/", "/data" and "/data/fast" and so belongs to the last. A
    // relative path lies on none of them.
    struct Case {
        std::string_view folder;
        std::optional<std::string> volume;
    };
    const Case cases[] = {
        {"/database/models", "/database"},  // not "/data", though that is a prefix of its text
        {"/data/models", "/data"},
        {"/data/fast/models", "/data/fast"},
        {"/data/faster/models", "/data"},
        {"/media/me/My Disk/models", "/media/me/My Disk"},
        {"/home/me/.local/share/talvoria/models", "/"},
        {"models", std::nullopt},
    };
    for (const auto& [folder, volume] : cases)
        EXPECT_EQ(volume_of(folder, points), volume) << folder;
    EXPECT_EQ(volume_of("/data/models", {}), std::nullopt);
}

TEST(Probe, ListsGraphicsCardsInNumberOrderWithTheirNames) {
    testing::TempFolder folder;
    const auto drm = folder / "drm";
    write_file(drm / "card0" / "device" / "vendor", "0x8086\n");
    write_file(drm / "card0" / "device" / "device", "0x46a6\n");
    // Sorted as text, card10 would come before card2; the expected lines below put 2 before 10.
    // The capital letters in this vendor number must still find the lower-case "10de" in the
    // database.
    write_file(drm / "card10" / "device" / "vendor", "0x10DE\n");
    write_file(drm / "card10" / "device" / "device", "0x2684\n");
    write_file(drm / "card2" / "device" / "vendor", "0x1002\n");
    write_file(drm / "card2" / "device" / "device", "0x744c\n");
    // Only this card states its memory; the others are reported with 0.
    write_file(drm / "card2" / "device" / "mem_info_vram_total", "25753026560\n");
    // Connectors and render nodes are not cards.
    write_file(drm / "card0-eDP-1" / "status", "connected\n");
    write_file(drm / "renderD128" / "dev", "226:128\n");
    write_file(drm / "version", "drm 1.1.0 20060810\n");

    const auto pci_ids = folder / "pci.ids";
    // A vendor starts at the beginning of a line, its devices are indented by one tab and their
    // subsystems by two. Intel is known here, but only with device 46a5, so card0 with 46a6 gets
    // no name.
    write_file(pci_ids,
               "# comment\n"
               "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
               "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
               "\t\t1002 0e3b  a subsystem, not the device\n"
               "10de  NVIDIA Corporation\n"
               "\t2684  AD102 [GeForce RTX 4090]\n"
               "8086  Intel Corporation\n"
               "\t46a5  Another device\n");

    // The first database is missing, so the next one in the list is used. Each line holds the
    // card, vendor, device and memory, and the name follows as a fifth field only if it was found.
    EXPECT_EQ(drm_lines(drm, {folder / "missing.ids", pci_ids}),
              "card0\t0x8086\t0x46a6\t0\n"  // the database does not know this device
              "card2\t0x1002\t0x744c\t25753026560\tNavi 31 [Radeon RX 7900 XT/7900 XTX]\n"
              "card10\t0x10DE\t0x2684\t0\tAD102 [GeForce RTX 4090]\n");
    // Without any database the cards are still listed, just without names.
    EXPECT_EQ(drm_lines(drm, {folder / "missing.ids"}),
              "card0\t0x8086\t0x46a6\t0\n"
              "card2\t0x1002\t0x744c\t25753026560\n"
              "card10\t0x10DE\t0x2684\t0\n");
    // No folder and a folder without cards both give no value, rather than an empty text.
    EXPECT_EQ(drm_lines(folder / "no-drm", {pci_ids}), std::nullopt);
    std::filesystem::create_directories(folder / "empty");
    EXPECT_EQ(drm_lines(folder / "empty", {pci_ids}), std::nullopt);
}

TEST(Probe, ProgramOutputIsNullUnlessTheProgramSucceedsInTime) {
    testing::TempFolder folder;
    platform::Runtime runtime(2, 2);
    // Echoes its arguments and also writes to the error stream; that second line must not turn up
    // in the output.
    const auto talker =
        write_program(folder / "talker", "#!/bin/sh\necho \"said $*\"\necho noise >&2\n");
    const auto failing =
        write_program(folder / "failing", "#!/bin/sh\necho 'No devices found'\nexit 9\n");
    // Hangs, with a child of its own that also holds the output open; both must go.
    const auto hanging =
        write_program(folder / "hanging",
                      "#!/bin/sh\nsleep 60 &\necho $! > \"$(dirname \"$0\")/child\"\necho $$ > "
                      "\"$(dirname \"$0\")/parent\"\necho partial\nsleep 60\n");

    EXPECT_EQ(run_task(runtime, program_output({talker.string(), "a", "b"}, 5s)), "said a b\n");
    // The script does print a line, but its exit code of 9 makes the output count for nothing.
    EXPECT_EQ(run_task(runtime, program_output({failing.string()}, 5s)), std::nullopt);
    EXPECT_EQ(run_task(runtime, program_output({(folder / "absent").string()}, 5s)), std::nullopt);
    // A bare name, unlike the full paths above, and it gives the same result when no such program
    // is found.
    EXPECT_EQ(run_task(runtime, program_output({"talvoria-no-such-tool"}, 5s)), std::nullopt);

    // The script has printed "partial" by the time the limit of one second ends it, and that text
    // is dropped as well.
    EXPECT_EQ(run_task(runtime, program_output({hanging.string()}, 1s)), std::nullopt);
    // The script stored both process ids next to itself before it began to hang, so they can be
    // read back after the kill.
    const auto child = std::stoi(platform::read_file(folder / "child").value());
    const auto parent = std::stoi(platform::read_file(folder / "parent").value());
    // Checked without a retry: the started program itself must have ended when the task gives its
    // result.
    EXPECT_FALSE(process_running(parent));
    // The child got the same kill, which lands on its own time.
    for (int attempt = 0; attempt < 500 && process_running(child); ++attempt)
        std::this_thread::sleep_for(10ms);
    // Reached as soon as the child is gone, or after 500 rounds of 10 ms, about five seconds, if
    // it is not.
    EXPECT_FALSE(process_running(child));
}

TEST(Probe, ReportsThisComputerAndTheToolsTexts) {
    testing::TempFolder folder;
    platform::Runtime runtime(2, 4);
    const auto models = folder / "models";
    std::filesystem::create_directories(models);

    // Points every text and tool at the temporary folder, so these parts of the report are the
    // same on any machine.
    Sources sources;
    sources.cpuinfo = folder / "cpuinfo";
    write_file(sources.cpuinfo, k_cpuinfo);
    sources.mountinfo = folder / "mountinfo";
    // Lists the temporary folder as a mount of its own, so that the models folder below it belongs
    // to that volume and not to "/".
    write_file(sources.mountinfo,
               "22 1 259:2 / / rw - ext4 /dev/root rw\n"
               "40 22 259:3 / " +
                   folder.path().string() + " rw - ext4 /dev/sdb1 rw\n");
    sources.drm_folder = folder / "no-drm";
    sources.pci_ids_files = {};
    // The probe calls this tool twice, once with a query and once without arguments. The script
    // answers each differently, so the report shows which text came from which call.
    sources.nvidia_smi =
        write_program(folder / "nvidia-smi",
                      "#!/bin/sh\n"
                      "if [ $# -gt 0 ]; then echo \"list $*\"; else echo header; fi\n")
            .string();
    // Prints a text and then fails, to show that the text of a failed tool does not reach the
    // report.
    sources.vulkaninfo = write_program(folder / "vulkaninfo",
                                       "#!/bin/sh\necho 'Cannot create Vulkan instance.'\nexit 1\n")
                             .string();

    // The folder is reached through a symbolic link, which is resolved before the mounts are
    // compared.
    std::filesystem::create_directory_symlink(models, folder / "link");
    // Multiplies the blocks open to ordinary users by the block size, so 1000 blocks of 4096 bytes
    // give 4096000. The result is a double so that taking the slack off a small value below goes
    // negative instead of wrapping round. EXPECT is needed here because ASSERT cannot be used in a
    // function that returns a value.
    const auto free_bytes = [&folder] {
        struct statvfs volume {};
        EXPECT_EQ(::statvfs(folder.path().c_str(), &volume), 0);
        return double(std::uint64_t(volume.f_bavail) * volume.f_frsize);
    };
    const double free_before = free_bytes();
    const RawProbe report = run_task(runtime, probe(runtime, folder / "link", sources));
    const double free_after = free_bytes();

    EXPECT_EQ(report.platform, "linux");
    EXPECT_TRUE(report.arch == "x64" || report.arch == "arm64") << report.arch;
    EXPECT_GE(report.threads, 1u);
    EXPECT_LE(report.threads, std::thread::hardware_concurrency());
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    // The kernel counts memory in units of mem_unit bytes, so the two have to be multiplied. The
    // widening comes first, to keep the product from overflowing where the count is a 32-bit
    // number.
    EXPECT_EQ(report.total_memory_bytes, std::uint64_t(info.totalram) * info.mem_unit);
    // Comes from the prepared processor list, not from the machine that runs the test.
    EXPECT_EQ(report.cpu_brand, "Intel(R) Core(TM) i7-12700H");
    // The feedback report's view of the same machine, from the system's own processor list.
    const auto system = cpu_and_memory();
    EXPECT_EQ(system.memory_bytes, report.total_memory_bytes);
    EXPECT_EQ(system.brand, cpu_brand(platform::read_file("/proc/cpuinfo").value()));
    ASSERT_TRUE(report.free_disk_bytes.has_value());
    // Free space moves while other programs write: the report lies between the readings taken
    // before and after the probe, give or take a few megabytes.
    const double slack = 64.0 * 1024 * 1024;
    EXPECT_GE(double(*report.free_disk_bytes), std::min(free_before, free_after) - slack);
    EXPECT_LE(double(*report.free_disk_bytes), std::max(free_before, free_after) + slack);

    ASSERT_TRUE(report.linux_raw.has_value());
    // The list is passed on unchanged, including the blanks that the brand above has lost.
    EXPECT_EQ(report.linux_raw->cpuinfo, std::string(k_cpuinfo));
    // The script repeats its arguments, so this also fixes the exact query that is sent to the
    // tool.
    EXPECT_EQ(report.linux_raw->nvidia_list,
              "list --query-gpu=name,memory.total,compute_cap --format=csv,noheader,nounits\n");
    EXPECT_EQ(report.linux_raw->nvidia_header, "header\n");
    EXPECT_EQ(report.linux_raw->drm, std::nullopt);
    EXPECT_EQ(report.linux_raw->vulkan, std::nullopt);  // it failed

    // A folder on no listed volume has no free space to report.
    write_file(sources.mountinfo, "40 22 259:3 / /elsewhere rw - ext4 /dev/sdb1 rw\n");
    // From here on the processor list is missing too. Both gaps must end as empty fields, not as a
    // failed probe.
    sources.cpuinfo = folder / "no-cpuinfo";
    const RawProbe elsewhere = run_task(runtime, probe(runtime, models, sources));
    EXPECT_EQ(elsewhere.free_disk_bytes, std::nullopt);
    EXPECT_EQ(elsewhere.cpu_brand, std::nullopt);
    // Only the field inside is empty; the Linux part of the report is still there, or reading it
    // here would not be allowed.
    EXPECT_EQ(elsewhere.linux_raw->cpuinfo, std::nullopt);
}

// Turns a probe into a task without a result, the form in which the test spawns it. Folder and
// sources are taken by value because the coroutine lives on after the call, when a reference to
// the caller's temporary path would dangle. The runtime is only referred to and has to outlive the
// task.
platform::Task<void> probe_and_forget(platform::Runtime& runtime, std::filesystem::path folder,
                                      Sources sources) {
    auto probing = probe(runtime, std::move(folder), std::move(sources));
    co_await std::move(probing);
}

TEST(Probe, ARuntimeStoppingAtExitDoesNotWaitForAHungTool) {
    testing::TempFolder folder;
    Sources sources;
    // Fails to start, so that the other tool is the only one that can hold up the probe.
    sources.nvidia_smi = (folder / "absent").string();
    // The exec replaces the shell by sleep under the same process id, so the number written to
    // "started" is that of the hanging process itself.
    sources.vulkaninfo =
        write_program(folder / "vulkaninfo",
                      "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/started\"\nexec sleep 60\n")
            .string();
    // Far longer than the five seconds of waiting below, so the time limit cannot be what ends the
    // tool.
    sources.program_limit = 60s;
    {
        platform::Runtime runtime(2, 2);
        runtime.spawn(probe_and_forget(runtime, folder / "models", sources));
        // Waits for the line break, not just for the file, because a file read too early could be
        // empty or hold only part of the number.
        while (!platform::read_file(folder / "started").value_or("").ends_with("\n"))
            std::this_thread::sleep_for(10ms);
        // Ends at once: the tool is awaited by a task, which a stopped runtime drops (killing the
        // tool), not by a thread that the runtime would have to join.
        runtime.stop();
    }
    // Dropping the tool's handle sends the kill; the signal still has to land.
    const auto tool = std::stoi(platform::read_file(folder / "started").value());
    for (int attempt = 0; attempt < 500 && process_running(tool); ++attempt)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_running(tool));
}

// Builds the report by hand, so no probing is involved. The memory size of 16 GiB does not fit in
// 32 bits and must still be written in full.
TEST(Probe, WritesTheReportsKeysInTheirOrder) {
    RawProbe report{.platform = "linux",
                    .arch = "x64",
                    .threads = 8,
                    .engine_threads = 4,
                    .total_memory_bytes = 17179869184,
                    .free_disk_bytes = std::nullopt,
                    .cpu_brand = "AMD EPYC",
                    .linux_raw = LinuxRaw{.cpuinfo = "processor\t: 0\n", .drm = "card0\t0x1\n"}};
    const auto json = raw_probe_json(report);
    // Compares the text, because comparing parsed values might not notice a changed order of keys.
    // Fields without a value, such as nvidiaList, are written as null.
    EXPECT_EQ(json.dump(),
              R"({"platform":"linux","arch":"x64","threads":8,"engineThreads":4,)"
              R"("totalMemoryBytes":17179869184,)"
              R"("freeDiskBytes":null,"cpuBrand":"AMD EPYC","linux":{"cpuinfo":"processor\t: 0\n",)"
              R"("nvidiaList":null,"nvidiaHeader":null,"drm":"card0\t0x1\n","vulkan":null}})");

    // Without its Linux part the report has no "linux" key at all, whereas a missing brand stays
    // visible as null.
    report.linux_raw.reset();
    report.free_disk_bytes = 5;
    report.cpu_brand.reset();
    EXPECT_EQ(platform::Json(report),
              platform::Json::parse(R"({"platform":"linux","arch":"x64","threads":8,
                  "engineThreads":4,"totalMemoryBytes":17179869184,"freeDiskBytes":5,"cpuBrand":null})"));
}

}  // namespace
}  // namespace talvoria::probe
