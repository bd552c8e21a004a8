// Model downloads and file hashing, on a 1 GB file served over loopback.
//
// BM_DownloadModelFile downloads the file as model_download does (through the Downloads task,
// into a ".part" file, then verified and renamed) and BM_CurlDownload fetches the same address
// with `curl -o`: the download's throughput should be at least 90 % of curl's. The file is served
// by Python's http.server, the same server for both.
//
// BM_Sha256File hashes the file as a download's verification does and BM_Sha256sum runs
// `sha256sum` on it: at least 95 % of its speed. The first run of each warms the page cache.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "local/downloads.hpp"
#include "local/runtime.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/run_task.hpp"

namespace talvoria::models {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t k_file_bytes = 1'000'000'000;

// A 1 GB file under a served folder, in the hub's address layout, and the server for it.
class ServedFile {
public:
    static ServedFile& get() {
        static ServedFile served;
        return served;
    }

    const fs::path& file() const { return m_file; }
    const std::string& url() const { return m_url; }
    const fs::path& scratch() const { return m_root; }

private:
    ServedFile() {
        std::string pattern = (fs::temp_directory_path() / "talvoria-bench-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        const fs::path folder = m_root / "served" / "owner" / "big" / "resolve" / "main";
        fs::create_directories(folder);
        m_file = folder / "big.gguf";
        std::string block(1 << 20, '\0');
        for (std::size_t index = 0; index < block.size(); ++index)
            block[index] = static_cast<char>((index * 131) & 0xff);
        std::ofstream out(m_file, std::ios::binary);
        for (std::int64_t written = 0; written < k_file_bytes;) {
            auto size = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()),
                                               k_file_bytes - written);
            out.write(block.data(), size);
            written += size;
        }
        out.close();

        const auto port = runtime::free_port().value();
        const std::string origin = fmt::format("http://127.0.0.1:{}", port);
        ::setenv("TALVORIA_HF_URL", origin.c_str(), 1);
        m_url = origin + "/owner/big/resolve/main/big.gguf";
        const fs::path pid_file = m_root / "server.pid";
        std::system(fmt::format("/usr/bin/python3 -m http.server {} --bind 127.0.0.1 --directory "
                                "'{}' >/dev/null 2>&1 & echo $! > '{}'",
                                port, (m_root / "served").string(), pid_file.string())
                        .c_str());
        std::ifstream(pid_file) >> m_server_pid;
        for (int look = 0; look < 100; ++look) {
            if (std::system(fmt::format("curl -sfI '{}' >/dev/null", m_url).c_str()) == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Reads the file once, so that every measurement starts from the page cache.
        std::system(fmt::format("cat '{}' >/dev/null", m_file.string()).c_str());
    }

    ~ServedFile() {
        if (m_server_pid > 0)
            std::system(fmt::format("kill {}", m_server_pid).c_str());
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path m_root;
    fs::path m_file;
    std::string m_url;
    int m_server_pid = 0;
};

void BM_DownloadModelFile(benchmark::State& run) {
    auto& served = ServedFile::get();
    const fs::path root = served.scratch() / "app";
    shell::HeadlessApp app(root);
    app.state().emplace<platform::Runtime>(2, 4);
    ModelDirs dirs(root / "data" / "models", {});
    Downloads downloads;
    for (auto _ : run) {
        std::error_code ignored;
        fs::remove_all(dirs.own() / "big", ignored);
        const std::size_t before = app.events().size();
        DownloadRequest request{
            "big",
            {{"big.gguf", served.url(), static_cast<std::uint64_t>(k_file_bytes), std::nullopt}},
            std::nullopt};
        if (!start_download(app, dirs, downloads, request).ok()) {
            run.SkipWithError("the download did not start");
            return;
        }
        for (;;) {
            auto events = app.events();
            if (events.size() > before && events.back().payload["state"] != "downloading") {
                if (events.back().payload["state"] != "done")
                    run.SkipWithError(events.back().payload.dump().c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    run.SetBytesProcessed(run.iterations() * k_file_bytes);
}
BENCHMARK(BM_DownloadModelFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlDownload(benchmark::State& run) {
    auto& served = ServedFile::get();
    const fs::path target = served.scratch() / "curl.gguf";
    const std::string command = fmt::format("curl -sf -o '{}' '{}'", target.string(), served.url());
    for (auto _ : run) {
        if (std::system(command.c_str()) != 0)
            run.SkipWithError("curl failed");
    }
    run.SetBytesProcessed(run.iterations() * k_file_bytes);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256File(benchmark::State& run) {
    auto& served = ServedFile::get();
    platform::Runtime tasks(1, 2);
    for (auto _ : run) {
        auto digest = testing::run_task(tasks, sha256_file(tasks, served.file()));
        benchmark::DoNotOptimize(digest);
    }
    run.SetBytesProcessed(run.iterations() * k_file_bytes);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sum(benchmark::State& run) {
    auto& served = ServedFile::get();
    const std::string command = fmt::format("sha256sum '{}' >/dev/null", served.file().string());
    for (auto _ : run) {
        if (std::system(command.c_str()) != 0)
            run.SkipWithError("sha256sum failed");
    }
    run.SetBytesProcessed(run.iterations() * k_file_bytes);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace talvoria::models
