#include "account/package.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "platform/runtime.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/update_stand_in.hpp"

namespace talvoria::package {
namespace {

using json = platform::Json;

TEST(PackageRecord, ItsAddressSitsBesideTheManifest) {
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

TEST(PackageRecord, OnlyThisAppsReleasesAreTrusted) {
    const std::string endpoint = "https://d.test/desktop/latest/update-{{target}}-{{arch}}.json";
    const std::pair<std::string, bool> cases[] = {
        {"https://d.test/desktop/releases/talvoria_1.3.0_amd64.deb", true},
        {"http://d.test/desktop/releases/talvoria_1.3.0_amd64.deb", false},
        {"https://d.test/desktop/releasesx/talvoria.deb", false},
        {"https://evil.test/desktop/releases/talvoria.deb", false},
        {"https://d.test/other/releases/talvoria.deb", false},
    };
    for (const auto& [address, trusted] : cases)
        EXPECT_EQ(trusted_package_address(endpoint, address), trusted) << address;
}

class NewerPackage : public ::testing::Test {
protected:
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
    UpdateSource source{stand_in.endpoint(), "", stand_in.authority_file().string(), std::nullopt,
                        "1.2.0"};
    std::string deb = stand_in.release_url("talvoria_1.3.0_amd64.deb");
    std::string digest = std::string(64, 'a');
};

TEST_F(NewerPackage, OffersANewerPackageOfThisKind) {
    record({{"version", "1.3.0"}, {"url", deb}, {"sha256", digest}, {"extra", 1}});
    EXPECT_EQ(
        offer(InstallKind::Deb),
        json({{"kind", "deb"},
              {"version", "1.3.0"},
              {"url", deb},
              {"notes", "Restart to update installs it; your computer asks for your password."}}));
    EXPECT_EQ(offer(InstallKind::Rpm),
              json({{"error", "The package record has no .rpm download."}}));

    record({{"version", "1.3.0"}, {"url", deb}, {"sha256", digest.substr(1)}});
    EXPECT_EQ(offer(InstallKind::Deb)["notes"],
              "This copy was installed as a package, so it can't replace itself. Download the new "
              "package and install it.");
    record({{"version", "1.2.0"}, {"url", deb}, {"sha256", digest}});
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"kind", "deb"}, {"version", nullptr}, {"url", nullptr}, {"notes", nullptr}}));

    // An AppImage or another kind of install asks nothing.
    const auto asked = stand_in.requested().size();
    EXPECT_EQ(
        offer(InstallKind::AppImage),
        json({{"kind", "appimage"}, {"version", nullptr}, {"url", nullptr}, {"notes", nullptr}}));
    EXPECT_EQ(stand_in.requested().size(), asked);
}

TEST_F(NewerPackage, RefusesWhatItCannotTrustOrRead) {
    const std::string http_deb = "http" + deb.substr(5);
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

    stand_in.serve("/desktop/latest/linux.json", "down", 503);
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"error", "Couldn't check for a new package (HTTP 503)."}}));

    // A redirect may not leave https.
    stand_in.redirect("/desktop/latest/linux.json", "http://127.0.0.1:1/linux.json");
    const auto redirected = offer(InstallKind::Deb)["error"].get<std::string>();
    EXPECT_TRUE(redirected.starts_with("Couldn't check for a new package: ")) << redirected;
    EXPECT_NE(redirected.find("not https"), std::string::npos) << redirected;

    source.endpoint = "https://d.test/latest.json";
    EXPECT_EQ(offer(InstallKind::Deb),
              json({{"error", "This build has no Linux package record to check."}}));
    source.endpoint.clear();
    EXPECT_EQ(offer(InstallKind::Deb), json({{"error", "This build has no updater endpoint."}}));
}

// A bin folder whose pkexec records its arguments, prints the error lines given and exits as told.
class Installer : public ::testing::Test {
protected:
    void fake(const std::string& name, const std::string& script) {
        const auto file = bin / name;
        std::ofstream(file) << "#!/bin/sh\n" << script;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    void pkexec(int exit_code, const std::string& errors = {}) {
        fake("pkexec", fmt::format("printf '%s\\n' \"$@\" > '{}'\nprintf '{}' >&2\nexit {}\n",
                                   (folder / "arguments").string(), errors, exit_code));
    }

    std::string install(InstallKind kind) {
        auto done = testing::run_task(runtime, install_package(kind, folder / "talvoria.deb"));
        return done.ok() ? "" : done.error().message;
    }

    std::string arguments() {
        std::ifstream input(folder / "arguments");
        std::stringstream text;
        text << input.rdbuf();
        return text.str();
    }

    testing::TempFolder folder;
    std::filesystem::path bin = [this] {
        std::filesystem::create_directories(folder / "bin");
        return folder / "bin";
    }();
    testing::ScopedVariable path{"PATH", bin.string() + ":/usr/bin:/bin"};
    platform::Runtime runtime{1, 2};
};

TEST_F(Installer, RunsThePackageManagerBehindThePasswordPrompt) {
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
    EXPECT_EQ(arguments(),
              fmt::format("apt-get\ninstall\n-y\n{}\n", (folder / "talvoria.deb").string()));
}

TEST_F(Installer, NeedsAPackageManagerAndAPasswordPrompt) {
    testing::ScopedVariable only_bin{"PATH", bin.string()};
    pkexec(0);
    EXPECT_EQ(install(InstallKind::Rpm),
              "No package manager was found to install the update with.");
    EXPECT_EQ(install(InstallKind::AppImage),
              "No package manager was found to install the update with.");
    fake("rpm", "exit 0\n");
    EXPECT_EQ(install(InstallKind::Rpm), "");
    EXPECT_EQ(arguments(), fmt::format("rpm\n-U\n{}\n", (folder / "talvoria.deb").string()));

    std::filesystem::remove(bin / "pkexec");
    EXPECT_EQ(install(InstallKind::Rpm),
              "This computer has no password prompt for installing (pkexec). Download the package "
              "and install it yourself.");
}

}  // namespace
}  // namespace talvoria::package
