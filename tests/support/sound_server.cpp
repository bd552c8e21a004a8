/*
 * Runs a private PulseAudio daemon through a shell script, plays sound files into it with paplay,
 * and writes float WAV tones. Starting leaves either an address, with PULSE_SERVER set to it, or
 * the script's output as the failure text. Start and stop name the daemon by the same path inside
 * the object's temporary folder.
 */
#include "support/sound_server.hpp"

#include <stdio.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

namespace talvoria::testing {

namespace {

std::string sound_server_script() {
    return std::string(TALVORIA_SOURCE_DIR) + "/tests/support/sound-server.sh";
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char character : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (character == '\'')
            out += "'\\''";
        else
            out += character;
    }
    return out + "'";
}

// Runs a shell command line and answers its status and what it printed, standard error included.
std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, "popen failed"};
    char buffer[512];
    std::size_t read = 0;
    // Reads to end of file before pclose, so a talkative command cannot block on a full pipe. A
    // background process that keeps this output open delays the end.
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, read);
    // pclose gives a wait status, not the exit code (exit 1 arrives as 256), so callers compare it
    // only with 0.
    return {pclose(pipe), output};
}

template <typename T>
void put(std::ofstream& out, T value) {
    // Copies the value in the machine's own byte order, which matches WAV on little-endian
    // machines.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.write(bytes, sizeof(T));
}

}  // namespace

PrivateSoundServer::PrivateSoundServer(SinkFormat sink) {
    auto [status, output] =
        run_command(sound_server_script() + " start " +
                    shell_quoted((m_folder / "server").string()) + " " + shell_quoted(sink.format) +
                    " " + std::to_string(sink.rate) + " " + std::to_string(sink.channels));
    if (status != 0) {
        m_failure = output;
        return;
    }
    // The address is the script's last line; the daemon may have said more before it.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    // For "ready\nunix:/x" the last newline is at 5, so the address starts at 6; a single line is
    // taken whole.
    m_address = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
    m_variable.emplace("PULSE_SERVER", m_address);
}

PrivateSoundServer::~PrivateSoundServer() {
    // Restored first, so the stop script runs with the earlier PULSE_SERVER.
    m_variable.reset();
    (void)run_command(sound_server_script() + " stop " +
                      shell_quoted((m_folder / "server").string()));
}

bool PrivateSoundServer::play(const std::filesystem::path& file) const {
    auto [status, output] = run_command("paplay --server=" + shell_quoted(m_address) +
                                        " --device=talvoria_test " + shell_quoted(file.string()));
    return status == 0;
}

void write_tone(const std::filesystem::path& file, std::uint32_t rate, std::uint16_t channels,
                double seconds, float amplitude, double frequency) {
    auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    // Half a second of stereo at 48000 Hz is 24000 frames and 192000 bytes; the total must fit 32
    // bits.
    std::uint32_t data_bytes = frames * channels * 4;
    std::ofstream out(file, std::ios::binary);
    out.write("RIFF", 4);
    put<std::uint32_t>(out, 36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put<std::uint32_t>(out, 16);
    put<std::uint16_t>(out, 3);  // IEEE float
    put<std::uint16_t>(out, channels);
    put<std::uint32_t>(out, rate);
    put<std::uint32_t>(out, rate * channels * 4);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(channels * 4));
    put<std::uint16_t>(out, 32);
    out.write("data", 4);
    put<std::uint32_t>(out, data_bytes);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        auto value = static_cast<float>(amplitude *
                                        std::sin(2 * std::numbers::pi * frequency * frame / rate));
        for (std::uint16_t channel = 0; channel < channels; ++channel)
            put<float>(out, value);
    }
}

}  // namespace talvoria::testing
