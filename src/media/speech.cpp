#include "media/speech.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <spdlog/logger.h>
#include <boost/asio/this_coro.hpp>

#include "local/models.hpp"
#include "platform/clock.hpp"
#include "platform/deleter.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/threads.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::speech {

namespace {

constexpr std::string_view k_speech_log = "talvoria_lib::speech";

constexpr const char* k_no_microphone =
    "No microphone found. Connect one or check the sound settings.";
constexpr const char* k_did_not_start = "The microphone didn't start (is another app using it?).";
constexpr const char* k_not_recording = "Not recording.";
constexpr const char* k_stopped_unexpectedly = "The recording stopped unexpectedly.";
constexpr const char* k_no_speech_model = "The speech model isn't on this computer.";
constexpr const char* k_still_transcribing = "Still writing down the last recording.";
constexpr const char* k_transcribing_crashed = "Transcribing stopped unexpectedly.";

Error unreadable_configuration(std::string_view reason) {
    return fail("The microphone can't be used: {}", reason);
}

Error unusable_stream(std::string_view reason) {
    return fail(
        "The microphone can't be used ({}). Check the input in the sound settings, then try "
        "again.",
        reason);
}

// The sound server sends a recording stream's sound in fragments of this length. Its own default
// is about two seconds, which would leave most meter ticks without sound; this is the period a
// sound card's driver would use.
constexpr pa_usec_t k_fragment_usec = 20'000;

using SteadyTime = std::chrono::steady_clock::time_point;

// The recording thread's waits end as long after the start as the start's own wait for the
// thread, and on a busy machine either may run out first: a wait of the thread that runs out
// answers the sentence the start gives when it stops waiting, so that which one it was does not
// show.
Error did_not_start(std::string_view reason) {
    logging::logger(k_speech_log)->info("the microphone did not start: {}", reason);
    return Error(k_did_not_start);
}

// The default source of the sound server as the recording opens it.
struct Source {
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map channel_map{};
};

// One connection to the sound server with its own main-loop thread, and at most one recording
// stream on it. Every call holds the main loop's lock while it talks to the server; the stream's
// callbacks run on the main-loop thread.
class SoundServer {
public:
    using DataHandler = std::function<void(const std::byte* data, std::size_t bytes)>;
    using ErrorHandler = std::function<void(std::string_view reason)>;

    // A server that cannot be reached has no microphone to give: the answer is the sentence that
    // says so. One that takes the connection and has not answered by the deadline is told as
    // every wait of the start that runs out (see `did_not_start`).
    static Result<std::unique_ptr<SoundServer>> connect(SteadyTime deadline) {
        auto server = std::unique_ptr<SoundServer>(new SoundServer());
        server->m_loop.reset(pa_threaded_mainloop_new());
        if (!server->m_loop)
            return unreadable_configuration("the sound server's main loop could not be made");
        auto* api = pa_threaded_mainloop_get_api(server->m_loop.get());
        server->m_context.reset(pa_context_new(api, "Talvoria"));
        if (!server->m_context)
            return unreadable_configuration("the sound server's context could not be made");
        pa_context_set_state_callback(server->m_context.get(), on_context_state,
                                      server->m_loop.get());
        if (pa_context_connect(server->m_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            server->log_unreachable();
            return Error(k_no_microphone);
        }
        if (pa_threaded_mainloop_start(server->m_loop.get()) < 0)
            return unreadable_configuration("the sound server's main loop did not start");
        server->m_running = true;

        Lock lock(*server);
        bool settled = server->wait_until(deadline, [&] {
            return !PA_CONTEXT_IS_GOOD(pa_context_get_state(server->m_context.get())) ||
                   pa_context_get_state(server->m_context.get()) == PA_CONTEXT_READY;
        });
        if (!settled)
            return did_not_start("the sound server did not answer the connection in time");
        if (pa_context_get_state(server->m_context.get()) != PA_CONTEXT_READY) {
            server->log_unreachable();
            return Error(k_no_microphone);
        }
        return server;
    }

    ~SoundServer() {
        // The main-loop thread stops first, so that no callback runs while the stream and the
        // connection go away.
        if (m_running)
            pa_threaded_mainloop_stop(m_loop.get());
        if (m_stream)
            pa_stream_disconnect(m_stream.get());
        m_stream.reset();
        if (m_context)
            pa_context_disconnect(m_context.get());
        m_context.reset();
    }

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The server's default source with its own sample format, rate and channel map.
    Result<Source> default_source(SteadyTime deadline) {
        Lock lock(*this);
        struct ServerAnswer {
            pa_threaded_mainloop* loop;
            std::string default_source;
        } server_answer{m_loop.get(), {}};
        auto on_server_info = [](pa_context*, const pa_server_info* info, void* user) {
            auto* answer = static_cast<ServerAnswer*>(user);
            if (info != nullptr && info->default_source_name != nullptr)
                answer->default_source = info->default_source_name;
            pa_threaded_mainloop_signal(answer->loop, 0);
        };
        TRY(run_operation(
            pa_context_get_server_info(m_context.get(), on_server_info, &server_answer), deadline));
        if (server_answer.default_source.empty())
            return Error(k_no_microphone);

        struct SourceAnswer {
            pa_threaded_mainloop* loop;
            std::optional<Source> source;
            int error = PA_OK;
        } source_answer{m_loop.get(), std::nullopt};
        auto on_source_info = [](pa_context* context, const pa_source_info* info, int end,
                                 void* user) {
            auto* answer = static_cast<SourceAnswer*>(user);
            if (end < 0)
                answer->error = pa_context_errno(context);
            if (info != nullptr)
                answer->source = Source{info->name, info->sample_spec, info->channel_map};
            pa_threaded_mainloop_signal(answer->loop, 0);
        };
        TRY(run_operation(pa_context_get_source_info_by_name(m_context.get(),
                                                             server_answer.default_source.c_str(),
                                                             on_source_info, &source_answer),
                          deadline));
        // A default that names no existing source is no microphone at all.
        if (source_answer.error == PA_ERR_NOENTITY)
            return Error(k_no_microphone);
        if (source_answer.error != PA_OK)
            return unreadable_configuration(pa_strerror(source_answer.error));
        if (!source_answer.source)
            return Error(k_no_microphone);
        return std::move(*source_answer.source);
    }

    // Opens and starts a recording stream on `source`. `on_data` receives each delivered buffer;
    // `on_error` each failure of the stream once it runs.
    Status record(const Source& source, DataHandler on_data, ErrorHandler on_error,
                  SteadyTime deadline) {
        Lock lock(*this);
        m_on_data = std::move(on_data);
        m_on_error = std::move(on_error);
        m_stream.reset(
            pa_stream_new(m_context.get(), "Dictation", &source.spec, &source.channel_map));
        if (!m_stream)
            return unusable_stream(pa_strerror(pa_context_errno(m_context.get())));
        pa_stream_set_state_callback(m_stream.get(), on_stream_state, this);
        pa_stream_set_read_callback(m_stream.get(), on_stream_read, this);

        pa_buffer_attr buffer{};
        buffer.maxlength = static_cast<std::uint32_t>(-1);
        buffer.tlength = static_cast<std::uint32_t>(-1);
        buffer.prebuf = static_cast<std::uint32_t>(-1);
        buffer.minreq = static_cast<std::uint32_t>(-1);
        buffer.fragsize =
            static_cast<std::uint32_t>(pa_usec_to_bytes(k_fragment_usec, &source.spec));
        if (pa_stream_connect_record(m_stream.get(), source.name.c_str(), &buffer,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            return unusable_stream(pa_strerror(pa_context_errno(m_context.get())));
        }
        bool settled = wait_until(deadline, [&] {
            auto state = pa_stream_get_state(m_stream.get());
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!settled)
            return did_not_start("the sound server did not open the stream in time");
        if (pa_stream_get_state(m_stream.get()) != PA_STREAM_READY)
            return unusable_stream(pa_strerror(pa_context_errno(m_context.get())));
        m_streaming = true;
        return {};
    }

private:
    // Holds the main loop's lock for one scope.
    class Lock {
    public:
        explicit Lock(SoundServer& server) : m_loop(server.m_loop.get()) {
            pa_threaded_mainloop_lock(m_loop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    SoundServer() = default;

    void log_unreachable() const {
        logging::logger(k_speech_log)
            ->info("no sound server: {}", pa_strerror(pa_context_errno(m_context.get())));
    }

    // With the lock held: waits on the main loop until `done` answers true or the deadline
    // passes; answers whether `done` did. A timer wakes the wait at the deadline, since the main
    // loop's own wait has no limit.
    template <typename Done>
    bool wait_until(SteadyTime deadline, Done done) {
        auto* api = pa_threaded_mainloop_get_api(m_loop.get());
        while (!done()) {
            auto now = platform::system_clock().steady_now();
            if (now >= deadline)
                return false;
            auto remaining =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
            auto* timer = pa_context_rttime_new(
                m_context.get(), pa_rtclock_now() + static_cast<pa_usec_t>(remaining) + 1,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
                },
                m_loop.get());
            pa_threaded_mainloop_wait(m_loop.get());
            if (timer != nullptr)
                api->time_free(timer);
        }
        return true;
    }

    // With the lock held: waits for a query to finish. A query that cannot be sent, or that ends
    // with the connection, answers the connection's error as an unreadable configuration; one
    // still unanswered at the deadline is a start that did not happen.
    Status run_operation(pa_operation* operation, SteadyTime deadline) {
        if (operation == nullptr)
            return unreadable_configuration(pa_strerror(pa_context_errno(m_context.get())));
        platform::Owned<pa_operation, pa_operation_unref> owned(operation);
        bool finished = wait_until(deadline, [&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context.get()));
        });
        if (!finished)
            return did_not_start("the sound server did not answer in time");
        if (pa_operation_get_state(operation) != PA_OPERATION_DONE)
            return unreadable_configuration(pa_strerror(pa_context_errno(m_context.get())));
        return {};
    }

    static void on_context_state(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static void on_stream_state(pa_stream* stream, void* user) {
        auto* server = static_cast<SoundServer*>(user);
        if (server->m_streaming && pa_stream_get_state(stream) == PA_STREAM_FAILED)
            server->m_on_error(pa_strerror(pa_context_errno(server->m_context.get())));
        pa_threaded_mainloop_signal(server->m_loop.get(), 0);
    }

    static void on_stream_read(pa_stream* stream, std::size_t, void* user) {
        auto* server = static_cast<SoundServer*>(user);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // A failed read leaves the stream failed, which its state callback reports.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            // No data with a length is a hole in the stream: there is no sound to keep.
            if (data != nullptr)
                server->m_on_data(static_cast<const std::byte*>(data), bytes);
            pa_stream_drop(stream);
        }
    }

    platform::Owned<pa_threaded_mainloop, pa_threaded_mainloop_free> m_loop;
    platform::Owned<pa_context, pa_context_unref> m_context;
    platform::Owned<pa_stream, pa_stream_unref> m_stream;
    bool m_running = false;
    // Set once the stream runs; read on the main-loop thread under the main loop's lock.
    bool m_streaming = false;
    DataHandler m_on_data;
    ErrorHandler m_on_error;
};

// The sound of one recording, shared by the stream's callback and the recording thread. The
// callback takes the sample lock and then the peak lock; the meter takes only the peak lock and
// the end of the recording only the sample lock, so no path takes them the other way round.
struct Capture {
    explicit Capture(std::size_t reserve, std::size_t cap_values) : cap(cap_values) {
        samples.with([&](std::vector<float>& buffer) { buffer.reserve(reserve); });
    }

    platform::Guarded<std::vector<float>, platform::AfterFailure::GoOn> samples;
    platform::Guarded<float, platform::AfterFailure::GoOn> peak;
    std::size_t cap;
};

template <typename Sample>
void take_samples(Capture& capture, const std::byte* data, std::size_t bytes) {
    std::size_t count = bytes / sizeof(Sample);
    capture.samples.with([&](std::vector<float>& buffer) {
        capture.peak.with([&](float& peak) {
            for (std::size_t index = 0; index < count; ++index) {
                Sample raw;
                std::memcpy(&raw, data + index * sizeof(Sample), sizeof(Sample));
                float value = sample_value(raw);
                if (buffer.size() < capture.cap)
                    buffer.push_back(value);
                // A NaN compares false and leaves the peak as it was.
                float magnitude = std::fabs(value);
                if (magnitude > peak)
                    peak = magnitude;
            }
        });
    });
}

using SampleHandler = void (*)(Capture&, const std::byte*, std::size_t);

// The handler of the source's sample format, or the sentence for a format that is not taken.
Result<SampleHandler> sample_handler(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32LE:
            return &take_samples<float>;
        case PA_SAMPLE_S16LE:
            return &take_samples<std::int16_t>;
        case PA_SAMPLE_S32LE:
            return &take_samples<std::int32_t>;
        case PA_SAMPLE_U8:
            return fail("The microphone's sound format ({}) isn't supported.", "U8");
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return fail("The microphone's sound format ({}) isn't supported.", "I24");
        default: {
            const char* name = pa_sample_format_to_string(format);
            return fail("The microphone's sound format ({}) isn't supported.",
                        name != nullptr ? name : "unknown");
        }
    }
}

float seconds_since(SteadyTime start) {
    auto elapsed = platform::system_clock().steady_now() - start;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanoseconds.count()) / 1e9F;
}

// The recording thread's work. A failure before the sound flows is told on `ready` and is also
// the thread's result; after "ready" the thread records until the stop signal arrives or its
// sender goes away.
Result<Captured> record(shell::AppHandle& app, std::future<void> stop, std::promise<Status>& ready,
                        const RecordingLimits& limits) {
    auto refuse = [&ready](Error error) {
        ready.set_value(Status(error));
        return error;
    };
    auto deadline = platform::system_clock().steady_now() + limits.start_wait;
    auto server = SoundServer::connect(deadline);
    if (!server)
        return refuse(std::move(server).error());
    auto source = (*server)->default_source(deadline);
    if (!source)
        return refuse(std::move(source).error());

    std::uint32_t rate = source->spec.rate;
    std::uint16_t channels = source->spec.channels;
    // The sound server says how many channels and samples a second the source gives: a source
    // of 32 channels at 384 kHz would fill gigabytes in the longest recording, so what is kept
    // is bounded in memory as well as in time.
    constexpr std::size_t k_kept_values = 64ull * 1024 * 1024;
    Capture capture(
        std::min<std::size_t>(static_cast<std::size_t>(rate) * 30, k_kept_values),
        std::min<std::size_t>(static_cast<std::size_t>(rate) * channels * limits.cap_seconds,
                              k_kept_values));
    auto handler = sample_handler(source->spec.format);
    if (!handler)
        return refuse(std::move(handler).error());

    auto logger = logging::logger(k_speech_log);
    auto started = (*server)->record(
        *source,
        [&capture, take = *handler](const std::byte* data, std::size_t bytes) {
            take(capture, data, bytes);
        },
        [logger](std::string_view reason) { logger->warn("microphone: {}", reason); }, deadline);
    if (!started)
        return refuse(std::move(started).error());

    ready.set_value(ok());
    auto start = platform::system_clock().steady_now();
    // The stop signal's future becomes ready when the stop is sent and also when its sender is
    // dropped: either ends the recording.
    while (stop.wait_for(limits.tick) == std::future_status::timeout) {
        float peak = capture.peak.with([](float& value) { return std::exchange(value, 0.0F); });
        Level level{std::min(peak, 1.0F), seconds_since(start)};
        app.emit("speech-level", platform::Json(level));
    }

    server->reset();
    auto samples = capture.samples.with(
        [](std::vector<float>& buffer) { return std::exchange(buffer, std::vector<float>()); });
    return Captured{std::move(samples), rate, channels};
}

// Clears the transcribing flag when the transcription's task ends, however it ends.
class TranscribingFlag {
public:
    explicit TranscribingFlag(std::atomic<bool>& flag) : m_flag(flag) {}
    ~TranscribingFlag() { m_flag.store(false); }
    TranscribingFlag(const TranscribingFlag&) = delete;
    TranscribingFlag& operator=(const TranscribingFlag&) = delete;

private:
    std::atomic<bool>& m_flag;
};

}  // namespace

void to_json(platform::Json& json, const Which& which) {
    json = which == Which::Better ? "better" : "builtIn";
}

void to_json(platform::Json& json, const Level& level) {
    // A float written as a double shows digits the float never had (0.1 becomes
    // 0.10000000149011612); its shortest decimal form is read back instead.
    auto shortest = [](float value) {
        return std::strtod(fmt::format("{}", value).c_str(), nullptr);
    };
    json = platform::Json{{"level", shortest(level.level)}, {"seconds", shortest(level.seconds)}};
}

float sample_value(float sample) {
    return sample;
}

float sample_value(std::int16_t sample) {
    return static_cast<float>(sample) / 32'768.0F;
}

float sample_value(std::int32_t sample) {
    return static_cast<float>(sample) / 2'147'483'648.0F;
}

float sample_value(std::uint16_t sample) {
    return (static_cast<float>(sample) - 32'768.0F) / 32'768.0F;
}

std::vector<float> to_16k_mono(std::vector<float> samples, std::uint32_t rate,
                               std::uint16_t channels) {
    // Mix down in place: group g is written to index g, which its own values never precede.
    std::size_t group = std::max<std::size_t>(channels, 1);
    std::size_t mono_length = 0;
    for (std::size_t first = 0; first < samples.size(); first += group) {
        std::size_t length = std::min(group, samples.size() - first);
        float sum = 0;
        for (std::size_t offset = 0; offset < length; ++offset)
            sum += samples[first + offset];
        samples[mono_length++] = sum / static_cast<float>(length);
    }
    samples.resize(mono_length);
    if (rate == 16'000 || samples.empty())
        return samples;
    // A rate of zero cannot come from a device; it has no sound to convert.
    if (rate == 0)
        return {};

    double ratio = static_cast<double>(rate) / 16'000.0;
    std::size_t window = std::max<std::size_t>(static_cast<std::size_t>(std::floor(ratio)), 1);
    if (window >= 2) {
        // A trailing moving average, in place: the values that leave the window are kept in a
        // small ring, since their places already hold smoothed values.
        std::vector<float> ring(window);
        float sum = 0;
        for (std::size_t index = 0; index < samples.size(); ++index) {
            float value = samples[index];
            sum += value;
            if (index >= window)
                sum -= ring[index % window];
            ring[index % window] = value;
            samples[index] = sum / static_cast<float>(std::min(index + 1, window));
        }
    }

    auto length = static_cast<std::size_t>(std::floor(static_cast<double>(samples.size()) / ratio));
    auto interpolate = [&](std::size_t index) {
        double position = ratio * static_cast<double>(index);
        auto before = static_cast<std::size_t>(std::floor(position));
        float a = samples[before];
        float b = before + 1 < samples.size() ? samples[before + 1] : a;
        return a + (b - a) * static_cast<float>(position - static_cast<double>(before));
    };
    if (ratio < 1.0) {
        std::vector<float> raised(length);
        for (std::size_t index = 0; index < length; ++index)
            raised[index] = interpolate(index);
        return raised;
    }
    // Lowering the rate in place: output i reads input ⌊r·i⌋ ≥ i and the one after, which no
    // earlier output has overwritten.
    for (std::size_t index = 0; index < length; ++index)
        samples[index] = interpolate(index);
    samples.resize(length);
    samples.shrink_to_fit();
    return samples;
}

Speech::Speech(std::filesystem::path builtin_model, RecordingLimits limits)
    : m_builtin_model(std::move(builtin_model)),
      m_limits(limits),
      m_model_slot(std::nullopt, "busy"),
      m_recording(std::nullopt, "busy") {}

Speech::~Speech() {
    close();
}

void Speech::close() {
    auto recording = m_recording.with(
        [](std::optional<Recording>& slot) { return std::exchange(slot, std::nullopt); });
    if (recording.ok() && recording->has_value()) {
        (*recording)->stop.set_value();
        (*recording)->thread.join();
    }
    m_late_threads.with([](std::vector<LateThread>& threads) {
        for (auto& late : threads)
            late.thread.join();
        threads.clear();
    });
}

void Speech::keep_late_thread(LateThread late) {
    m_late_threads.with([&](std::vector<LateThread>& threads) {
        // Threads that have ended since are joined now, so that the list stays short.
        std::erase_if(threads, [](LateThread& kept) {
            if (kept.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return false;
            kept.thread.join();
            return true;
        });
        threads.push_back(std::move(late));
    });
}

Status Speech::start(shell::AppHandle& app) {
    TRY(speech_library_runs());
    // The lock stays held through the whole start, wait included, so that a stop or a status
    // waits for the start to finish.
    auto held = TRY(m_recording.lock());
    if (held->has_value())
        return {};

    std::promise<void> stop;
    std::promise<Status> ready;
    auto ready_answer = ready.get_future();
    std::promise<Result<Captured>> finished;
    auto result = finished.get_future();
    std::thread thread =
        platform::start_thread([&app, stop_signal = stop.get_future(), ready = std::move(ready),
                                finished = std::move(finished), limits = m_limits]() mutable {
            try {
                finished.set_value(record(app, std::move(stop_signal), ready, limits));
            } catch (...) {
                finished.set_exception(std::current_exception());
            }
        });

    if (ready_answer.wait_for(m_limits.start_wait) == std::future_status::ready) {
        std::optional<Status> answer;
        try {
            answer = ready_answer.get();
        } catch (const std::future_error&) {
            // The thread ended without a word (it crashed): the microphone did not start.
        }
        if (answer && answer->ok()) {
            held.value().emplace(Recording{std::move(stop), std::move(thread), std::move(result)});
            return {};
        }
        if (answer) {
            keep_late_thread({std::move(thread), std::move(result)});
            return std::move(*answer).error();
        }
    }
    // The stop signal's sender goes away with this frame, so a thread that starts late ends at
    // its first look.
    keep_late_thread({std::move(thread), std::move(result)});
    return Error(k_did_not_start);
}

Result<std::vector<float>> Speech::stop_recording() {
    auto taken = TRY(m_recording.with(
        [](std::optional<Recording>& slot) { return std::exchange(slot, std::nullopt); }));
    if (!taken)
        return Error(k_not_recording);
    Recording recording = std::move(*taken);
    recording.stop.set_value();
    recording.thread.join();
    std::optional<Result<Captured>> captured;
    try {
        captured.emplace(recording.result.get());
    } catch (...) {
        return Error(k_stopped_unexpectedly);
    }
    auto sound = TRY(std::move(*captured));
    return to_16k_mono(std::move(sound.samples), sound.rate,
                       std::max<std::uint16_t>(sound.channels, 1));
}

Result<bool> Speech::is_recording() {
    return m_recording.with([](std::optional<Recording>& slot) { return slot.has_value(); });
}

std::optional<ActiveModel> Speech::active(const models::ModelDirs& dirs) const {
    if (auto better = dirs.resolve(k_better_model_id, k_better_model_file))
        return ActiveModel{std::move(*better), Which::Better};
    if (!m_builtin_model.empty()) {
        std::error_code error;
        if (std::filesystem::is_regular_file(m_builtin_model, error))
            return ActiveModel{m_builtin_model, Which::BuiltIn};
    }
    return std::nullopt;
}

platform::Task<Result<std::string>> Speech::stop_and_transcribe(const models::ModelDirs& dirs) {
    auto samples = CO_TRY(stop_recording());
    co_return co_await transcribe_recording(samples, dirs);
}

platform::Task<Result<std::string>> Speech::transcribe_recording(const std::vector<float>& samples,
                                                                 const models::ModelDirs& dirs) {
    if (samples.size() < k_shortest_transcribed)
        co_return std::string();
    auto model = active(dirs);
    if (!model)
        co_return Error(k_no_speech_model);
    // One atomic swap decides between two stops that arrive together.
    if (m_transcribing.exchange(true))
        co_return Error(k_still_transcribing);
    TranscribingFlag clear_when_done(m_transcribing);

    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto writing = runtime.blocking(
        [this, &model, &samples] { return transcribe(m_model_slot, model->path, samples); });
    std::optional<Result<std::string>> written;
    try {
        written.emplace(co_await std::move(writing));
    } catch (...) {
        // Anything that escapes the library or the clean-up is a crash of the task, told in one
        // sentence; the slot's lock then answers "busy" until the program restarts.
        co_return Error(k_transcribing_crashed);
    }
    co_return std::move(*written);
}

}  // namespace talvoria::speech
