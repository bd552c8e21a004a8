#pragma once

// The memory a benchmark and the processes it started (WebKit's web and network processes among
// them) hold together, as the proportional set size (PSS): shared pages count for a share.

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace talvoria::bench {

// The PSS of one process in kilobytes, or 0 when it cannot be read.
inline long process_pss_kb(const std::string& pid) {
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return 0;
}

inline std::string parent_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The parent follows the state letter, after the parenthesised program name.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream rest(text.substr(close + 1));
    std::string state_letter, parent;
    rest >> state_letter >> parent;
    return parent;
}

// A memory field of this process's status in bytes: "VmRSS:" for its resident memory now,
// "VmHWM:" for the peak since the last reset (writing "5" to /proc/self/clear_refs resets it).
inline std::size_t own_memory_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(field.size())) * 1024;
    }
    return 0;
}

// The PSS of this program and all of its descendants, in megabytes.
inline double tree_pss_mb() {
    const std::string self = std::to_string(getpid());
    std::vector<std::string> pids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
                pids.emplace_back(entry->d_name);
        }
        closedir(proc);
    }
    long total_kb = 0;
    for (const auto& pid : pids) {
        for (std::string ancestor = pid; !ancestor.empty() && ancestor != "0" && ancestor != "1";
             ancestor = parent_of(ancestor)) {
            if (ancestor == self) {
                total_kb += process_pss_kb(pid);
                break;
            }
        }
    }
    return static_cast<double>(total_kb) / 1024.0;
}

}  // namespace talvoria::bench
