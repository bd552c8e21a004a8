/*
 * Serves a release's record and its archives from maps held in memory, and packs the archives that
 * tests put there. A download takes two requests: the release path only redirects, and the storage
 * path looks the asset up, counts the download and sends the bytes in the chosen delivery. The
 * mutex guards the two maps, while the counters and settings are atomic, so a test can change them
 * while the server is answering.
 */
#include "support/release_stand_in.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::testing {

namespace fs = std::filesystem;

ReleaseStandIn::ReleaseStandIn(std::string tag, std::string repository)
    : m_tag(std::move(tag)),
      m_repository(std::move(repository)),
      m_server([this](ServerConnection& connection) { handle(connection); }) {}

void ReleaseStandIn::serve(const std::string& asset, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_assets[asset] = std::move(bytes);
}

void ReleaseStandIn::set_record_digest(const std::string& asset,
                                       std::optional<std::string> digest) {
    std::lock_guard lock(m_mutex);
    m_record_digests[asset] = std::move(digest);
}

std::string ReleaseStandIn::record() {
    // The lock is taken here and std::mutex is not recursive, so handle() must call this without
    // holding it.
    std::lock_guard lock(m_mutex);
    platform::Json assets = platform::Json::array();
    for (const auto& [name, bytes] : m_assets) {
        platform::Json asset = {{"name", name}, {"size", bytes.size()}};
        // There are three cases: an asset with no entry gets the digest of its bytes, an entry
        // with a value replaces that digest, and an entry holding nothing leaves the "digest"
        // member out.
        auto given = m_record_digests.find(name);
        if (given == m_record_digests.end())
            asset["digest"] = "sha256:" + platform::sha256_hex(bytes);
        else if (given->second)
            asset["digest"] = *given->second;
        asset["browser_download_url"] = base() + "/" + m_tag + "/" + name;
        assets.push_back(std::move(asset));
    }
    return platform::Json({{"tag_name", m_tag}, {"assets", std::move(assets)}}).dump();
}

void ReleaseStandIn::handle(ServerConnection& connection) {
    auto request = connection.read_request();
    if (!request)
        return;
    if (request->target == "/api/repos/" + m_repository + "/releases/tags/" + m_tag) {
        // Counted before the answer, so records() also includes requests that are refused or left
        // waiting.
        ++m_records;
        // Read once, so a change made by the test meanwhile cannot mix two kinds of answer.
        const int status = m_record_status;
        if (status == 0) {
            // Returning here would close the connection, which a client notices at once; waiting
            // makes the server look silent instead.
            connection.wait_until_closed();
        } else if (status != 200) {
            connection.write(http_reply(status, R"({"message":"Not Found"})"));
        } else {
            connection.write(http_reply(200, record(), {{"Content-Type", "application/json"}}));
        }
        return;
    }
    const std::string release = "/releases/" + m_tag + "/";
    const std::string storage = "/storage/";
    if (request->target.starts_with(release)) {
        // The name is not looked up yet: "/releases/b12110/x" redirects to "/storage/x" even when
        // x is unknown, and the 404 comes from there.
        std::string asset = request->target.substr(release.size());
        connection.write(http_reply(302, "", {{"Location", storage + asset}}));
        return;
    }
    std::string bytes;
    bool known = false;
    if (request->target.starts_with(storage)) {
        // The bytes are copied under the lock and sent after it is released, so a slow or stalled
        // delivery does not hold up serve() or record().
        std::lock_guard lock(m_mutex);
        auto found = m_assets.find(request->target.substr(storage.size()));
        known = found != m_assets.end();
        if (known)
            bytes = found->second;
    }
    if (!known) {
        connection.write(http_reply(404, "Not Found"));
        return;
    }
    ++m_downloads;
    const Delivery delivery = m_delivery;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // Without a length, the closing of the connection is what tells the client that the body has
    // ended.
    if (delivery != Delivery::NoLength)
        head += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!connection.write(head))
        return;
    // The head has already promised the full length, so a client of an archive longer than 16
    // bytes keeps waiting for the rest.
    if (delivery == Delivery::Stalled) {
        connection.write(std::string_view(bytes).substr(0, 16));
        connection.wait_until_closed();
        return;
    }
    // Throttled sends 4096 bytes and then sleeps 5 ms, so an archive of 1 MiB takes 256 pieces and
    // at least 1.28 seconds.
    const std::size_t piece = delivery == Delivery::Throttled ? 4096 : 65536;
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        // substr() shortens the last piece: 70,000 bytes go out as 65,536 and then 4,464. A failed
        // write ends the delivery.
        if (!connection.write(std::string_view(bytes).substr(offset, piece)))
            return;
        if (delivery == Delivery::Throttled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string image_engine_archive(const fs::path& program) {
    std::ifstream input(program, std::ios::binary);
    std::stringstream bytes;
    bytes << input.rdbuf();
    return zip_of({{"build/bin/sd-server", bytes.str()}}, 0755);
}

std::string archive_of(const fs::path& layout) {
    // The archive is written beside the layout folder, not in it, so tar does not meet its own
    // output while packing.
    const fs::path archive = layout.parent_path() / (layout.filename().string() + ".tar.gz");
    const std::string command =
        "tar -czf '" + archive.string() + "' -C '" + layout.string() + "' .";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("tar failed: " + command);
    std::ifstream input(archive, std::ios::binary);
    std::stringstream bytes;
    bytes << input.rdbuf();
    return bytes.str();
}

std::string engine_archive(const fs::path& work_folder, const fs::path& program,
                           const fs::path& libraries) {
    // A new number for each call keeps libraries from an earlier call out of this archive. The
    // count restarts with the process, so a reused work folder may already hold these names, hence
    // overwrite_existing.
    static int counter = 0;
    const fs::path layout = work_folder / ("engine-layout-" + std::to_string(++counter));
    const fs::path bin = layout / "build" / "bin";
    fs::create_directories(bin);
    fs::copy_file(program, bin / "llama-server", fs::copy_options::overwrite_existing);
    if (!libraries.empty()) {
        for (const auto& entry : fs::directory_iterator(libraries)) {
            // Matching ".so" anywhere also takes versioned names such as "libx.so.1". Symbolic
            // links are copied as links, so the files they name must be in the same folder to be
            // packed too.
            if (entry.path().filename().string().find(".so") != std::string::npos)
                fs::copy(entry.path(), bin / entry.path().filename(),
                         fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
        }
    }
    return archive_of(layout);
}

}  // namespace talvoria::testing
