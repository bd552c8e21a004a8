#include "account/package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/update_stand_in.hpp"

namespace talvoria::package {
namespace {

using json = platform::Json;

TEST(PackageRecord, ItsAddressSitsBesideTheManifest) {
    // The last part of the address has to be the templated update name or update-linux.json, and
    // it is replaced by linux.json in the same folder. Other names give nothing, and neither does
    // a bare file name, which has no folder to sit in.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://d.test/desktop/latest/update-{{target}}-{{arch}}.json",
         "https://d.test/desktop/latest/linux.json"},
        {"https://d.test/latest/update-linux.json", "https://d.test/latest/linux.json"},
        {"https://d.test/latest/latest.json", std::nullopt},
        {"https://d.test/latest/update-mac.json", std::nullopt},
        {"update-linux.json", std::nullopt},
    };
    for (const auto& [endpoint, expected] : cases)
        EXPECT_EQ(linux_manifest_url(endpoint), expected) << endpoint;
}

TEST(PackageRecord, VersionsOrderAsSemanticVersions) {
    // Each entry is candidate, current and whether the candidate is newer. Numbers compare as
    // numbers, so 1.10.0 beats 1.9.9 and beta.10 beats beta.2. A word outranks a number in a
    // pre-release, and a pre-release comes before its release. Build parts break a tie here. If
    // either side isn't a strict version (a leading "v", a leading zero, two numbers, plain text),
    // the answer is false, so nothing is offered.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"1.2.0", "1.2.0", false},        {"1.2.1-beta.1", "1.2.0", true},
        {"1.2.0-beta.1", "1.2.0", false}, {"v1.3.0", "1.2.0", false},
        {"1.10.0", "1.9.9", true},        {"1.2.0-beta.10", "1.2.0-beta.2", true},
        {"1.2.0-beta", "1.2.0-7", true},  {"1.2.0+build.2", "1.2.0+build.1", true},
        {"01.3.0", "1.2.0", false},       {"1.3", "1.2.0", false},
        {"2.0.0", "garbage", false},
    };
    for (const auto& [candidate, current, newer] : cases)
        EXPECT_EQ(version_is_newer(candidate, current), newer) << candidate << " over " << current;
}

// An address is judged as the server reads it, its dot segments resolved, and that is the
// address the download then asks for.
TEST(PackageRecord, OnlyThisAppsReleasesAreTrusted) {
    // The manifest lies in desktop/latest, so the accepted downloads are those under
    // desktop/releases on the same host.
    const std::string endpoint = "https://d.test/desktop/latest/update-{{target}}-{{arch}}.json";
    // The second value is the address in its resolved form, with the host in lower case. Leaving
    // the folder and coming back is accepted, since only the result counts. Two steps up from
    // desktop/releases lead to /x, which is refused whether the dots are plain, percent-encoded or
    // split by backslashes. The "releasesx" case shows that the folder name must match whole, not
    // as a prefix.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://d.test/desktop/releases/talvoria_1.3.0_amd64.deb",
         "https://d.test/desktop/releases/talvoria_1.3.0_amd64.deb"},
        {"https://D.test/desktop/releases/./1.3/../talvoria.deb",
         "https://d.test/desktop/releases/talvoria.deb"},
        {"http://d.test/desktop/releases/talvoria_1.3.0_amd64.deb", std::nullopt},
        {"https://d.test/desktop/releasesx/talvoria.deb", std::nullopt},
        {"https://evil.test/desktop/releases/talvoria.deb", std::nullopt},
        {"https://d.test/other/releases/talvoria.deb", std::nullopt},
        {"https://d.test/desktop/releases/../../x/talvoria.deb", std::nullopt},
        {"https://d.test/desktop/releases/%2e%2e/%2E%2E/x/talvoria.deb", std::nullopt},
        {"https://d.test/desktop/releases/..\\..\\x/talvoria.deb", std::nullopt},
        {"https://d.test/desktop/releases/../releases/talvoria.deb",
         "https://d.test/desktop/releases/talvoria.deb"},
    };
    for (const auto& [address, trusted] : cases)
        EXPECT_EQ(trusted_package_address(endpoint, address), trusted) << address;
}

class NewerPackage : public ::testing::Test {
protected:
    // Runs the task to its end and folds a failure into an object with "error", so offers and
    // refusals are compared the same way.
    json offer(InstallKind kind) {
        auto answer = testing::run_task(runtime, package_offer(source, kind));
        if (!answer.ok())
            return {{"error", answer.error().message}};
        return json(answer.value());
    }

    void record(const json& value) { stand_in.serve("/desktop/latest/linux.json", value.dump()); }

    testing::TempFolder folder;
    testing::UpdateStandIn stand_in{folder.path()};
    platform::Runtime runtime{1, 2};
    // The last value is the running version, the one a record has to beat.
    UpdateSource source{stand_in.endpoint(), "", stand_in.authority_file().string(), std::nullopt,
                        "1.2.0"};
    std::string deb = stand_in.release_url("talvoria_1.3.0_amd64.deb");
    // Has the 64 hex digits of a SHA-256 but belongs to no real file; the offers here depend on
    // its form.
    std::string digest = std::string(64, 'a');
};

TEST_F(NewerPackage, OffersANewerPackageOfThisKind) {
    // The unknown "extra" key must not spoil the record, so fields can be added to it later.
    record({{"version", "1.3.0"}, {"url", deb}, {"sha256", digest}, {"extra", 1}});
    EXPECT_EQ(
        offer(InstallKind::Deb),
        json({{"kind", "deb"},
              {"version", "1.3.0"},
              {"url", deb},
              {"notes", "Restart to update installs it; your computer asks for your password."}}));
    // The same record points at a .deb file, so for the other package kind it is an error rather
    // than an empty offer.
    EXPECT_EQ(offer(InstallKind::Rpm),
              json({{"error", "The package record has no .rpm download."}}));

    // With 63 digits the digest can't be used. The version is still offered, but the notes change
    // from installing at restart to downloading by hand.
    record({{"version", "1.3.0"}, {"url", deb}, {"sha256", digest.substr(1)}});
    EXPECT_EQ(offer(InstallKind::Deb)["notes"],
              "This copy was installed as a package, so it can't replace itself. Download the new "
              "package and install it.");
    // Equal versions are no update: the kind is still told, the rest is null, and it isn't an
    // error.
    record({{"version", "1.2.0"}, {"url", deb}, {"sha256", digest}});
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"kind", "deb"}, {"version", nullptr}, {"url", nullptr}, {"notes", nullptr}}));

    // An AppImage or another kind of install asks nothing.
    const auto asked = stand_in.requested().size();
    EXPECT_EQ(
        offer(InstallKind::AppImage),
        json({{"kind", "appimage"}, {"version", nullptr}, {"url", nullptr}, {"notes", nullptr}}));
    // An unchanged count proves that the answer came without a request.
    EXPECT_EQ(stand_in.requested().size(), asked);
}

TEST_F(NewerPackage, RefusesWhatItCannotTrustOrRead) {
    // Drops the five letters of "https" and keeps the rest, so the scheme is the one difference
    // from an accepted address.
    const std::string http_deb = "http" + deb.substr(5);
    // The second record has no digest either, yet the address is what gets reported. The third has
    // a key twice, which is refused instead of letting one of the two versions win.
    const std::pair<std::string, std::string> bodies[] = {
        {json({{"version", "1.3.0"}, {"url", http_deb}, {"sha256", digest}}).dump(),
         "The package record did not point at this app's downloads."},
        {json({{"version", "1.3.0"}, {"url", stand_in.url("/elsewhere/x.deb")}}).dump(),
         "The package record did not point at this app's downloads."},
        {R"({"version": "1.3.0", "url": "x", "version": "1.4.0"})",
         "The package record could not be read: duplicate field `version`"},
        {R"({"url": "x"})", "The package record could not be read: missing field `version`"},
    };
    for (const auto& [body, error] : bodies) {
        stand_in.serve("/desktop/latest/linux.json", body);
        EXPECT_EQ(offer(InstallKind::Deb), json({{"error", error}})) << body;
    }

    // A record past its bound is refused, whether its length is declared or not.
    const std::string padded =
        json({{"version", "1.3.0"}, {"url", deb}, {"notes", std::string(100 * 1024, ' ')}}).dump();
    // The notes alone take 102,400 bytes, well past the bound of 65,536. With the length missing,
    // the size can't be known in advance, so the bound has to hold while the body is being read.
    for (auto length :
         {testing::UpdateStandIn::Length::Given, testing::UpdateStandIn::Length::Missing}) {
        stand_in.serve("/desktop/latest/linux.json", padded, 200, length);
        const auto refused = offer(InstallKind::Deb)["error"].get<std::string>();
        EXPECT_TRUE(refused.starts_with("Couldn't check for a new package: ")) << refused;
        EXPECT_NE(refused.find("larger than 65536 bytes"), std::string::npos) << refused;
    }

    // The status is checked before the body, which isn't JSON and would otherwise give a reading
    // error.
    stand_in.serve("/desktop/latest/linux.json", "down", 503);
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"error", "Couldn't check for a new package (HTTP 503)."}}));

    // A redirect may not leave https.
    stand_in.redirect("/desktop/latest/linux.json", "http://127.0.0.1:1/linux.json");
    const auto redirected = offer(InstallKind::Deb)["error"].get<std::string>();
    EXPECT_TRUE(redirected.starts_with("Couldn't check for a new package: ")) << redirected;
    // The message names the scheme, which tells a refused redirect from a connection that merely
    // failed.
    EXPECT_NE(redirected.find("not https"), std::string::npos) << redirected;

    // A valid address whose file name isn't one that a record can be derived from.
    source.endpoint = "https://d.test/latest.json";
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"error", "This build has no Linux package record to check."}}));
    // No endpoint at all has a sentence of its own, apart from an endpoint without a Linux record.
    source.endpoint.clear();
    EXPECT_EQ(offer(InstallKind::Deb), json({{"error", "This build has no updater endpoint."}}));
}

// A bin folder whose pkexec records its arguments and either exits as told, printing the error
// lines given, or runs what it was handed as the password prompt would, only without root. Its
// package manager keeps the arguments and a copy of the file it was asked to install.
class Installer : public ::testing::Test {
protected:
    // Each test starts with the checked bytes on disk and apt-get as the one fake package manager.
    void SetUp() override {
        std::ofstream(package, std::ios::binary) << k_checked;
        manager("apt-get");
    }

    // Writing a name again replaces its script, which is how a test changes pkexec's behaviour
    // midway. The file needs the execute permission to be found and run as a program.
    void fake(const std::string& name, const std::string& script) {
        const auto file = bin / name;
        std::ofstream(file) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    void record_arguments(std::string& script) {
        // Ends each argument with a zero byte, which no argument can contain, so spaces and line
        // breaks in them survive. The file is overwritten on each run, so it holds the latest
        // call.
        script += fmt::format("printf '%s\\0' \"$@\" > '{}'\n", (folder / "arguments").string());
    }

    void pkexec(int exit_code, const std::string& errors = {}) {
        std::string script;
        record_arguments(script);
        // The error text becomes printf's format inside single quotes: a backslash and n turn into
        // a line break, and the text must hold no quote or percent sign.
        script += fmt::format("printf '{}' >&2\nexit {}\n", errors, exit_code);
        fake("pkexec", script);
    }

    // `meanwhile` runs while the password prompt would be up, as another program of the user.
    void pkexec_running(const std::string& meanwhile = {}) {
        std::string script;
        record_arguments(script);
        // exec replaces the script with the command it was handed, so that command's exit code is
        // what the installer sees as pkexec's.
        script += meanwhile + "\nexec \"$@\"\n";
        fake("pkexec", script);
    }

    void manager(const std::string& name) {
        // Writes its arguments one to a line. The empty loop leaves the last argument in "last",
        // which is the file to install, and that file is copied so the test can compare its bytes.
        fake(name, fmt::format("printf '%s\\n' \"$@\" > '{0}/handed'\n"
                               "for last; do :; done\ncp \"$last\" '{0}/installed'\n",
                               folder.path().string()));
    }

    // The digest is by default that of the checked bytes, not of whatever the file holds now; the
    // tests that swap the file rest on this difference. An empty answer means success.
    std::string install(InstallKind kind, std::string digest = platform::sha256_hex(k_checked)) {
        auto done = testing::run_task(runtime, install_package(kind, package, std::move(digest)));
        return done.ok() ? "" : done.error().message;
    }

    // A file that can't be opened reads as an empty text.
    std::string read(const std::filesystem::path& file) {
        std::ifstream input(file, std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    // What pkexec was handed, one entry per argument.
    std::vector<std::string> arguments() {
        std::vector<std::string> split;
        const std::string text = read(folder / "arguments");
        std::size_t from = 0;
        // Takes the text up to each zero byte, so an empty argument keeps its place and nothing is
        // added after the last one.
        for (std::size_t end; (end = text.find('\0', from)) != std::string::npos; from = end + 1)
            split.push_back(text.substr(from, end - from));
        return split;
    }

    // The arguments after the shell's and its script's: the script's name, the digest, the file
    // and the package manager's command line.
    std::vector<std::string> handed() {
        auto all = arguments();
        EXPECT_GE(all.size(), 4u);
        // Returns early because stepping three entries into a shorter list would be out of range.
        if (all.size() < 4)
            return all;
        EXPECT_EQ(all[0], "/bin/sh");
        EXPECT_EQ(all[1], "-c");
        // Skips the shell, its -c and the script text. The next argument, "sh", is what the shell
        // takes as the script's own name; the digest and the rest follow it.
        return std::vector<std::string>(all.begin() + 3, all.end());
    }

    static constexpr std::string_view k_checked = "the package that was checked\n";
    const std::string changed =
        "The downloaded package changed after it was checked; nothing was installed. Download the "
        "update again.";
    testing::TempFolder folder;
    // Creates the folder while the members are being initialised, so it exists before PATH names
    // it and before set-up writes into it.
    std::filesystem::path bin = [this] {
        std::filesystem::create_directories(folder / "bin");
        return folder / "bin";
    }();
    std::filesystem::path package = folder / "talvoria.deb";
    // The fakes come first and win over real programs of the same name, while the system folders
    // still supply tools such as cp, ln and rm.
    testing::ScopedVariable path{"PATH", bin.string() + ":/usr/bin:/bin"};
    platform::Runtime runtime{1, 2};
};

TEST_F(Installer, RunsThePackageManagerBehindThePasswordPrompt) {
    // pkexec uses 126 for a dismissed prompt and 127 for a missing authorisation, so those two get
    // sentences of their own. Any other failure quotes the last line of the error output that
    // isn't blank: after "Reading lists" and before the empty lines, that is "E: dependency
    // problems".
    const std::tuple<int, std::string, std::string> cases[] = {
        {0, "", ""},
        {126, "", "The password prompt was closed, so nothing was installed."},
        {127, "",
         "Installing wasn't allowed (no password prompt is running, or this account can't install "
         "software). Download the package and install it yourself."},
        {100, "Reading lists\\nE: dependency problems\\n\\n  \\n",
         "The package manager couldn't install the update: E: dependency problems"},
    };
    for (const auto& [code, errors, sentence] : cases) {
        pkexec(code, errors);
        EXPECT_EQ(install(InstallKind::Deb), sentence) << code;
    }
    // Reads what the last of the runs recorded. The digest and the path travel as separate
    // arguments instead of being pasted into the script's text.
    EXPECT_EQ(handed(), (std::vector<std::string>{"sh", platform::sha256_hex(k_checked),
                                                  package.string(), "apt-get", "install", "-y"}));
}

TEST_F(Installer, NeedsAPackageManagerAndAPasswordPrompt) {
    // Without the system folders a real package manager or pkexec on the machine can't be found.
    // The fakes still work, as they name /bin/sh in full and use the shell's built-in printf.
    testing::ScopedVariable only_bin{"PATH", bin.string()};
    std::filesystem::remove(bin / "apt-get");
    // The prompt is present, so the missing package manager is the only thing left to complain
    // about.
    pkexec(0);
    EXPECT_EQ(install(InstallKind::Rpm),
              "No package manager was found to install the update with.");
    EXPECT_EQ(install(InstallKind::AppImage),
              "No package manager was found to install the update with.");
    // Its script isn't reached, as this pkexec exits before running anything; it just has to be
    // found.
    fake("rpm", "exit 0\n");
    EXPECT_EQ(install(InstallKind::Rpm), "");
    // rpm is used directly here, with -U and no "install" word, unlike apt-get.
    EXPECT_EQ(handed(), (std::vector<std::string>{"sh", platform::sha256_hex(k_checked),
                                                  package.string(), "rpm", "-U"}));

    // The package manager is still there, so this sentence can come from the missing prompt alone.
    std::filesystem::remove(bin / "pkexec");
    EXPECT_EQ(install(InstallKind::Rpm),
              "This computer has no password prompt for installing (pkexec). Download the package "
              "and install it yourself.");
}

// The file lies where the user's other programs can write. Whatever they do to it before the
// install or while the password prompt is up, only the bytes that were checked are installed.
TEST_F(Installer, InstallsOnlyTheBytesThatWereChecked) {
    pkexec_running();
    std::string capitals = platform::sha256_hex(k_checked);
    // A digest in capital letters must match as well, since a record may be written either way.
    std::ranges::transform(capitals, capitals.begin(), [](char c) {
        return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    EXPECT_EQ(install(InstallKind::Deb, capitals), "");
    EXPECT_EQ(read(folder / "installed"), k_checked);
    // The package manager was handed a copy of the file, in a folder that is gone afterwards.
    const std::filesystem::path copy = platform::trim_ascii_space(
        read(folder / "handed").substr(std::string_view("install\n-y\n").size()));
    // Another path proves that the package manager doesn't read the file that other programs can
    // still change.
    EXPECT_NE(copy, package);
    // The name is kept, so the extension the package manager sees stays the same.
    EXPECT_EQ(copy.filename(), package.filename());
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));

    std::ofstream(folder / "elsewhere.deb") << "another package\n";
    const std::string quoted = "'" + package.string() + "'";
    // Shell commands that alter the package file. The link to the same bytes is refused too,
    // though its contents match: a link can be pointed elsewhere at any moment, so the file itself
    // must be a plain one.
    const std::pair<std::string, std::string> swaps[] = {
        {"other bytes", "printf 'another package\\n' > " + quoted},
        {"one byte more", "printf x >> " + quoted},
        {"a link",
         fmt::format("rm {0}; ln -s '{1}' {0}", quoted, (folder / "elsewhere.deb").string())},
        {"a link to the same bytes", fmt::format("cp {0} '{1}'; rm {0}; ln -s '{1}' {0}", quoted,
                                                 (folder / "same.deb").string())},
        {"a folder", fmt::format("rm {0}; mkdir {0}", quoted)},
        {"nothing", "rm " + quoted},
    };
    for (const auto& [name, swap] : swaps) {
        SCOPED_TRACE(name);
        std::filesystem::remove(folder / "installed");
        // The swap before may have left a folder or a link. Removing it first matters for a link,
        // since writing through it would change its target instead of making a new file.
        std::filesystem::remove_all(package);
        std::ofstream(package, std::ios::binary) << k_checked;

        // While the password prompt is up.
        pkexec_running(swap);
        EXPECT_EQ(install(InstallKind::Deb), changed);
        // The sentence alone wouldn't prove it; the missing copy shows that the package manager
        // never ran to its end.
        EXPECT_FALSE(std::filesystem::exists(folder / "installed"));

        // Between the check and the install.
        std::filesystem::remove_all(package);
        std::ofstream(package, std::ios::binary) << k_checked;
        // This pkexec changes nothing by itself, so the refusal has to come from the change made
        // before the install.
        pkexec_running();
        // A swap that failed would leave the checked bytes in place, and the test would no longer
        // test anything, so it stops here.
        ASSERT_EQ(std::system(swap.c_str()), 0);
        EXPECT_EQ(install(InstallKind::Deb), changed);
        EXPECT_FALSE(std::filesystem::exists(folder / "installed"));
    }
}

}  // namespace
}  // namespace talvoria::package
