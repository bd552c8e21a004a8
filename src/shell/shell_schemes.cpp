// The two custom schemes of the main web view: "app:" serves the page's files from the build,
// "ipc:" takes the page's commands and answers them.

#include <algorithm>
#include <charconv>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/logging.hpp"
#include "platform/text.hpp"
#include "shell/assets.hpp"
#include "shell/automation.hpp"
#include "shell/plugins.hpp"
#include "shell/shell_internal.hpp"

namespace talvoria::shell {

namespace {

// Answers the main view's two schemes. An asset request is resolved, decompressed and finished in
// one go. A command request passes the origin and method checks, is read into a Call with its
// name, headers and payload, and is routed to a handler, which answers through the Call's
// responder from whatever thread it likes. That answer returns to the main thread as an AnswerJob,
// which flushes the outbox, adds the channel counts and finishes the request. The outbox ties the
// two halves together: counting starts before routing and ends just before the answer goes out.
template <typename T>
struct GObjectRef {
    T* object = nullptr;
    // Takes over the caller's reference without adding one, so pass it only what a constructor
    // function has just returned. Copying is deleted because two holders would release the same
    // reference twice.
    explicit GObjectRef(T* owned) : object(owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object != nullptr)
            g_object_unref(object);
    }
};

// Collects the channel references among a call's top-level arguments.
std::vector<std::uint64_t> channel_ids(const Payload& payload) {
    std::vector<std::uint64_t> ids;
    const auto* arguments = std::get_if<Json>(&payload);
    if (arguments == nullptr || !arguments->is_object())
        return ids;
    for (const auto& [key, value] : arguments->items()) {
        if (auto id = channel_id(value))
            ids.push_back(*id);
    }
    return ids;
}

// Reads a command's body straight into the bytes the command receives. `expected` (the request's
// Content-Length, or 0 when it has none) sizes the buffer once, so a large body is neither read
// through a bounce buffer nor copied again each time the buffer grows.
Bytes read_stream(GInputStream* stream, std::size_t expected) {
    Bytes body;
    if (stream == nullptr)
        return body;
    body.resize(expected);
    std::size_t filled = 0;
    // Once the buffer is full, a small read tells the end of the body from a longer one than
    // announced, without growing the buffer for nothing.
    std::uint8_t probe[4096];
    while (true) {
        const bool into_body = filled < body.size();
        GError* error = nullptr;
        gssize count = into_body
                           ? g_input_stream_read(stream, body.data() + filled, body.size() - filled,
                                                 nullptr, &error)
                           : g_input_stream_read(stream, probe, sizeof probe, nullptr, &error);
        if (count <= 0) {
            if (error != nullptr) {
                logging::logger(k_shell_log)
                    ->warn("reading a command's body failed: {}", error->message);
                g_error_free(error);
            }
            break;
        }
        if (!into_body) {
            // Reached only when the buffer is exactly full, so the probe's bytes belong at
            // `filled`. The new size leaves at least 32 KiB of extra room, more than the 4096
            // bytes a probe can hold: 0 grows to 65536, and 65536 to 131072.
            body.resize(std::max<std::size_t>(body.size() * 2, 64 * 1024));
            std::memcpy(body.data() + filled, probe, static_cast<std::size_t>(count));
        }
        filled += static_cast<std::size_t>(count);
    }
    body.resize(filled);
    return body;
}

}  // namespace

void Shell::Impl::serve_asset(WebKitURISchemeRequest* request) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::resolve(path);
    if (!asset) {
        finish_error(request, 404, "The page is missing from this build.");
        return;
    }
    auto bytes = assets::decompress(*asset);
    if (!bytes) {
        finish_error(request, 500, bytes.error().message);
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type",
                                std::string(assets::content_type(asset->path)).c_str());
    // The policy goes out with page documents only; scripts, styles and images are governed by the
    // policy of the document that loads them.
    if (assets::is_page_document(asset->path)) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    context.content_security_policy.c_str());
    }
    finish(request, 200, headers, std::move(*bytes));
}

void Shell::Impl::serve_command(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header =
        request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";

    // Only the main window's own page may reach a command.
    if (webkit_uri_scheme_request_get_web_view(request) != view || !is_page_origin(origin)) {
        // No origin is passed here, so the refusal carries no CORS headers, unlike the errors
        // further down, which the page can read.
        finish_error(request, 403, "Commands are available only to the application's page.");
        return;
    }

    std::string_view method = webkit_uri_scheme_request_get_http_method(request);
    // The browser's preflight, sent ahead of a cross-origin POST that is not a simple request: the
    // page lives on another scheme than its commands. It is answered here and never reaches a
    // command.
    if (method == "OPTIONS") {
        SoupMessageHeaders* headers = cors_headers(origin);
        const char* requested =
            soup_message_headers_get_one(request_headers, "Access-Control-Request-Headers");
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                    requested ? requested : "content-type");
        soup_message_headers_append(headers, "Access-Control-Max-Age", "86400");
        finish(request, 204, headers, {});
        return;
    }
    if (method != "POST") {
        finish_error(request, 405, "Commands are sent with POST.", origin);
        return;
    }

    Call call;
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with('/'))
        path.remove_prefix(1);
    // Turns "plugin%3Aa%7Cb" into "plugin:a|b", the form that route() matches. A malformed escape
    // gives null, which becomes an empty name.
    char* name = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    call.name = name ? name : "";
    g_free(name);

    std::string content_type;
    if (request_headers != nullptr) {
        SoupMessageHeadersIter iterator;
        soup_message_headers_iter_init(&iterator, request_headers);
        const char* key = nullptr;
        const char* value = nullptr;
        // Keys are stored in lower case because header names ignore case and the lookups below use
        // lower-case names. A header that occurs twice keeps its last value.
        while (soup_message_headers_iter_next(&iterator, &key, &value))
            call.headers[platform::ascii_lower(key)] = value;
        if (auto found = call.headers.find("content-type"); found != call.headers.end()) {
            content_type = found->second;
        }
    }

    std::size_t expected = 0;
    if (auto found = call.headers.find("content-length"); found != call.headers.end()) {
        const auto& text = found->second;
        // Text that is not a number, or one too large, leaves `expected` at 0; the body is then
        // read with a growing buffer.
        std::from_chars(text.data(), text.data() + text.size(), expected);
    }
    Bytes body = read_stream(webkit_uri_scheme_request_get_http_body(request), expected);
    if (content_type.starts_with("application/octet-stream")) {
        call.payload = std::move(body);
    } else if (body.empty()) {
        // A command sent without a body sees an empty argument object, not a JSON parse error.
        call.payload = Json::object();
    } else {
        call.text.assign(body.begin(), body.end());
        auto parsed = platform::parse_lenient(call.text);
        if (!parsed) {
            finish_error(request, 400, "The command's arguments are not valid JSON.", origin);
            return;
        }
        call.payload = std::move(*parsed);
    }

    auto channels = channel_ids(call.payload);
    // Must come before route(), since a handler may send on its channels as soon as it runs. It
    // also comes after the last early return, so a refused call starts no counts.
    outbox.start_counts(channels);

    // Keeps the request alive after this callback returns, as the answer may come much later.
    // deliver_answer() drops this reference.
    g_object_ref(request);
    call.responder = Responder([this, request, origin, channels](Answer answer) {
        // Answers may come from any thread; WebKit is touched only on the main thread.
        auto* job = new AnswerJob{this, request, origin, channels, std::move(answer)};
        // Called on the main thread while it runs the loop, this delivers at once, before the
        // handler has returned; from another thread it queues the job for the loop.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<AnswerJob> job(static_cast<AnswerJob*>(data));
                job->impl->deliver_answer(*job);
                return G_SOURCE_REMOVE;
            },
            job, nullptr);
    });

    route(call);
}

// The first taker wins: the "plugin:" prefix, then automation if it is switched on, then the
// program's own handler. The latter two leave the responder pending when they answer false, which
// is why it can still be released at the end for the "not found" error.
void Shell::Impl::route(Call& call) {
    if (call.name.starts_with("plugin:")) {
        handle_plugin_call(*owner, call);
        return;
    }
    if (options.automation == Automation::On && handle_automation_call(*owner, call))
        return;
    if (handler && handler(*owner, call))
        return;
    auto send = call.responder.release();
    send(ErrorText{"Command " + call.name + " not found"});
}

// Runs on the main thread, once per answer. The order matters: flush, then take the counts, then
// finish the request, then drop the reference taken in serve_command().
void Shell::Impl::deliver_answer(AnswerJob& job) {
    // Events and channel messages sent before the answer go to the page first.
    flush_outbox(true);
    SoupMessageHeaders* headers = cors_headers(job.origin);
    if (!job.channels.empty()) {
        // Every message the call's channels sent before the answer is counted: the page holds
        // the answer back until they have arrived.
        auto counts = outbox.finish_counts(job.channels);
        soup_message_headers_append(headers, "x-talvoria-channels", counts.c_str());
    }
    int status = 200;
    Bytes body;
    if (auto* value = std::get_if<Json>(&job.answer)) {
        soup_message_headers_append(headers, "Content-Type", "application/json");
        auto text = script_json(*value);
        body.assign(text.begin(), text.end());
    } else if (auto* bytes = std::get_if<Bytes>(&job.answer)) {
        soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
        body = std::move(*bytes);
    } else {
        // A command's own failure travels as status 400 with its text as the body, which is how
        // the page tells it from a result.
        status = 400;
        const auto& text = std::get<ErrorText>(job.answer).text;
        soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
        body.assign(text.begin(), text.end());
    }
    finish(job.request, status, headers, std::move(body));
    g_object_unref(job.request);
}

SoupMessageHeaders* Shell::Impl::cors_headers(const std::string& origin) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        // Script may read only a few standard headers of a cross-origin response; without this
        // line the page could not see the channel counts.
        soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                    "x-talvoria-channels");
    }
    return headers;
}

void Shell::Impl::finish_error(WebKitURISchemeRequest* request, int status, const std::string& text,
                               const std::string& origin) {
    SoupMessageHeaders* headers = cors_headers(origin);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    finish(request, status, headers, Bytes(text.begin(), text.end()));
}

void Shell::Impl::finish(WebKitURISchemeRequest* request, int status, SoupMessageHeaders* headers,
                         Bytes body) {
    auto size = static_cast<gint64>(body.size());
    // The bytes move to the heap so that they outlive this call without being copied. The free
    // function deletes them when the last reference to the GBytes goes, which the stream holds
    // after the unref below. The size is taken first, because the move empties `body`.
    auto* owned = new Bytes(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<Bytes*>(data); },
        owned);
    GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.object, size));
    webkit_uri_scheme_response_set_status(response.object, static_cast<guint>(status), nullptr);
    // The headers replace every default header, Content-Type included.
    webkit_uri_scheme_response_set_http_headers(response.object, headers);
    webkit_uri_scheme_request_finish_with_response(request, response.object);
}

}  // namespace talvoria::shell
