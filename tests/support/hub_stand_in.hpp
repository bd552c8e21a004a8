#pragma once

// A stand-in for the file side of the Hugging Face hub on 127.0.0.1. A file address
// "/{owner}/{name}/resolve/main/{path}" answers a redirect to a storage path, as the hub does, and
// the storage path serves the bytes with range requests (206 with Content-Range, 416 past the
// end). Per file, it can instead answer a range request with the whole file (200), send slowly,
// go silent after some bytes, or cut the body short.
//
// Its API side answers GET /api/models?… with the raw records of the models added, filtered by
// the "author" or "search" asked, without their files, and GET /api/models/{owner}/{name}?… with
// one record and its "siblings". Every address asked is recorded, query and all.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/loopback_http.hpp"

namespace talvoria::testing {

struct HubFileBehaviour {
    bool ignore_range = false;               // answer 200 with the whole file to a range
    std::optional<std::size_t> stall_after;  // stop sending after this many body bytes
    std::optional<std::size_t> cut_after;    // close the connection after this many
    std::size_t piece = 64 * 1024;           // bytes per write
    std::chrono::milliseconds delay{0};      // pause between writes
};

class HubStandIn {
public:
    HubStandIn();

    // The one hub of this test program, created at the first call, which also points
    // TALVORIA_HF_URL at it: the application reads that variable once per process.
    static HubStandIn& shared();

    std::string origin() const { return m_server.origin(); }

    // Serves `bytes` as `path` ("owner/name/file.gguf") from now on.
    void add_file(const std::string& path, std::string bytes, HubFileBehaviour behaviour = {});
    void set_behaviour(const std::string& path, HubFileBehaviour behaviour);

    // The hub address of a file: origin + "/owner/name/resolve/main/file".
    std::string file_url(const std::string& path) const;

    // The requests for that file's storage path, in order of arrival.
    std::vector<ReceivedRequest> storage_requests(const std::string& path) const;

    // Adds a raw repository record ("id" is "owner/name"; "siblings" is kept for its details).
    void add_model(platform::Json record);

    // Every address asked (path and query), in order of arrival.
    std::vector<std::string> addresses() const;

private:
    struct File {
        std::string bytes;
        HubFileBehaviour behaviour;
        std::vector<ReceivedRequest> requests;
    };

    void serve(ServerConnection& connection);
    void serve_api(ServerConnection& connection, const std::string& target);
    void serve_storage(ServerConnection& connection, const ReceivedRequest& request,
                       const std::string& path);

    mutable std::mutex m_mutex;
    std::map<std::string, File> m_files;
    std::vector<platform::Json> m_models;
    std::vector<std::string> m_addresses;
    LoopbackServer m_server;
};

}  // namespace talvoria::testing
