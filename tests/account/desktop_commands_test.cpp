#include "account/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "account/app_update.hpp"
#include "platform/crypto.hpp"
#include "support/dispatch_call.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/update_stand_in.hpp"

namespace talvoria::commands::desktop {
namespace {

using json = platform::Json;
using testing::answer_json;
using testing::dispatch_call;

constexpr std::uint64_t k_channel = 7;
constexpr std::string_view k_name = "talvoria_1.3.0_amd64.deb";

// A Debian install of version 1.2.0 whose storage offers 1.3.0, signed with the build's key, and
// whose pkexec records what it was asked to run.
class PackageUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before the two scripts are written into it.
        std::filesystem::create_directories(bin);
        pkexec(0);
        apt_get();
        app.state().emplace<platform::Runtime>(2, 4);
        app.state().emplace<package::UpdateSource>(package::UpdateSource{
            stand_in.endpoint(), key.public_key, stand_in.authority_file().string(),
            package::InstallKind::Deb, "1.2.0"});
        app.state().emplace<PackageDownload>();
        app.state().emplace<app_update::Downloaded>();
        publish(package_bytes);
    }

    // Publishes a package with its record, digest and signature.
    void publish(const std::string& bytes, std::optional<std::string> digest = std::nullopt) {
        const auto file = folder / "published.deb";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the file is signed and read.
        std::ofstream(file, std::ios::binary) << bytes;
        testing::sign_file(key, file, folder / "published.minisig");
        stand_in.serve(fmt::format("/desktop/releases/{}", k_name), bytes);
        stand_in.serve(fmt::format("/desktop/releases/{}.minisig", k_name),
                       read(folder / "published.minisig"));
        // Passing a digest publishes a record that disagrees with the bytes; by default the two
        // match.
        record(digest.value_or(platform::sha256_hex(bytes)));
    }

    // Replaces only the release record; the package and signature being served stay as they are.
    void record(const std::string& digest) {
        stand_in.serve(
            "/desktop/latest/linux.json",
            json({{"version", "1.3.0"}, {"url", stand_in.release_url(k_name)}, {"sha256", digest}})
                .dump());
    }

    // Replaces any script of that name, so a test can change an outcome midway. Owner permissions
    // include execute, without which the script couldn't be started by name.
    void fake(const std::string& name, const std::string& script) {
        const auto file = bin / name;
        std::ofstream(file) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    // Records its arguments, one a line, and fails as the password prompt's outcome `exit_code`
    // would, or with 0 runs what it was handed as the prompt would, only without root.
    void pkexec(int exit_code) {
        // Printing with one format for all arguments puts each on its own line, and the redirect
        // truncates, so the file holds the latest call only.
        const std::string record =
            fmt::format("printf '%s\\n' \"$@\" > '{}'\n", (folder / "arguments").string());
        if (exit_code == 0)
            fake("pkexec", record + "exec \"$@\"\n");
        else
            fake("pkexec", record + fmt::format("echo failed >&2\nexit {}\n", exit_code));
    }

    // The package manager keeps a copy of the file it was asked to install.
    void apt_get() {
        // The empty loop runs over the script's arguments and leaves the final one in its
        // variable, which is the package path to copy.
        fake("apt-get", fmt::format("for last; do :; done\ncp \"$last\" '{}'\n",
                                    (folder / "installed").string()));
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream input(file, std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    json download() {
        return call("linux_update_download", {{"onProgress", {{"__channel", k_channel}}}});
    }

    // The file keeps the name from the end of the release URL.
    std::filesystem::path downloaded() const {
        return folder / "cache" / "update" / std::string(k_name);
    }

    // Members are built in this order, and most of those below take a path or a key from the ones
    // above, so the folder comes first.
    testing::TempFolder folder;
    std::filesystem::path bin = folder / "bin";
    // The scripts' folder leads the search path, so they win over real programs of the same name,
    // while the shell tools they call are still found behind it.
    testing::ScopedVariable path{"PATH", bin.string() + ":/usr/bin:/bin"};
    testing::UpdateStandIn stand_in{folder.path()};
    testing::SigningKey key = testing::make_signing_key(folder.path(), "release");
    std::string package_bytes = std::string(300'000, 'p');
    shell::HeadlessApp app{folder.path()};
};

TEST_F(PackageUpdates, OffersDownloadsChecksAndInstalls) {
    EXPECT_EQ(
        call("package_update"),
        json({{"kind", "deb"},
              {"version", "1.3.0"},
              {"url", stand_in.release_url(k_name)},
              {"notes", "Restart to update installs it; your computer asks for your password."}}));
    // Being offered an update isn't enough: the install refuses until a download has finished.
    EXPECT_EQ(call("linux_update_install"), json({{"error", "Nothing has been downloaded."}}));

    const json answer = download();
    EXPECT_EQ(answer, json({{"done", 300'000}, {"total", 300'000}}));
    // With a known size the messages are thinned to whole percents, 0 to 100, so at most 101
    // arrive, and the last equals the command's own answer.
    const auto progress = app.channel_values(k_channel);
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), 101u);
    EXPECT_EQ(progress.back(), answer);
    EXPECT_EQ(read(downloaded()), package_bytes);

    EXPECT_EQ(call("linux_update_install"), nullptr);
    // The fake apt-get wrote this copy, so equal bytes show that the whole chain from pkexec
    // through the shell handed over the right package.
    EXPECT_EQ(read(folder / "installed"), package_bytes);
    // After the script text, "sh" fills the shell's $0, the digest is $1 and the path $2, and the
    // rest is the package manager's command. That command ends at -y, so the script has to add the
    // file to install itself.
    const std::string handed = read(folder / "arguments");
    EXPECT_TRUE(handed.starts_with("/bin/sh\n-c\n")) << handed;
    EXPECT_TRUE(
        handed.ends_with(fmt::format("\nsh\n{}\n{}\napt-get\ninstall\n-y\n",
                                     platform::sha256_hex(package_bytes), downloaded().string())))
        << handed;

    // The macOS app's commands do not apply here.
    EXPECT_EQ(call("mac_update_download", {{"rid", 3}, {"onProgress", {{"__channel", 9}}}}),
              json({{"error", "Only the macOS app is updated this way."}}));
    EXPECT_EQ(call("mac_update_install"), json({{"error", "Nothing has been downloaded."}}));
}

TEST_F(PackageUpdates, AFailedInstallKeepsTheDownloadForARetry) {
    ASSERT_FALSE(download().contains("error"));
    // In this mode the script prints "failed" to its error output and exits without running the
    // command; that text ends up in the answer below.
    pkexec(1);
    EXPECT_EQ(call("linux_update_install"),
              json({{"error", "The package manager couldn't install the update: failed"}}));
    // No second download happens here, so this install works only if the failure left both the
    // file and the record of it in place.
    pkexec(0);
    EXPECT_EQ(call("linux_update_install"), nullptr);
}

// Another program of the user replaces the checked download before the install: even a package
// the build's key signed is not installed in its place, and the checked bytes still are.
TEST_F(PackageUpdates, ADownloadSwappedAfterItsCheckIsNotInstalled) {
    ASSERT_FALSE(download().contains("error"));
    // Signed with the same key, so a signature check alone would accept it; only the digest
    // remembered from the download tells the two apart.
    const std::string older(200'000, 'o');
    std::ofstream(folder / "older.deb", std::ios::binary) << older;
    testing::sign_file(key, folder / "older.deb", folder / "older.minisig");
    std::filesystem::rename(folder / "older.deb", downloaded());

    EXPECT_EQ(call("linux_update_install"),
              json({{"error",
                     "The downloaded package changed after it was checked; nothing was installed. "
                     "Download the update again."}}));
    // The fake apt-get creates this file, so its absence shows the package manager never got as
    // far as copying a package.
    EXPECT_FALSE(std::filesystem::exists(folder / "installed"));

    // Restoring the bytes at the same path is enough, without a new download: the refusal goes by
    // content and doesn't forget the checked digest.
    std::ofstream(downloaded(), std::ios::binary) << package_bytes;
    EXPECT_EQ(call("linux_update_install"), nullptr);
    EXPECT_EQ(read(folder / "installed"), package_bytes);
}

TEST_F(PackageUpdates, ProgressWithoutASizeReportsEveryPiece) {
    // Serves the same package again without its length, so the total stays null while the count
    // still reaches 300,000.
    stand_in.serve(fmt::format("/desktop/releases/{}", k_name), package_bytes, 200,
                   testing::UpdateStandIn::Length::Missing);
    const json answer = download();
    EXPECT_EQ(answer, json({{"done", 300'000}, {"total", nullptr}}));
    for (const auto& message : app.channel_values(k_channel))
        EXPECT_TRUE(message["total"].is_null()) << message;
}

TEST_F(PackageUpdates, NothingUncheckedIsKept) {
    // A earlier good download, so that each refusal below must also forget it.
    ASSERT_FALSE(download().contains("error"));
    const auto other = testing::make_signing_key(folder.path(), "other");
    const auto signature_path = fmt::format("/desktop/releases/{}.minisig", k_name);
    // Each entry spoils one thing in an otherwise good release: the digest, the presence of the
    // signature, or the key that made it.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { record(platform::sha256_hex(std::string("other bytes"))); },
         "The downloaded package didn't match its checksum; nothing was installed."},
        {[&] { stand_in.serve(signature_path, "gone", 404); },
         "This package has no signature to check it against; download it and install it yourself."},
        {[&] {
             // The bytes are unchanged and still match the published digest, so the refusal can
             // come only from the signature.
             const auto file = folder / "published.deb";
             testing::sign_file(other, file, folder / "other.minisig");
             stand_in.serve(signature_path, read(folder / "other.minisig"));
         },
         "The downloaded package's signature didn't match; nothing was installed."},
    };
    for (const auto& [arrange, sentence] : cases) {
        // Resets the record, package and signature, so that one case's damage, such as the 404,
        // doesn't reach the next.
        publish(package_bytes);
        arrange();
        EXPECT_EQ(download(), json({{"error", sentence}}));
        // The whole update folder must go, not just the file, and the install below must find
        // nothing to use.
        EXPECT_FALSE(std::filesystem::exists(folder / "cache" / "update")) << sentence;
        EXPECT_EQ(call("linux_update_install"), json({{"error", "Nothing has been downloaded."}}));
    }
}

TEST_F(PackageUpdates, RefusesWhatCannotBeDownloadedSafely) {
    // A SHA-256 digest has 64 hex digits; one short counts as having no checksum at all.
    record(std::string(63, 'a'));
    EXPECT_EQ(download(),
              json({{"error",
                     "This package has no checksum to check it against; download it and install it "
                     "yourself."}}));

    // The digest has the right length here, so the missing file name is what stops the download.
    stand_in.serve("/desktop/latest/linux.json", json({{"version", "1.3.0"},
                                                       {"url", stand_in.release_url("")},
                                                       {"sha256", std::string(64, 'a')}})
                                                     .dump());
    EXPECT_EQ(download(), json({{"error", "The package has no file name."}}));

    // Puts back a good record after the two broken ones, so that the download gets as far as the
    // package itself.
    publish(package_bytes);
    stand_in.redirect(fmt::format("/desktop/releases/{}", k_name),
                      "http://127.0.0.1:1/package.deb");
    // Only the start of the sentence is compared, since the reason after it depends on the
    // transfer.
    const auto refused = download()["error"].get<std::string>();
    EXPECT_TRUE(refused.starts_with("The download didn't start: ")) << refused;

    stand_in.serve(fmt::format("/desktop/releases/{}", k_name), "missing", 404);
    EXPECT_EQ(download(), json({{"error", "The download failed (HTTP 404)."}}));

    // This record has no digest either, yet the answer is about the version, so the version is
    // compared before the checksum is looked at.
    stand_in.serve("/desktop/latest/linux.json",
                   json({{"version", "1.2.0"}, {"url", stand_in.release_url(k_name)}}).dump());
    EXPECT_EQ(download(), json({{"error", "This copy is already the newest version."}}));

    // Changes the kind in place while the record still offers the installed version; the answer
    // names the kind, so that is decided first.
    app.state().try_get<package::UpdateSource>()->install_kind = package::InstallKind::AppImage;
    EXPECT_EQ(download(), json({{"error", "This copy wasn't installed from a .deb or .rpm."}}));
    EXPECT_EQ(
        call("package_update"),
        json({{"kind", "appimage"}, {"version", nullptr}, {"url", nullptr}, {"notes", nullptr}}));
}

}  // namespace
}  // namespace talvoria::commands::desktop
