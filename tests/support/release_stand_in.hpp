#pragma once

// A stand-in for an engine's release downloads on 127.0.0.1: GET {base}/{tag}/{asset} answers a
// 302 to a storage path, as the real address does, and the storage path serves the archive the
// test gave for that asset (an asset it was not given answers 404). The tag is llama.cpp's build
// "b12110" of ggml-org/llama.cpp unless the test names another release and repository, such as the
// image engine's. On demand the archive comes without a length, in slow pieces, or stalls after its
// first bytes. GET {api}/releases/tags/{tag} answers the release's record as GitHub's API does:
// every archive served, with the digest of its bytes unless a test says otherwise.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/loopback_http.hpp"

namespace talvoria::testing {

class ReleaseStandIn {
public:
    enum class Delivery { WithLength, NoLength, Throttled, Stalled };

    explicit ReleaseStandIn(std::string tag = "b12110",
                            std::string repository = "ggml-org/llama.cpp");

    // The release-download base to configure (no trailing "/").
    std::string base() const { return m_server.url("/releases"); }
    // The repository's API address to configure (no trailing "/").
    std::string api() const { return m_server.url("/api/repos/" + m_repository); }

    void serve(const std::string& asset, std::string bytes);
    void set_delivery(Delivery delivery) { m_delivery = delivery; }
    // How many archive downloads (storage requests) arrived.
    int downloads() const { return m_downloads; }

    // The record lists `asset` with this "digest" value instead of its bytes' own; nothing lists
    // it without one.
    void set_record_digest(const std::string& asset, std::optional<std::string> digest);
    // The record is answered with this status and an error body; 200 answers the record again, and
    // 0 answers nothing at all.
    void set_record_status(int status) { m_record_status = status; }
    // How many times the record was asked for.
    int records() const { return m_records; }

private:
    void handle(ServerConnection& connection);
    std::string record();

    std::string m_tag;
    std::string m_repository;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_assets;
    std::map<std::string, std::optional<std::string>> m_record_digests;
    std::atomic<Delivery> m_delivery{Delivery::WithLength};
    std::atomic<int> m_downloads{0};
    std::atomic<int> m_record_status{200};
    std::atomic<int> m_records{0};
    LoopbackServer m_server;
};

// A tar.gz archive laid out as the real "…-ubuntu-…" archives are: `program` as
// build/bin/llama-server, and the shared libraries in `libraries` beside it.
std::string engine_archive(const std::filesystem::path& work_folder,
                           const std::filesystem::path& program,
                           const std::filesystem::path& libraries = {});

// A zip archive laid out as the image engine's release archives are: `program` as
// build/bin/sd-server, executable.
std::string image_engine_archive(const std::filesystem::path& program);

// A tar.gz archive of whatever `layout` holds, packed from inside it.
std::string archive_of(const std::filesystem::path& layout);

}  // namespace talvoria::testing
