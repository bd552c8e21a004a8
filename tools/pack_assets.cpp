// Packs the built front end (ui/dist) into the program: every file compressed with Brotli into
// one blob that the assembler includes, and a table from path key to its place in the blob.
//
// Compressing is most of the packer's time, and every build folder (the sanitizer build, the
// optimised one, the package's) packs the same files: each compressed file is kept in a cache
// of the machine's, named by the SHA-256 of its content, so a file is compressed once whichever
// folder packs it. TALVORIA_ASSET_CACHE names the cache folder (empty: no cache); by default it
// is $XDG_CACHE_HOME/talvoria/page-assets.
//
// usage: talvoria_pack_assets <dist folder> <output folder>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
    std::string key;
    std::size_t offset;
    std::size_t compressed_size;
    std::size_t size;
};

std::vector<unsigned char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr int k_quality = 9;

// The smallest window that holds the whole file: a larger one finds nothing more to refer back
// to and only costs the encoder time.
int window_for(std::size_t size) {
    int bits = BROTLI_MIN_WINDOW_BITS;
    while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size)
        ++bits;
    return bits;
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& input) {
    std::size_t capacity = BrotliEncoderMaxCompressedSize(input.size());
    if (capacity == 0)
        capacity = input.size() + 1024;
    std::vector<unsigned char> output(capacity);
    std::size_t written = output.size();
    if (!BrotliEncoderCompress(k_quality, window_for(input.size()), BROTLI_MODE_GENERIC,
                               input.size(), input.data(), &written, output.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    output.resize(written);
    return output;
}

std::string sha256_hex(const std::vector<unsigned char>& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += k_hex[digest[i] >> 4];
        hex += k_hex[digest[i] & 15];
    }
    return hex;
}

// Whether a kept file still unpacks to the content it is named for (a disk may have damaged it).
bool unpacks_to(const std::vector<unsigned char>& compressed,
                const std::vector<unsigned char>& expected) {
    std::vector<unsigned char> output(expected.size() + 1);
    std::size_t written = output.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &written, output.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return false;
    return written == expected.size() &&
           std::equal(expected.begin(), expected.end(), output.begin());
}

fs::path cache_folder() {
    if (const char* named = std::getenv("TALVORIA_ASSET_CACHE"))
        return named;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return fs::path(cache) / "talvoria" / "page-assets";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".cache" / "talvoria" / "page-assets";
    return {};
}

// The compressed form of a file, from the cache when an earlier packing made it. The cache is
// only a shortcut: a folder that cannot be read or written packs without it.
std::vector<unsigned char> compress_cached(const std::vector<unsigned char>& input,
                                           const fs::path& cache) {
    if (cache.empty())
        return compress(input);
    auto name = sha256_hex(input) + "-q" + std::to_string(k_quality) + ".br";
    auto kept = cache / name;
    std::error_code error;
    if (fs::is_regular_file(kept, error)) {
        auto compressed = read_file(kept);
        if (unpacks_to(compressed, input)) {
            fs::last_write_time(kept, fs::file_time_type::clock::now(), error);  // kept in use
            return compressed;
        }
    }
    auto compressed = compress(input);
    fs::create_directories(cache, error);
    auto partial = cache / (name + "." + std::to_string(getpid()) + ".part");
    {
        std::ofstream out(partial, std::ios::binary);
        out.write(reinterpret_cast<const char*>(compressed.data()),
                  static_cast<std::streamsize>(compressed.size()));
        if (!out)
            return compressed;
    }
    fs::rename(partial, kept, error);
    if (error)
        fs::remove(partial, error);
    return compressed;
}

std::string c_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes only when the content changed, so an unchanged front end does not relink the program.
void write_if_changed(const fs::path& path, const std::string& content) {
    if (fs::exists(path)) {
        auto old = read_file(path);
        if (std::string(old.begin(), old.end()) == content)
            return;
    }
    std::ofstream(path, std::ios::binary) << content;
}

// Forgets what no packing used for two weeks, so page builds long gone leave nothing behind.
void forget_unused(const fs::path& cache) {
    if (cache.empty())
        return;
    auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(24 * 14);
    std::error_code error;
    for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < oldest)
            fs::remove(it->path(), ignored);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: talvoria_pack_assets <dist folder> <output folder>\n";
        return 2;
    }
    fs::path dist = argv[1];
    fs::path out = argv[2];
    if (!fs::exists(dist / "index.html")) {
        std::cerr << "The front end is not built: " << (dist / "index.html")
                  << " is missing. Run scripts/build.\n";
        return 1;
    }
    fs::create_directories(out);

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    auto cache = cache_folder();
    std::vector<Packed> table;
    std::vector<unsigned char> blob;
    for (const auto& file : files) {
        auto relative = fs::relative(file, dist).generic_string();
        if (relative.starts_with("."))
            continue;  // build stamps and hidden files stay out
        auto raw = read_file(file);
        auto compressed = compress_cached(raw, cache);
        table.push_back({"/" + relative, blob.size(), compressed.size(), raw.size()});
        blob.insert(blob.end(), compressed.begin(), compressed.end());
    }

    forget_unused(cache);

    {
        std::string bin(blob.begin(), blob.end());
        write_if_changed(out / "assets.bin", bin);
    }

    // The assembler does not record .incbin as a dependency, so the blob's fingerprint goes into
    // the source: a changed blob changes the file and the object is rebuilt.
    std::uint64_t fingerprint = 14695981039346656037ull;
    for (unsigned char byte : blob)
        fingerprint = (fingerprint ^ byte) * 1099511628211ull;
    std::string assembly = "# blob " + std::to_string(blob.size()) + " bytes, fingerprint " +
                           std::to_string(fingerprint) + "\n";
    assembly += "    .section .rodata\n";
    assembly += "    .global talvoria_assets_blob\n";
    assembly += "    .type talvoria_assets_blob, @object\n";
    assembly += "    .balign 16\n";
    assembly += "talvoria_assets_blob:\n";
    assembly += "    .incbin \"" + (out / "assets.bin").string() + "\"\n";
    assembly += "    .byte 0\n";
    assembly += "    .section .note.GNU-stack,\"\",@progbits\n";
    write_if_changed(out / "assets_blob.S", assembly);

    std::string source = "// Generated by talvoria_pack_assets. Do not edit.\n";
    source += "#include \"shell/asset_table.hpp\"\n\nnamespace talvoria::shell {\n\n";
    source += "const AssetEntry k_asset_entries[] = {\n";
    for (const auto& entry : table) {
        source += "    {" + c_string(entry.key) + ", " + std::to_string(entry.offset) + "u, " +
                  std::to_string(entry.compressed_size) + "u, " + std::to_string(entry.size) +
                  "u},\n";
    }
    if (table.empty())
        source += "    {\"\", 0u, 0u, 0u},\n";
    source += "};\n\nconst std::size_t k_asset_count = " + std::to_string(table.size()) + ";\n\n";
    source += "}  // namespace talvoria::shell\n";
    write_if_changed(out / "assets_table.cpp", source);

    std::cout << "Packed " << table.size() << " files, " << blob.size() << " bytes compressed\n";
    return 0;
}
