#pragma once

// Updates of a copy installed from a .deb or .rpm package: how this copy was installed, the package
// record published beside the update manifest, the rule for which package addresses are trusted,
// the version comparison, and handing a downloaded package to the system's package manager behind
// the administrator password prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::package {

enum class InstallKind { AppImage, Deb, Rpm, Other };

// "deb", "rpm", "appimage" or "other".
std::string_view kind_name(InstallKind kind);

// Where updates come from and how they are checked, fixed at start: the build's settings, which
// tests replace through TALVORIA_UPDATE_URL, TALVORIA_UPDATE_PUBKEY, TALVORIA_UPDATE_CA_FILE and
// TALVORIA_INSTALL_KIND.
struct UpdateSource {
    // The update manifest's address; empty when the build has none.
    std::string endpoint;
    // The Base64 text of the minisign public-key file packages are signed with; empty: none.
    std::string public_key;
    // A certificate authority trusted besides the system's (tests only); empty: none.
    std::string extra_ca_file;
    // How this copy was installed, when that is fixed rather than looked up.
    std::optional<InstallKind> install_kind;
    std::string current_version;

    // The build's `endpoint` and `public_key` with the environment's replacements.
    static UpdateSource from_environment(std::string endpoint, std::string public_key,
                                         std::string current_version);
};

// How the running copy was installed: Deb when dpkg owns its executable, Rpm when rpm does,
// AppImage when APPIMAGE names it, else Other.
platform::Task<InstallKind> install_kind(const UpdateSource& source);

// The record "linux.json" beside the update manifest.
struct LinuxRecord {
    std::string version;
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::string> rpm_url;
    std::optional<std::string> rpm_sha256;
};
Result<LinuxRecord> read_record(const platform::Json& value, std::type_identity<LinuxRecord>);

// The answer of `package_update`.
struct PackageOffer {
    std::string kind;
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> notes;
};
void to_json(platform::Json& json, const PackageOffer& offer);

// A newer package for this kind of install.
struct Offer {
    std::string version;
    std::string url;
    // The published digest, when it is 64 hexadecimal digits.
    std::optional<std::string> digest;
    std::string kind;  // "deb" or "rpm"
    // How far the package's address may lead: the record named it, so from a public update
    // server it must stay on public addresses.
    platform::http::Reach reach = platform::http::Reach::AsGiven;
};

// The most bytes a package record, a package and its signature may have.
inline constexpr std::uint64_t k_record_limit = 64 * 1024;
inline constexpr std::uint64_t k_package_limit = 1ull << 30;
inline constexpr std::uint64_t k_signature_limit = 4 * 1024;

// The address of the package record beside the update manifest `endpoint`, if its name allows one.
std::optional<std::string> linux_manifest_url(std::string_view endpoint);

// `address` as it reaches the server (its dot segments resolved), when that is one of this app's
// downloads: https, under the endpoint's base + "/releases/". Nothing otherwise.
std::optional<std::string> trusted_package_address(std::string_view endpoint,
                                                   std::string_view address);

// Whether both parse as semantic versions and `candidate` orders after `current`.
bool version_is_newer(std::string_view candidate, std::string_view current);

// Whether a folder of PATH holds a file of that name.
bool on_path(std::string_view name);

// An HTTP client for update requests: each whole request limited to `seconds`, redirects followed
// only to https addresses.
Result<platform::http::Client> client(const UpdateSource& source, int seconds);

// The newer package the record offers for `kind`, nothing when it offers none, or the sentence
// of what went wrong.
platform::Task<Result<std::optional<Offer>>> newer_package(const UpdateSource& source,
                                                           InstallKind kind);

// The offer `package_update` answers for `kind`.
platform::Task<Result<PackageOffer>> package_offer(const UpdateSource& source, InstallKind kind);

// Installs the package file at `path` through pkexec and the package manager this system has,
// provided the file still has the SHA-256 `digest` (hexadecimal) its download was checked with:
// the check is made as root on a copy only root can write, and that copy is what is installed.
platform::Task<Status> install_package(InstallKind kind, std::filesystem::path path,
                                       std::string digest);

}  // namespace talvoria::package
