/*
 * Answers questions about processes by reading their stat files under /proc, and polls a condition
 * until it holds or time runs out. Nothing is kept between calls, so an answer describes only the
 * moment it was read. A process whose entry cannot be read counts as gone, just as a zombie does.
 */
#include "support/process_table.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace talvoria::testing {

namespace {

struct Entry {
    char state = 0;
    pid_t group = 0;
};

// Reads "pid (name) state parent group ..."; the name may itself hold spaces and parentheses.
bool read_entry(pid_t process, Entry& entry) {
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    // Only the last ')' surely ends the name: "7 (a) b) S 1 7" leaves " S 1 7", so state S and
    // group 7.
    std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream rest(line.substr(name_end + 1));
    pid_t parent = 0;
    rest >> entry.state >> parent >> entry.group;
    return static_cast<bool>(rest);
}

bool running(const Entry& entry) {
    return entry.state != 'Z' && entry.state != 'X';
}

}  // namespace

std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> members;
    // With an error code, failing to open /proc gives an empty loop instead of an exception.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t process = static_cast<pid_t>(std::stol(name));
        Entry entry;
        if (read_entry(process, entry) && entry.group == group && running(entry)) {
            members.push_back(process);
        }
    }
    return members;
}

bool process_alive(pid_t process) {
    Entry entry;
    return read_entry(process, entry) && running(entry);
}

bool eventually(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        // The clock is read only after the condition has failed, so one that comes true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace talvoria::testing
