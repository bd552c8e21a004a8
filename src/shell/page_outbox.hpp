#pragma once

// Events and channel messages on their way to the page. Any thread queues them; the main thread
// takes everything queued so far as one script for one evaluation in the page. From then until
// the main thread reports the page ready again (its evaluation ended, and the frame it asked for
// to draw what it received has passed), the page counts as busy: what arrives meanwhile waits
// and goes in the next script, without waking the main thread. So a stream costs one evaluation
// per page turn rather than one per piece.
//
// The script calls the page library's `batch` with one JSON array, in send order:
//   [id, first, [value, ...]]   messages of channel `id`, numbered first, first + 1, ...
//   ["name", payload]           an event
// Consecutive channel messages share one entry per channel; an event ends that run, so events
// and channel messages keep their order with each other.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"

namespace talvoria::shell {

class PageOutbox {
public:
    using Json = platform::Json;

    // Both answer true when the queue was empty before and the page isn't busy: the caller then
    // arranges for the main thread to take it.
    bool add_event(std::string_view name, Json payload);
    bool add_channel_message(std::uint64_t channel_id, Json value);

    // The script that delivers everything queued so far, or nothing when the queue is empty. A
    // script taken makes the page busy.
    std::string take_script();
    // The page is done with what it was given. Answers true when more is queued: the caller then
    // takes it.
    bool page_ready();

    // A call that passes these channels starts their message counts at zero.
    void start_counts(const std::vector<std::uint64_t>& channel_ids);
    // "id:count,id:count": the messages each channel carried since its call started; the counts
    // are forgotten.
    std::string finish_counts(const std::vector<std::uint64_t>& channel_ids);

private:
    struct Delivery {
        enum class Kind { Event, ChannelMessage };
        Kind kind = Kind::Event;
        std::string event;             // an event's name
        std::uint64_t channel_id = 0;  // a channel message's channel
        std::uint64_t index = 0;       // and its number on that channel
        Json value;
    };

    std::mutex m_mutex;
    std::vector<Delivery> m_queue;
    bool m_page_busy = false;
    // Shares the lock with the queue, so a message's number matches its place in line.
    std::unordered_map<std::uint64_t, std::uint64_t> m_channel_counts;
};

}  // namespace talvoria::shell
