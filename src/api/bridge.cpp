#include "api/bridge.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace talvoria::bridge {

namespace {

using namespace std::chrono_literals;
using platform::Json;

// Without a device token, or when the service no longer accepts it, the loop asks again after this.
constexpr std::chrono::milliseconds k_quiet_wait = 15s;
constexpr std::chrono::milliseconds k_first_back_off = 1s;
constexpr std::chrono::milliseconds k_longest_back_off = 30s;
// Lines that arrive this soon after one another travel in one post.
constexpr std::chrono::milliseconds k_gather = 100ms;
constexpr int k_post_tries = 4;
// A poll's answer: the phone's messages waiting for this computer.
constexpr std::uint64_t k_work_limit = 4 << 20;

bool success(int status) {
    return status >= 200 && status <= 299;
}

// The body read strictly as T: no member named twice, every required member present.
template <typename T>
Result<T> read_body(const std::string& body) {
    Json value = TRY(platform::parse_strict(body));
    return platform::read_json<T>(value);
}

void emit_cancel(shell::AppHandle& app, std::string_view id) {
    app.emit("bridge-cancel", Json(std::string(id)));
}

enum class Posted { Delivered, GaveUp };

// Posts one reply, trying up to four times. `cancel_told` records whether "bridge-cancel" already
// went out for this request, so that the page hears it once.
platform::Task<Posted> post(shell::AppHandle& app, BridgeShared& shared, const std::string& id,
                            const std::vector<std::string>& lines, bool done, bool& cancel_told) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    Json reply = Json::object();
    reply["done"] = done;
    reply["id"] = id;
    reply["lines"] = lines;
    const std::string body = reply.dump();

    for (int attempt = 0; attempt < k_post_tries; ++attempt) {
        if (attempt > 0)
            co_await shared.clock.sleep_for(std::chrono::seconds(attempt));
        auto built =
            account::device_request("POST", k_reply_path, shared.read_secret, k_reply_limit);
        if (!built.ok())
            co_return Posted::GaveUp;
        built->request.body = body;
        built->request.set_header("Content-Type", "application/json");
        auto sending = platform::http::send_async(runtime, std::move(built->client),
                                                  std::move(built->request));
        auto sent = co_await std::move(sending);
        if (!sent.ok())
            continue;
        const int status = sent->status;
        if (success(status)) {
            // An answer that cannot be read still means the lines arrived.
            auto answer = read_body<Reply>(sent->body);
            if (answer.ok() && answer->cancelled && !cancel_told) {
                cancel_told = true;
                emit_cancel(app, id);
            }
            co_return Posted::Delivered;
        }
        if (status >= 400 && status <= 499)
            co_return Posted::GaveUp;
    }
    co_return Posted::GaveUp;
}

// Gathers one request's answer lines and posts them until the request ends or is given up.
platform::Task<void> answer(shell::AppHandle& app, std::shared_ptr<BridgeShared> shared,
                            std::string id, std::shared_ptr<platform::Queue<std::string>> lines,
                            std::weak_ptr<LineSender> own_sender) {
    bool cancel_told = false;
    for (;;) {
        std::vector<std::string> waiting;
        bool done = false;
        auto next = co_await lines->pop();
        if (!next) {
            done = true;
        } else {
            waiting.push_back(std::move(*next));
            co_await shared->clock.sleep_for(k_gather);
            bool closed = false;
            for (auto& line : lines->take_waiting(closed))
                waiting.push_back(std::move(line));
            done = closed;
        }

        auto posting = post(app, *shared, id, waiting, done, cancel_told);
        Posted posted = co_await std::move(posting);
        if (posted == Posted::GaveUp) {
            // Only this request's own entry goes: a newer request with the same id keeps its own.
            shared->pending.with([&](PendingMap& pending) {
                auto found = pending.find(id);
                if (found != pending.end() && !found->second.owner_before(own_sender) &&
                    !own_sender.owner_before(found->second)) {
                    pending.erase(found);
                }
            });
            if (!cancel_told)
                emit_cancel(app, id);
            co_return;
        }
        if (done)
            co_return;
    }
}

// Hands one request to the page, with a fresh line channel and its answer task.
void deliver(shell::AppHandle& app, platform::Runtime& runtime,
             const std::shared_ptr<BridgeShared>& shared, Request request) {
    auto lines = std::make_shared<platform::Queue<std::string>>();
    auto sender = std::make_shared<LineSender>(lines);
    std::weak_ptr<LineSender> own = sender;
    std::shared_ptr<LineSender> replaced = shared->pending.with([&](PendingMap& pending) {
        auto& slot = pending[request.id];
        return std::exchange(slot, std::move(sender));
    });
    // The replaced entry's channel closes here, outside the lock; its task finishes as if ended.
    replaced.reset();
    runtime.spawn(answer(app, shared, request.id, std::move(lines), std::move(own)));

    Json payload = Json::object();
    payload["body"] = std::move(request.body);
    payload["id"] = request.id;
    app.emit("bridge-request", std::move(payload));
}

// Doubles the back-off, up to its longest, and waits that long.
platform::Task<void> back_off_more(platform::Clock& clock, std::chrono::milliseconds& back_off) {
    back_off = std::min(back_off * 2, k_longest_back_off);
    co_await clock.sleep_for(back_off);
}

platform::Task<void> relay_loop(shell::AppHandle& app, std::shared_ptr<BridgeShared> shared) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    std::chrono::milliseconds back_off = k_first_back_off;

    for (;;) {
        co_await shared->enabled.wait_on();

        auto built = account::device_request("GET", k_poll_path, shared->read_secret, k_poll_limit);
        if (!built.ok()) {
            co_await shared->clock.sleep_for(k_quiet_wait);
            continue;
        }
        built->request.max_body = k_work_limit;
        auto polling = platform::http::send_async(runtime, std::move(built->client),
                                                  std::move(built->request));
        auto polled = co_await std::move(polling);
        if (!polled.ok()) {
            co_await back_off_more(shared->clock, back_off);
            continue;
        }
        if (polled->status == 401) {
            co_await shared->clock.sleep_for(k_quiet_wait);
            continue;
        }
        if (!success(polled->status)) {
            co_await back_off_more(shared->clock, back_off);
            continue;
        }
        auto work = read_body<Work>(polled->body);
        if (!work.ok()) {
            co_await back_off_more(shared->clock, back_off);
            continue;
        }

        for (const auto& id : work->cancelled)
            emit_cancel(app, id);
        for (auto& request : work->requests)
            deliver(app, runtime, shared, std::move(request));
        back_off = k_first_back_off;
    }
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Result<Request> read_record(const Json& value, std::type_identity<Request>) {
    auto fields = TRY(platform::JsonFields::of(value, "Request"));
    Request request;
    request.id = TRY(fields.required<std::string>("id"));
    request.body = TRY(fields.required<Json>("body"));
    return request;
}

Result<Work> read_record(const Json& value, std::type_identity<Work>) {
    auto fields = TRY(platform::JsonFields::of(value, "Work"));
    Work work;
    work.requests = TRY(fields.required<std::vector<Request>>("requests"));
    work.cancelled = TRY(fields.required<std::vector<std::string>>("cancelled"));
    return work;
}

Result<Reply> read_record(const Json& value, std::type_identity<Reply>) {
    auto fields = TRY(platform::JsonFields::of(value, "Reply"));
    Reply reply;
    reply.cancelled = TRY(fields.required<bool>("cancelled"));
    return reply;
}

// ---- the switch ---------------------------------------------------------------------------------

void Switch::set(bool on) {
    std::lock_guard lock(m_mutex);
    m_on = on;
    m_changed.notify_all();
}

platform::Task<void> Switch::wait_on() {
    std::function<bool()> ready = [this] { return m_on; };
    auto waiting = m_changed.wait(m_mutex, std::move(ready));
    co_await std::move(waiting);
}

// ---- the bridge ---------------------------------------------------------------------------------

Bridge::Bridge(platform::Clock& clock, account::KeychainRead read_secret)
    : m_shared(std::make_shared<BridgeShared>(clock, std::move(read_secret))) {}

void Bridge::send(std::string_view id, std::string line) {
    std::shared_ptr<LineSender> sender = m_shared->pending.with([&](PendingMap& pending) {
        auto found = pending.find(id);
        return found == pending.end() ? std::shared_ptr<LineSender>() : found->second;
    });
    if (sender)
        sender->send(std::move(line));
}

void Bridge::end(std::string_view id) {
    std::shared_ptr<LineSender> removed = m_shared->pending.with([&](PendingMap& pending) {
        std::shared_ptr<LineSender> taken;
        auto found = pending.find(id);
        if (found != pending.end()) {
            taken = std::move(found->second);
            pending.erase(found);
        }
        return taken;
    });
    // The channel closes here, outside the lock, once nothing else holds its sender.
}

void start(shell::AppHandle& app) {
    auto* bridge = app.state().try_get<Bridge>();
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (bridge == nullptr || runtime == nullptr)
        return;
    runtime->spawn(relay_loop(app, bridge->shared()));
}

}  // namespace talvoria::bridge
