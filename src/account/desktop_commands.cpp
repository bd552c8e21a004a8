/*
 * Answers the page's update commands. On Linux a download runs in a fixed order: find the install
 * kind, wait for its turn, ask for a newer package, empty the folder, stream the file, compare its
 * checksum, check its signature, and only then record it as kept. Installing works from that
 * record alone, so it has nothing to install until a download has passed both checks. The two
 * macOS commands just answer with a refusal.
 */
#include "account/desktop_commands.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "account/app_update.hpp"
#include "platform/crypto.hpp"
#include "platform/deleter.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace talvoria::commands::desktop {

namespace {

using app_update::UpdateProgress;
using package::InstallKind;

// Also the answer when the signature cannot be fetched or the build has no public key.
constexpr std::string_view k_no_signature =
    "This package has no signature to check it against; download it and install it yourself.";
constexpr std::string_view k_wrong_signature =
    "The downloaded package's signature didn't match; nothing was installed.";

// Removes the download folder and forgets the package it held, so that nothing names a file that
// is gone.
void clear_downloads(const std::filesystem::path& folder, PackageDownload& download) {
    // A folder that does not exist yet is the normal case on a first download, so the outcome is
    // not looked at.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    (void)download.kept.with([](std::optional<KeptPackage>& kept) { kept.reset(); });
}

// Hexadecimal digests may differ in letter case and still name the same bytes.
bool same_digest(std::string_view a, std::string_view b) {
    return platform::lower_case(a) == platform::lower_case(b);
}

using File = platform::Owned<std::FILE, std::fclose>;

// The outcome of streaming the package into its file.
struct Received {
    // Set when the stream itself fails; an HTTP error status or a failed write is reported through
    // the other fields.
    std::optional<platform::http::Failure> failure;
    int status = 0;
    bool started = false;  // some of the body arrived
    std::string write_error;
    UpdateProgress last;
};

// Streams the offer into the target file, sending progress on the way, and reports every outcome
// in Received instead of failing the task. The caller has to look at failure, status and
// write_error before using the file.
Task<Received> receive(platform::http::Client http, const package::Offer& offer,
                       std::filesystem::path target, shell::Channel progress) {
    // The work owns what it uses: the client and target are moved in, the address and reach copied
    // out of the offer, so it keeps no reference to the caller's variables.
    auto work = [http = std::move(http), url = offer.url, reach = offer.reach,
                 target = std::move(target),
                 progress](platform::http::CancelToken cancel) -> Received {
        Received received;
        // Opening with "wb" empties a file that is already there. If it cannot be opened, no
        // request is made.
        File file(std::fopen(target.c_str(), "wb"));
        if (!file) {
            received.write_error = std::error_code(errno, std::generic_category()).message();
            return received;
        }
        // Made at the first accepted chunk, because the expected size is known only once the
        // response's headers are there.
        std::optional<app_update::ProgressCounter> counter;
        platform::http::Request request;
        request.url = url;
        request.reach = reach;
        request.max_body = package::k_package_limit;
        auto on_chunk = [&](const platform::http::Response& head, std::string_view chunk) {
            received.status = head.status;
            // Stops before anything is written, so the body of an error page never lands in the
            // package file.
            if (head.status < 200 || head.status > 299)
                return platform::http::Flow::Stop;
            if (!counter)
                counter.emplace(app_update::content_length(head.header("Content-Length")));
            received.started = true;
            // A short write, as on a full disk, ends the transfer at once; the message is taken
            // while errno still belongs to it.
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                received.write_error = std::error_code(errno, std::generic_category()).message();
                return platform::http::Flow::Stop;
            }
            // With a known size, chunks that leave the whole percentage unchanged send nothing,
            // and last stays at the latest message sent.
            if (auto message = counter->add(chunk.size())) {
                received.last = *message;
                progress.send(platform::Json(*message));
            }
            return platform::http::Flow::Continue;
        };
        auto answer = http.stream(request, on_chunk, cancel);
        if (!answer.ok()) {
            received.failure = std::move(answer).error();
            return received;
        }
        // The chunk handler sets the status only when a chunk arrives; an answer without a body
        // gets its status here.
        received.status = answer.value().status;
        // fwrite may leave bytes in the stdio buffer, so a full disk can show up only at this
        // flush. The file is closed when the work returns, before the caller hashes it.
        if (received.write_error.empty() && std::fflush(file.get()) != 0)
            received.write_error = std::error_code(errno, std::generic_category()).message();
        return received;
    };
    co_return co_await platform::http::abandonable<Received>(std::move(work));
}

// Fetches the package's signature and checks the file against it; answers the SHA-256 digest of
// the bytes that were checked.
Task<Result<std::string>> check_signature(platform::Runtime& runtime,
                                          const package::UpdateSource& source,
                                          const package::Offer& offer, std::filesystem::path file) {
    // Without a public key nothing can be verified, so the package is refused rather than accepted
    // unchecked.
    if (source.public_key.empty())
        co_return Error(std::string(k_no_signature));
    auto http = package::client(source, 30);
    if (!http.ok())
        co_return Error(std::string(k_no_signature));
    // The signature is expected beside the package: "app.deb" is checked against
    // "app.deb.minisig".
    platform::http::Request request;
    request.url = offer.url + ".minisig";
    request.reach = offer.reach;
    request.max_body = package::k_signature_limit;
    auto fetching =
        platform::http::send_async(runtime, std::move(http).value(), std::move(request));
    auto fetched = co_await std::move(fetching);
    // A transport failure and a status outside 200 to 299 give the same answer: there is no
    // signature to check.
    if (!fetched.ok() || fetched.value().status < 200 || fetched.value().status > 299)
        co_return Error(std::string(k_no_signature));
    // verify_signature reads the whole file and blocks, so it is handed to runtime.blocking
    // instead of running in the coroutine.
    auto checking = runtime.blocking([&] {
        return app_update::verify_signature(source.public_key, fetched.value().body, file);
    });
    auto checked = co_await std::move(checking);
    // Unusable and Mismatch share one message; the user can do the same about either.
    if (!checked.ok())
        co_return Error(std::string(k_wrong_signature));
    co_return std::move(checked).value();
}

Task<Result<package::PackageOffer>> package_update(package::UpdateSource& source) {
    const auto kind = co_await package::install_kind(source);
    co_return co_await package::package_offer(source, kind);
}

Task<Result<UpdateProgress>> linux_update_download(package::UpdateSource& source,
                                                   PackageDownload& download, shell::AppHandle& app,
                                                   shell::Channel progress) {
    // The kind decides which package is looked for, so a copy installed in another way is turned
    // away before it waits for the lock.
    const auto kind = co_await package::install_kind(source);
    if (kind != InstallKind::Deb && kind != InstallKind::Rpm)
        co_return fail("This copy wasn't installed from a .deb or .rpm.");
    // Held until the coroutine ends, because downloads share one folder and one kept record. A
    // second download waits here instead of clearing the folder under the first.
    auto turn = co_await download.one_at_a_time.lock();
    const auto folder = app.paths().app_cache / "update";
    if (source.endpoint.empty())
        co_return fail("This build has no updater endpoint.");
    auto checking = package::newer_package(source, kind);
    auto checked = co_await std::move(checking);
    auto offer = CO_TRY(std::move(checked));
    if (!offer)
        co_return fail("This copy is already the newest version.");
    // The checks from here to the file name come before clear_downloads, so a refused offer leaves
    // an earlier kept package in place.
    if (!offer->digest) {
        co_return fail(
            "This package has no checksum to check it against; download it and install it "
            "yourself.");
    }
    // Takes what follows the last slash, so the name holds no slash itself: "pool/app.deb" gives
    // "app.deb". An address ending in a slash gives an empty name, and one with ".." could point
    // outside the folder; both are refused.
    const auto name = std::string_view(offer->url).substr(offer->url.rfind('/') + 1);
    if (name.empty() || name.find("..") != std::string_view::npos)
        co_return fail("The package has no file name.");

    // From here on no package is kept until this one passes. Exits that leave a partial file
    // behind therefore leave nothing that linux_update_install would use.
    clear_downloads(folder, download);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        co_return Error(error.message());
    const auto target = folder / std::string(name);

    auto http = CO_TRY(package::client(source, 1800));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto receiving = receive(std::move(http), *offer, target, progress);
    auto received = co_await std::move(receiving);
    // Looks at the transport first, then the status, then the disk. A failure after part of the
    // body arrived, or one of kind Body, is worded as a download that stopped; others as one that
    // never started.
    if (received.failure) {
        const auto& failure = *received.failure;
        if (received.started || failure.kind == platform::http::FailureKind::Body)
            co_return fail("The download stopped: {}", failure.describe());
        co_return fail("The download didn't start: {}", failure.describe());
    }
    if (received.status < 200 || received.status > 299)
        co_return fail("The download failed (HTTP {}).", received.status);
    if (!received.write_error.empty())
        co_return Error(received.write_error);

    // Hashes the file as it lies on disk rather than the chunks as they came in, so damage in
    // writing is caught too.
    auto hashing = runtime.blocking([&] { return platform::sha256_file_hex(target); });
    auto hashed = co_await std::move(hashing);
    auto digest = CO_TRY(std::move(hashed));
    constexpr std::string_view k_wrong_checksum =
        "The downloaded package didn't match its checksum; nothing was installed.";
    // The cheaper, local check comes first; the signature is fetched only for a file that matches
    // its checksum.
    if (!same_digest(digest, *offer->digest)) {
        clear_downloads(folder, download);
        co_return Error(std::string(k_wrong_checksum));
    }
    // Installing runs the package's scripts as root: only a package the build's key signed is kept.
    auto verifying = check_signature(runtime, source, *offer, target);
    auto verified = co_await std::move(verifying);
    // The reason is logged as well as returned, and the file is removed, since its matching
    // checksum alone is not enough to keep it.
    if (!verified.ok()) {
        spdlog::warn("update: {}", verified.error().message);
        clear_downloads(folder, download);
        co_return std::move(verified).error();
    }
    // The file lies where the user's other programs can write, so the bytes the signature covered
    // must be the ones the digest named; the install then holds the file to that digest.
    if (!same_digest(verified.value(), *offer->digest)) {
        clear_downloads(folder, download);
        co_return Error(std::string(k_wrong_checksum));
    }
    // The last step, so the record exists only for a file that passed every check. The digest is
    // stored in lower case for the install to compare with.
    CO_TRY(download.kept.with([&](std::optional<KeptPackage>& kept) {
        kept = KeptPackage{target, kind, platform::lower_case(*offer->digest)};
    }));
    co_return received.last;
}

// Copies the record out, so the access to kept ends before the install is awaited. The record is
// not cleared, so the command can be called again for the same file.
Task<Status> linux_update_install(PackageDownload& download) {
    auto kept = CO_TRY(download.kept.with([](std::optional<KeptPackage>& held) { return held; }));
    if (!kept)
        co_return fail("Nothing has been downloaded.");
    co_return co_await package::install_package(kept->kind, kept->file, kept->digest);
}

// Takes the same kind of channel as the Linux command but never sends on it, and ignores its other
// arguments.
Task<Result<UpdateProgress>> mac_update_download(app_update::Downloaded&, std::uint32_t,
                                                 shell::Channel) {
    co_return fail("Only the macOS app is updated this way.");
}

Task<Status> mac_update_install(app_update::Downloaded&) {
    co_return fail("Nothing has been downloaded.");
}

}  // namespace

// The descriptors after each function stand in the order of its parameters: linux_update_download
// takes two states, the app handle and the progress channel. Changing a signature means changing
// its line here.
void register_commands(CommandTable& table) {
    table.add("package_update", package_update, state<package::UpdateSource>());
    table.add("linux_update_download", linux_update_download, state<package::UpdateSource>(),
              state<PackageDownload>(), app_handle(), channel<UpdateProgress>("onProgress"));
    table.add("linux_update_install", linux_update_install, state<PackageDownload>());
    table.add("mac_update_download", mac_update_download, state<app_update::Downloaded>(),
              arg<std::uint32_t>("rid"), channel<UpdateProgress>("onProgress"));
    table.add("mac_update_install", mac_update_install, state<app_update::Downloaded>());
}

}  // namespace talvoria::commands::desktop
