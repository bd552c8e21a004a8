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
//
// What waits for a busy page is bounded per channel: past `k_channel_backlog` bytes a sender
// either waits for the page (a chat answer, a terminal, progress: everything it sends arrives) or
// goes on while the middle of its backlog is left out (a command's output, whose whole text the
// command's answer keeps anyway). So a producer faster than the page costs the app and the page
// about a megabyte per channel, not the size of what it produced.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::shell {

// What one channel may have waiting for the page before its sender has to give way (Backlog).
inline constexpr std::size_t k_channel_backlog = 1'048'576;
// A cut backlog keeps its first half and, after the marker, at most the other half of what came
// last, as a command's kept output does.
inline constexpr std::size_t k_cut_head = k_channel_backlog / 2;
inline constexpr std::size_t k_cut_tail = k_channel_backlog - k_cut_head;

// The text that stands in a cut backlog for what was left out.
std::string left_out_marker(std::uint64_t bytes);

class PageOutbox {
public:
    using Json = platform::Json;

    // Both answer true when the queue was empty before and the page isn't busy: the caller then
    // arranges for the main thread to take it.
    bool add_event(std::string_view name, Json payload);
    // A sender meets its `backlog` when its channel has a full backlog waiting: Wait blocks it,
    // once `k_channel_backlog` bytes wait, until the page has taken them, `stop` answers true
    // (looked at every few milliseconds) or the outbox closes; Cut, once `k_cut_head` bytes wait,
    // queues it as part of a tail that keeps only the latest `k_cut_tail` bytes, with the marker
    // for the rest. Never call it with Wait from the thread that takes the scripts.
    bool add_channel_message(std::uint64_t channel_id, Json value, Backlog backlog = Backlog::Wait,
                             const StopWaiting& stop = {});

    // The script that delivers everything queued so far, or nothing when the queue is empty. A
    // script taken makes the page busy.
    std::string take_script();
    // The page is done with what it was given. Answers true when more is queued: the caller then
    // takes it.
    bool page_ready();
    // No page will take anything any more (the window is going): no sender waits from now on.
    void close();

    // A call that passes these channels starts their message counts at zero.
    void start_counts(const std::vector<std::uint64_t>& channel_ids);
    // "id:count,id:count": the messages each channel delivered since its call started; the counts
    // are forgotten.
    std::string finish_counts(const std::vector<std::uint64_t>& channel_ids);

private:
    struct Delivery {
        enum class Kind { Event, ChannelMessage, CutTail };
        Kind kind = Kind::Event;
        std::string event;             // an event's name
        std::uint64_t channel_id = 0;  // a channel message's channel
        Json value;
    };

    // One channel's part of the queue.
    struct Backlogged {
        // Messages numbered so far: a message gets its number when a script takes it, so that
        // what a cut leaves out is never counted.
        std::uint64_t delivered = 0;
        // The weight of its messages in the queue, the cut tail's included.
        std::size_t queued = 0;
        // Set while the backlog is cut: the queue holds a CutTail entry where the cut began.
        bool cut = false;
        std::uint64_t left_out = 0;
        std::deque<Json> tail;
        std::size_t tail_weight = 0;
    };

    // One entry of a script: an event (its name and payload), or a run of one channel's
    // messages numbered from `first`.
    struct Entry {
        bool is_event = false;
        std::string event;
        std::uint64_t channel_id = 0;
        std::uint64_t first = 0;
        std::vector<Json> values;
    };

    void cut_into_tail(std::uint64_t channel_id, Backlogged& channel, Json value,
                       std::size_t weight);
    // Empties the queue into a script's entries, numbering the messages. With the lock held.
    std::vector<Entry> take_entries();

    std::mutex m_mutex;
    std::condition_variable m_room;
    std::vector<Delivery> m_queue;
    bool m_page_busy = false;
    bool m_closed = false;
    // Shares the lock with the queue. An entry lives from a channel's first message (or its call's
    // start) to its call's end.
    std::unordered_map<std::uint64_t, Backlogged> m_channels;
};

}  // namespace talvoria::shell
