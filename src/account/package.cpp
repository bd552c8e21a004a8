/*
 * Finds out how this copy was installed on Linux, looks for a newer package and installs a
 * downloaded one. package_offer is the entry for the check: it asks newer_package, which derives
 * the record's address from the updater endpoint, fetches and parses the record, checks the
 * download address and compares versions. install_package is a separate later step that takes a
 * file and the digest it must have, and hands both to a script run as root through pkexec.
 * UpdateSource carries the settings that the checking steps share, with environment variables
 * taking precedence over the built-in values.
 */
#include "account/package.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"

namespace talvoria::package {

namespace {

constexpr std::string_view k_user_agent = "Talvoria (desktop assistant)";
constexpr std::string_view k_no_record = "This build has no Linux package record to check.";
constexpr std::string_view k_not_ours = "The package record did not point at this app's downloads.";
// package_offer picks between these two notes by whether the offer has a usable digest.
constexpr std::string_view k_notes_with_digest =
    "Restart to update installs it; your computer asks for your password.";
constexpr std::string_view k_notes_without_digest =
    "This copy was installed as a package, so it can't replace itself. Download the new package "
    "and install it.";

// The match is exact and in lower case. An unknown name gives nothing and not Other, so
// from_environment can warn about it and install_kind still looks for the real kind.
std::optional<InstallKind> kind_from_name(std::string_view name) {
    if (name == "deb")
        return InstallKind::Deb;
    if (name == "rpm")
        return InstallKind::Rpm;
    if (name == "appimage")
        return InstallKind::AppImage;
    if (name == "other")
        return InstallKind::Other;
    return std::nullopt;
}

// An unset variable and one set to an empty text look the same to the callers, and both mean "no
// override".
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Whether `program` with `arguments` starts and exits with status 0.
platform::Task<bool> succeeds(std::vector<std::string> argv) {
    platform::Command command{
        .argv = std::move(argv), .output = platform::Stdio::Null, .errors = platform::Stdio::Null};
    // A program that is not installed fails to start, which counts as a "no". That lets
    // install_kind ask dpkg-query on a system that has only rpm.
    auto started = platform::spawn(command, platform::ProcessGroup::Inherit);
    if (!started.ok())
        co_return false;
    auto process = std::move(started).value();
    const auto status = co_await process.wait();
    co_return status.success();
}

// The parts of `text` between each `separator` (one empty part for an empty text).
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The parts are views into text, so they are valid only as long as the caller's text is.
    // Neighbouring separators give an empty part: "1..2" split at '.' becomes "1", "" and "2".
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Capitals are accepted here because
// install_package lowers the digest before it is compared.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// ---- semantic versions --------------------------------------------------------------------------

struct Version {
    std::array<std::uint64_t, 3> core{};
    // Identifiers stay as text, so a numeric one of any length can be compared without
    // overflowing; just the three core numbers are converted.
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

bool is_numeric(std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// At most 19 digits are accepted, because the largest such number, 9999999999999999999, still fits
// in 64 bits, while 20 digits might not. "0" is a number here, but "01" is refused.
std::optional<std::uint64_t> read_number(std::string_view part) {
    if (!is_numeric(part) || (part.size() > 1 && part.front() == '0') || part.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view text,
                                                         bool numbers_plain) {
    std::vector<std::string> parts;
    // Splitting an empty text gives one empty part, which is no identifier, so "1.0.0-" and
    // "1.0.0+" are refused just like "1.0.0-rc..1".
    for (auto part : split(text, '.')) {
        if (!is_identifier(part))
            return std::nullopt;
        // A numeric pre-release identifier has no leading zero; build metadata allows one.
        if (numbers_plain && is_numeric(part) && part.size() > 1 && part.front() == '0')
            return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// Reads a version strictly: three plain numbers, then an optional pre-release and optional build
// metadata. "1.2" and "v1.2.3" give nothing.
std::optional<Version> parse_version(std::string_view text) {
    Version version;
    // The build metadata has to be cut off first because it may contain a dash: in "1.2.3+a-b" the
    // dash does not start a pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = read_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash ends the core, and later ones belong to the pre-release: "1.0.0-rc-1" has the
    // single identifier "rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = read_identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = read_number(core[i]);
        if (!number)
            return std::nullopt;
        version.core[i] = *number;
    }
    return version;
}

// Numeric identifiers order by value and before alphanumeric ones, which order as text.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros the longer number is the larger one, and numbers of equal length
        // order as text, so 9 comes before 10 without any conversion. For "000" the search finds
        // nothing and min keeps the start at the end of the text, leaving no digits, which is
        // below any other value.
        auto a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
        auto b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
        if (a_digits.size() != b_digits.size())
            return a_digits.size() < b_digits.size() ? -1 : 1;
        if (int order = a_digits.compare(b_digits); order != 0)
            return order < 0 ? -1 : 1;
        // Equal values can differ in length only through leading zeros, which read_identifiers
        // lets through in build metadata alone; the shorter spelling orders first, "1" before
        // "01".
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    if (a_numeric != b_numeric)
        return a_numeric ? -1 : 1;
    int order = a.compare(b);
    return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (int order = compare_identifier(a[i], b[i]); order != 0)
            return order;
    }
    // When all shared positions are equal, the longer list is the later one: "rc" orders before
    // "rc.1". Two empty lists are equal.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_versions(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (a.core[i] != b.core[i])
            return a.core[i] < b.core[i] ? -1 : 1;
    }
    // A pre-release orders before its release.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? 1 : -1;
    if (int order = compare_identifiers(a.pre, b.pre); order != 0)
        return order;
    // Build metadata settles what is still a tie, so "1.2.0+2" counts as newer than "1.2.0+1", and
    // "1.2.0+1" as newer than "1.2.0".
    return compare_identifiers(a.build, b.build);
}

// The last line of `text` that is not blank, trimmed.
std::string last_line(std::string_view text) {
    // Stays empty when there is no line with text, and the caller's message then ends after its
    // colon.
    std::string_view last;
    for (auto line : split(text, '\n')) {
        auto trimmed = platform::trim_white_space(line);
        if (!trimmed.empty())
            last = trimmed;
    }
    return std::string(last);
}

}  // namespace

std::string_view kind_name(InstallKind kind) {
    switch (kind) {
        case InstallKind::Deb:
            return "deb";
        case InstallKind::Rpm:
            return "rpm";
        case InstallKind::AppImage:
            return "appimage";
        case InstallKind::Other:
            break;
    }
    return "other";
}

// Starts from the values handed in and lets each environment variable that is not empty replace
// its own. Since the version has no variable, the comparison uses the one the caller gave.
UpdateSource UpdateSource::from_environment(std::string endpoint, std::string public_key,
                                            std::string current_version) {
    UpdateSource source{
        std::move(endpoint), std::move(public_key), {}, std::nullopt, std::move(current_version)};
    if (auto url = environment_value("TALVORIA_UPDATE_URL"); !url.empty())
        source.endpoint = std::move(url);
    if (auto key = environment_value("TALVORIA_UPDATE_PUBKEY"); !key.empty())
        source.public_key = std::move(key);
    source.extra_ca_file = environment_value("TALVORIA_UPDATE_CA_FILE");
    if (auto kind = environment_value("TALVORIA_INSTALL_KIND"); !kind.empty()) {
        // An unknown name leaves this empty, so after the warning install_kind detects the kind as
        // if the variable had not been set.
        source.install_kind = kind_from_name(kind);
        if (!source.install_kind)
            spdlog::warn("update: TALVORIA_INSTALL_KIND {:?} is not deb, rpm, appimage or other",
                         kind);
    }
    return source;
}

// Answers from the override when there is one; otherwise it asks the package databases which of
// them owns the running program, and then looks for the AppImage variable. The first "yes"
// decides, and a copy that nobody claims is Other.
platform::Task<InstallKind> install_kind(const UpdateSource& source) {
    if (source.install_kind)
        co_return *source.install_kind;
    std::error_code error;
    // On Linux this link leads to the program file of the running process, so the question is
    // about this very copy and not about another of the same name on PATH.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        co_return InstallKind::Other;
    std::vector<std::string> dpkg{"dpkg-query", "-S", executable.string()};
    auto asking_dpkg = succeeds(std::move(dpkg));
    if (co_await std::move(asking_dpkg))
        co_return InstallKind::Deb;
    std::vector<std::string> rpm{"rpm", "-qf", executable.string()};
    auto asking_rpm = succeeds(std::move(rpm));
    if (co_await std::move(asking_rpm))
        co_return InstallKind::Rpm;
    const auto appimage = environment_value("APPIMAGE");
    // The AppImage runtime sets APPIMAGE to the path of the image file. Passing error keeps an
    // unreadable path from throwing; it simply does not count.
    if (!appimage.empty() && std::filesystem::is_regular_file(appimage, error))
        co_return InstallKind::AppImage;
    co_return InstallKind::Other;
}

Result<LinuxRecord> read_record(const platform::Json& value, std::type_identity<LinuxRecord>) {
    const auto fields = TRY(platform::JsonFields::of(value, "LinuxRecord"));
    // The values are placed by position, and a braced list is evaluated from left to right, so the
    // first field that fails is the one reported. A change to the order here must match the
    // record's members.
    return LinuxRecord{
        TRY(fields.required<std::string>("version")), TRY(fields.required<std::string>("url")),
        TRY(fields.optional<std::string>("sha256")), TRY(fields.optional<std::string>("rpmUrl")),
        TRY(fields.optional<std::string>("rpmSha256"))};
}

void to_json(platform::Json& json, const PackageOffer& offer) {
    json = platform::Json::object();
    json["kind"] = offer.kind;
    json["version"] = offer.version;
    json["url"] = offer.url;
    json["notes"] = offer.notes;
}

// Replaces the endpoint's file name: "base/latest/update-{{target}}.json" becomes
// "base/latest/linux.json". A name of another form, or one for a different system such as
// "update-windows.json", gives nothing, and newer_package then reports that there is no record.
std::optional<std::string> linux_manifest_url(std::string_view endpoint) {
    const auto slash = endpoint.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto name = endpoint.substr(slash + 1);
    const bool named = name.size() >= 7 && name.starts_with("update-") && name.ends_with(".json") &&
                       (name.find("{{target}}") != std::string_view::npos ||
                        name.find("linux") != std::string_view::npos);
    if (!named)
        return std::nullopt;
    return fmt::format("{}/linux.json", endpoint.substr(0, slash));
}

std::optional<std::string> trusted_package_address(std::string_view endpoint,
                                                   std::string_view address) {
    // What comes before the last "/latest/" is the base that downloads must share. Without that
    // part the base is empty and the required beginning is "/releases/", which no https address
    // has, so every address is refused.
    const auto latest = endpoint.rfind("/latest/");
    const auto base =
        latest == std::string_view::npos ? std::string_view() : endpoint.substr(0, latest);
    // The address is judged as the server will read it: "/releases/../../x" is "/x" there.
    auto parsed = platform::parse_web_url(address);
    if (!parsed.ok())
        return std::nullopt;
    // The resolved form is both checked and returned, so the address that is later fetched is the
    // one that was judged.
    std::string resolved = parsed->href();
    // The https check stands on its own because the base comes from the endpoint, which may have
    // another scheme. The slash after "releases" keeps out a neighbour such as
    // "base/releases-old/".
    if (!resolved.starts_with("https://") ||
        !resolved.starts_with(fmt::format("{}/releases/", base)))
        return std::nullopt;
    return resolved;
}

// False when either version cannot be parsed, so an odd version in the record leads to no offer
// and not to an error.
bool version_is_newer(std::string_view candidate, std::string_view current) {
    auto offered = parse_version(candidate);
    auto running = parse_version(current);
    return offered && running && compare_versions(*offered, *running) > 0;
}

bool on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty())
        return false;
    // The call with error does not throw, so a PATH folder that is missing or unreadable is passed
    // over.
    for (auto folder : split(path, ':')) {
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::path(folder) / name, error))
            return true;
    }
    return false;
}

Result<platform::http::Client> client(const UpdateSource& source, int seconds) {
    platform::http::ClientOptions options;
    // The limit covers the whole exchange and not each step of it.
    options.total_timeout = std::chrono::seconds(seconds);
    options.user_agent = std::string(k_user_agent);
    options.extra_ca_file = source.extra_ca_file;
    // A redirect may not leave https: the trust rule holds for every hop, not only the first.
    options.redirects = platform::http::RedirectPolicy::follow(
        [](std::string_view next) -> Result<std::vector<platform::http::Pin>> {
            if (!next.starts_with("https://"))
                return fail("a redirect to an address that is not https was refused");
            return std::vector<platform::http::Pin>();
        });
    return platform::http::Client::create(std::move(options));
}

// Has three outcomes: an error when the check itself failed, an empty optional when the record has
// nothing newer, and an offer otherwise.
platform::Task<Result<std::optional<Offer>>> newer_package(const UpdateSource& source,
                                                           InstallKind kind) {
    const auto address = linux_manifest_url(source.endpoint);
    if (!address)
        co_return Error(std::string(k_no_record));
    auto http = CO_TRY(client(source, 30));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    platform::http::Request request;
    request.url = *address;
    // Bounds how much of the answer is taken in, since a package record is small.
    request.max_body = k_record_limit;
    auto fetching = platform::http::send_async(runtime, std::move(http), std::move(request));
    auto fetched = co_await std::move(fetching);
    if (!fetched.ok())
        co_return fail("Couldn't check for a new package: {}", fetched.error().describe());
    const auto& response = fetched.value();
    if (response.status < 200 || response.status > 299)
        co_return fail("Couldn't check for a new package (HTTP {}).", response.status);
    auto parsed = platform::parse_strict(response.body);
    if (!parsed.ok())
        co_return fail("The package record could not be read: {}", parsed.error().message);
    auto record = platform::read_json<LinuxRecord>(parsed.value());
    if (!record.ok())
        co_return fail("The package record could not be read: {}", record.error().message);

    std::string url;
    std::optional<std::string> digest;
    std::string name;
    // Any kind but Rpm takes the record's main download, which is the .deb; package_offer calls
    // this for Deb and Rpm alone, so the other kinds do not end up here from there.
    if (kind == InstallKind::Rpm) {
        if (!record->rpm_url)
            co_return Error(std::string("The package record has no .rpm download."));
        url = *record->rpm_url;
        digest = record->rpm_sha256;
        name = "rpm";
    } else {
        url = record->url;
        digest = record->sha256;
        name = "deb";
    }
    // The address is checked before the version, so a record that points elsewhere is reported
    // even when it has nothing newer.
    auto trusted = trusted_package_address(source.endpoint, url);
    if (!trusted)
        co_return Error(std::string(k_not_ours));
    url = std::move(*trusted);
    if (!version_is_newer(record->version, source.current_version))
        co_return std::optional<Offer>();
    // A digest of the wrong form is treated as a missing one: the offer still stands, but
    // package_offer then tells the user to download and install the package by hand.
    if (digest && !is_hex_digest(*digest))
        digest.reset();
    co_return std::optional<Offer>(Offer{record->version, std::move(url), std::move(digest), name,
                                         platform::http::reach_of_links(response)});
}

platform::Task<Result<PackageOffer>> package_offer(const UpdateSource& source, InstallKind kind) {
    // Other kinds get an answer with just their kind and no request is made. A Deb or Rpm copy
    // that is up to date gets the same form, so an empty version means that there is nothing to
    // offer.
    if (kind != InstallKind::Deb && kind != InstallKind::Rpm)
        co_return PackageOffer{std::string(kind_name(kind)), {}, {}, {}};
    if (source.endpoint.empty())
        co_return Error(std::string("This build has no updater endpoint."));
    auto checking = newer_package(source, kind);
    auto checked = co_await std::move(checking);
    auto offer = CO_TRY(std::move(checked));
    if (!offer)
        co_return PackageOffer{std::string(kind_name(kind)), {}, {}, {}};
    const auto notes = offer->digest ? k_notes_with_digest : k_notes_without_digest;
    co_return PackageOffer{offer->kind, offer->version, offer->url, std::string(notes)};
}

namespace {

// Run by pkexec as root with the expected digest, the package's path and the package manager's
// command line. The downloaded file lies where the user's other programs can write, so root
// copies it into a folder of its own that nothing else may write (a link is copied as a link and
// refused, so root never reads where it points), checks the copy against the digest the download
// checked, and installs only that copy. Its own refusal exits with k_changed_status, which no
// package manager here uses for one package and pkexec never gives.
constexpr std::string_view k_install_script = R"sh(set -u
expected=$1
package=$2
shift 2
folder=$(mktemp -d) || exit 1
trap 'rm -rf "$folder"' EXIT
copy=$folder/${package##*/}
if ! cp -P -- "$package" "$copy" 2>/dev/null || [ -L "$copy" ] || [ ! -f "$copy" ] ||
    [ "$(sha256sum < "$copy" | cut -c 1-64)" != "$expected" ]; then
  echo "the package changed after it was checked" >&2
  exit 120
fi
"$@" "$copy"
)sh";
// Must stay equal to the exit status written in the script above; otherwise a refused copy would
// be reported as a failure of the package manager.
constexpr int k_changed_status = 120;

}  // namespace

// Picks a package manager, puts the root script in front of its command and turns the exit status
// into a message for the page. The path and the digest are taken by value, so they last for as
// long as the coroutine does.
platform::Task<Status> install_package(InstallKind kind, std::filesystem::path path,
                                       std::string digest) {
    struct Installer {
        InstallKind kind;
        std::vector<std::string> command;
    };
    // The order is the preference, as the first entry of the right kind found on PATH is used.
    // apt-get comes before dpkg, and dnf and zypper before rpm, because they can also fetch
    // missing dependencies, which dpkg and rpm do not.
    static const std::vector<Installer> installers{
        {InstallKind::Deb, {"apt-get", "install", "-y"}},
        {InstallKind::Deb, {"dpkg", "-i"}},
        {InstallKind::Rpm, {"dnf", "install", "-y"}},
        {InstallKind::Rpm, {"zypper", "--non-interactive", "install", "--allow-unsigned-rpm"}},
        {InstallKind::Rpm, {"rpm", "-U"}},
    };
    std::vector<std::string> argv;
    for (const auto& installer : installers) {
        if (installer.kind == kind && on_path(installer.command.front())) {
            argv = installer.command;
            break;
        }
    }
    // Also the outcome for AppImage and Other, which have no entry in the table.
    if (argv.empty())
        co_return fail("No package manager was found to install the update with.");
    if (!on_path("pkexec")) {
        co_return fail(
            "This computer has no password prompt for installing (pkexec). Download the package "
            "and install it yourself.");
    }
    // "sh" is the script's name in the shell's own messages.
    std::vector<std::string> leading{"pkexec", "/bin/sh", "-c", std::string(k_install_script),
                                     "sh"};
    // sha256sum prints lower-case digits and the script compares the digests as text, so one with
    // capitals would never match.
    leading.push_back(platform::lower_case(digest));
    leading.push_back(path.native());
    // With apt-get the whole line is: pkexec /bin/sh -c, the script, "sh", the digest, the path,
    // apt-get install -y. The shell takes "sh" as $0, the digest as $1 and the path as $2; after
    // the script's shift the rest is the manager's command, to which it adds its own copy of the
    // package.
    argv.insert(argv.begin(), leading.begin(), leading.end());

    // Only the error stream is kept: its last line says why an install failed.
    platform::Command command{
        .argv = std::move(argv), .output = platform::Stdio::Null, .errors = platform::Stdio::Pipe};
    auto started = platform::spawn(command, platform::ProcessGroup::Inherit);
    if (!started.ok()) {
        co_return fail("The installer didn't start: {}",
                       platform::start_failure_reason(started.error().message));
    }
    auto process = std::move(started).value();
    auto errors = process.take_errors();
    // The errors are read to their end before the wait. In the other order an installer that
    // writes more than the pipe holds would block on it, and the wait would not finish.
    auto reading = errors->read_to_end();
    auto complained = co_await std::move(reading);
    const auto status = co_await process.wait();
    if (status.success())
        co_return ok();
    // pkexec exits with 126 when the user dismisses the prompt and with 127 when permission is not
    // given or could not be asked for. The signal is checked as well, so that a killed process is
    // not mistaken for one of these.
    if (status.signal == 0 && status.code == 126)
        co_return fail("The password prompt was closed, so nothing was installed.");
    if (status.signal == 0 && status.code == 127) {
        co_return fail(
            "Installing wasn't allowed (no password prompt is running, or this account can't "
            "install software). Download the package and install it yourself.");
    }
    if (status.signal == 0 && status.code == k_changed_status) {
        co_return fail(
            "The downloaded package changed after it was checked; nothing was installed. Download "
            "the update again.");
    }
    // Package managers tend to print progress and warnings before the actual reason, so the last
    // line with text is shown. If the error stream could not be read, the message goes out without
    // a reason.
    const auto last = complained.ok() ? last_line(complained.value()) : std::string();
    co_return fail("The package manager couldn't install the update: {}", last);
}

}  // namespace talvoria::package
