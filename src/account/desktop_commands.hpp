#pragma once

// The update commands of the page: the package offer, the package download and its install on a
// Linux package install, and the macOS app's two commands, which do not apply here.

#include <filesystem>
#include <optional>
#include <string>

#include "account/package.hpp"
#include "commands/registry.hpp"
#include "platform/async.hpp"
#include "platform/guarded.hpp"

namespace talvoria::commands::desktop {

// A downloaded package whose digest and signature matched, kept for the install and its retries.
struct KeptPackage {
    std::filesystem::path file;
    package::InstallKind kind = package::InstallKind::Other;
    // The SHA-256 digest (lower-case hexadecimal) of the bytes that were checked; the install
    // refuses a file that no longer has it.
    std::string digest;
};

class PackageDownload {
public:
    // One download at a time: two at once would write the same file under each other.
    platform::AsyncMutex one_at_a_time;
    platform::Guarded<std::optional<KeptPackage>> kept{std::nullopt,
                                                       "poisoned lock: another task failed inside"};
};

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::desktop
